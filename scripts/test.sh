#!/usr/bin/env bash
# Builds DORPAK and runs every test: the normal build, the build with
# AddressSanitizer and UndefinedBehaviorSanitizer, the parallel operations
# under ThreadSanitizer, a short fuzzing run and
# the check of the installed files and the Debian package. Installs the
# Debian packages that are missing first. Prints one line per stage, the
# skipped tests with their reasons and a line of totals; the logs are in
# build/test-logs/ (see scripts/run-tests.py).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
exec python3 scripts/run-tests.py
