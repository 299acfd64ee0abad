#!/usr/bin/env bash
# Fuzz smoke run of what is read from outside (the resources answer, version
# texts, the .confirm file, the framing of HTTP bodies, the helper's socket
# framing with its descriptors and its request words): builds the libFuzzer
# targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/, replays every kept input under tests/fuzz/corpus/ (seeds and
# former crashes), then fuzzes each target for FUZZ_SECONDS (30 by default).
#
# A crashing input is copied into tests/fuzz/corpus/<target>/ as crash-<hash>,
# where it stays as a regression case once committed with its fix.
#
# FUZZ_TARGETS picks some of "resources version confirm body wire request". A target uses
# tests/fuzz/<target>.dict when there is one, else tests/fuzz/catalogue.dict.
# Longer run, e.g. an hour per target with both cores:
#   FUZZ_SECONDS=3600 FUZZ_WORKERS=2 bash scripts/ci-fuzz.sh
# or one target by hand, keeping what it learns in build-fuzz/fuzz-work/:
#   build-fuzz/tests/fuzz/fuzz_resources -dict=tests/fuzz/catalogue.dict -timeout=10 \
#     -max_total_time=3600 build-fuzz/fuzz-work/resources tests/fuzz/corpus/resources
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
workers=${FUZZ_WORKERS:-1}
build=${FUZZ_BUILD_DIR:-build-fuzz}
read -r -a targets <<<"${FUZZ_TARGETS:-resources version confirm body wire request}"

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DUPDATER_BUILD_FUZZ=ON -DUPDATER_SANITIZER=address \
  -DUPDATER_BUILD_GUI=OFF -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
for target in "${targets[@]}"; do
  binary="$build/tests/fuzz/fuzz_$target"
  corpus="tests/fuzz/corpus/$target"
  work="$build/fuzz-work/$target"
  artifacts="$build/fuzz-artifacts/$target"
  dict="tests/fuzz/$target.dict"
  [[ -f $dict ]] || dict=tests/fuzz/catalogue.dict
  rm -rf "$artifacts"
  mkdir -p "$work" "$artifacts"

  echo "=== fuzz_$target: replaying $(ls "$corpus" | wc -l) kept inputs"
  if ! "$binary" -runs=0 "$corpus" >"$build/fuzz-$target-replay.log" 2>&1; then
    tail -n 40 "$build/fuzz-$target-replay.log"
    echo "fuzz_$target: a kept input fails" >&2
    status=1
    continue
  fi

  echo "=== fuzz_$target: fuzzing for ${seconds}s"
  # New inputs go to the first folder (outside the repository); the kept
  # corpus is only read.
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -dict="$dict" -artifact_prefix="$artifacts/" \
      -fork="$workers" -ignore_crashes=0 \
      "$work" "$corpus" >"$build/fuzz-$target.log" 2>&1; then
    status=1
  fi
  tail -n 12 "$build/fuzz-$target.log"
  for crash in "$artifacts"/*; do
    [[ -f $crash ]] || continue
    name="crash-$(sha1sum "$crash" | cut -c1-16)"
    cp "$crash" "$corpus/$name"
    echo "fuzz_$target: crashing input kept as $corpus/$name" >&2
    status=1
  done
done
exit $status
