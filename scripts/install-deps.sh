#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing DORPAK
# need, but only those that are missing.
set -euo pipefail

packages=(cmake g++ make pkg-config libncurses-dev libgtest-dev python3
          tmux ncompress gzip zstd clang libclang-rt-14-dev fiu-utils libfiu-dev)
if [ "${1:-}" = "--run-only" ]; then
    packages=(cmake g++ make pkg-config libncurses-dev python3)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
