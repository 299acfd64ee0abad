#!/usr/bin/env bash
# ThreadSanitizer pass over the foundation's threaded code (log engine, singleton,
# relaunch). Any report fails the run: halt_on_error makes the test exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DUPDATER_SANITIZER=thread -DUPDATER_BUILD_GUI=OFF -DUPDATER_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" --target foundation_tests -j"$JOBS"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd "$BUILD_DIR"
ctest -L foundation --output-on-failure --timeout 300 -j"$JOBS"
