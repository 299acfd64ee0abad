#!/usr/bin/env bash
# One sanitizer pass over the engine and all its tests (GUI and benchmarks left out):
#   scripts/ci-sanitizer.sh thread    ThreadSanitizer, into build-tsan
#   scripts/ci-sanitizer.sh address   AddressSanitizer (leaks included) and
#                                     UndefinedBehaviorSanitizer, into build-asan
# Any report fails the run: halt_on_error makes the test exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitizer=${1:?usage: $0 thread|address}
case $sanitizer in
  thread)
    build=build-tsan
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
    ;;
  address)
    build=build-asan
    export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 ${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}"
    ;;
  *)
    echo "usage: $0 thread|address" >&2
    exit 2
    ;;
esac
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DUPDATER_SANITIZER="$sanitizer" -DUPDATER_BUILD_GUI=OFF -DUPDATER_BUILD_BENCH=OFF
cmake --build "$build" -j"$JOBS"
cd "$build"
ctest --output-on-failure --timeout 300 -j"$JOBS"
