#!/usr/bin/env bash
# Builds DORPAK and runs every test: the normal build, the build with
# AddressSanitizer and UndefinedBehaviorSanitizer, the parallel operations
# under ThreadSanitizer, and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

echo "== build and test (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDORPAK_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== the parallel operations under ThreadSanitizer (clang, with its thread-safety analysis)"
cmake -S . -B build-tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDORPAK_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target test_operations test_platform test_cli dorpak dorpak-cli
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j"$jobs" \
    -R '^(ParallelRestore|ParallelArchive|MixedTree|Sizes/ReadFailure|DeferredOutput|Cli|ExtractMany)\.'

if [ -f fuzz/CMakeLists.txt ]; then
    echo "== fuzzing (bounded)"
    cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DDORPAK_FUZZ=ON -DDORPAK_TESTS=OFF >/dev/null
    cmake --build build-fuzz -j"$jobs"
    fuzz/run.sh build-fuzz "${DORPAK_FUZZ_SECONDS:-30}"
fi
echo "== all tests passed"
