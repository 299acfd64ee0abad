#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer pass over the engine and its tests
# (GUI and benchmarks left out): any report, leaks included, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DUPDATER_SANITIZER=address -DUPDATER_BUILD_GUI=OFF -DUPDATER_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j"$JOBS"
export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}"
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 300 -j"$JOBS"
