#!/bin/sh
# The whole test suite: setup, a warnings-as-errors build with every test
# (unit and end to end), every test again under ASan+UBSan (leaks included),
# the fuzz seeds, and the end-to-end suite against a ThreadSanitizer build of
# the daemon and its stand-ins.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

build() {  # build DIR [cmake options...]
    dir=$1
    shift
    cmake -S . -B "$dir" -DVN_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
}

build build
ctest --test-dir build --output-on-failure -j"$jobs"

build build-asan -DVN_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"

# Fuzz targets (clang, libFuzzer) run once over their seed corpora.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVN_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_all
ctest --test-dir build-fuzz --output-on-failure -R '_seeds$'

build build-tsan -DVN_SANITIZE=thread
TSAN_OPTIONS=second_deadlock_stack=1 ctest --test-dir build-tsan --output-on-failure -R '^e2e$'
