#!/bin/sh
# The whole test suite: setup, a warnings-as-errors build with every test
# (unit and end to end), the benchmarks' summary at 8 REs (printed, never
# asserted), the router package built as a firmware tree builds it (against
# the pinned and the older platform libraries), the openwrt configuration's
# Wi-Fi port tests, the unit tests and the end-to-end tests of outside input
# again under ASan+UBSan (leaks included) and the fuzz seeds. A daemon runs
# one thread, so no ThreadSanitizer run is part of it. Prints how long each
# stage took.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
suite_start=$(date +%s)
times=""

stage() {  # stage NAME COMMAND...: runs it and notes its duration
    name=$1
    shift
    start=$(date +%s)
    "$@"
    took=$(($(date +%s) - start))
    times="$times$(printf '%-28s %4d s' "$name" "$took")
"
    printf 'test.sh: %s took %d s\n' "$name" "$took"
}

build() {  # build DIR TARGET [cmake options...]
    dir=$1
    target=$2
    shift 2
    cmake -S . -B "$dir" -DVN_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs" --target "$target"
}

# The benchmarks' summary of this build at 8 REs, printed: figures, not a test.
bench_summary() {
    VN_BIN_DIR=$PWD/build/bin VN_LIB_DIR=$PWD/build/lib bench/summary.py --res-list 8 --seconds 30
}

# The e2e tests marked "inputs" feed the daemon's parsers what other nodes,
# members and programs may send; the parsers also run under ASan+UBSan in
# the fuzz stage.
asan_tests() {
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTEST_ADDOPTS="-m inputs" \
        ctest --test-dir build-asan --output-on-failure -j"$jobs"
}

# Fuzz targets (clang, libFuzzer) run once over their seed corpora.
fuzz_build() {
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVN_FUZZ=ON >/dev/null
    cmake --build build-fuzz -j"$jobs" --target fuzz_all
}

# The router package as a firmware tree builds it, against the pinned
# platform libraries and against the older ones of 2023-2024 SDKs.
older_package_build() {
    ./scripts/openwrt_libs.sh --older build-older/openwrt
    ./scripts/package_build.sh build-older/openwrt build-older/package
}

# The openwrt configuration's own unit tests: its Wi-Fi port over libiwinfo.
# Every other test program runs the same code as in the sim build, whose
# tests ran already; building them all again would take minutes.
openwrt_port_tests() {
    cmake -S . -B build-openwrt -DVN_WERROR=ON -DVN_PLATFORM=openwrt -DVN_MQTT_AUTH_LIBRARY=mqtt_auth_sim >/dev/null
    cmake --build build-openwrt -j"$jobs" --target test_wifi_iwinfo
    ctest --test-dir build-openwrt --output-on-failure -j"$jobs" -R '^WifiIwinfo'
}

stage setup ./scripts/setup.sh
stage build build build all
stage "unit and e2e" ctest --test-dir build --output-on-failure -j"$jobs"
stage "bench summary" bench_summary
stage "package build" ./scripts/package_build.sh
stage "package, older libraries" older_package_build
stage "openwrt port tests" openwrt_port_tests
# The sanitizers' own advice, -O1: a third less to compile than -O2, the
# same reports. The benchmarks are not run there.
stage "ASan+UBSan build" build build-asan all -DVN_SANITIZE=address -DVN_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG"
stage "ASan+UBSan tests" asan_tests
stage "fuzz build" fuzz_build
stage "fuzz seeds" ctest --test-dir build-fuzz --output-on-failure -R '_seeds$'

printf '\ntest.sh: stages\n%s%-28s %4d s\n' "$times" "total" "$(($(date +%s) - suite_start))"
