#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing DORPAK
# need, but only those that are missing.
set -euo pipefail

packages=(cmake g++ make pkg-config libncurses-dev libgtest-dev python3
          tmux ncompress gzip zstd clang libclang-rt-dev fiu-utils libfiu-dev
          dpkg-dev man-db groff-base mtools)
if [ "${1:-}" = "--run-only" ]; then
    packages=(cmake g++ make pkg-config libncurses-dev python3)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "packages  all ${#packages[@]} installed"
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "packages  installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}" >/dev/null
