#!/usr/bin/env bash
# ThreadSanitizer pass over the engine: the log engine and singletons, the download
# worker and its job, the install thread, the IPC transport and client, and the update
# manager driving them. Any report fails the run: halt_on_error makes the test exit
# non-zero. The GUI and the benchmarks are left out of this build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DUPDATER_SANITIZER=thread -DUPDATER_BUILD_GUI=OFF -DUPDATER_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j"$JOBS"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 300 -j"$JOBS"
