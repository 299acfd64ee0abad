#!/usr/bin/env bash
# The test command: installs what it needs, builds, checks the house style and the
# static analysis (scripts/lint.sh), runs the whole suite with CTest (GUI tests under
# Xvfb), then the Debian package's install, update and removal, the engine's tests as
# an unprivileged user, the ThreadSanitizer pass, the Address/UndefinedBehaviorSanitizer
# pass and the fuzz smoke runs.
# Every pass's CTest summary and each stage's result and time are repeated at the
# end, so they stay visible after the later stages' output. BUILD_DIR picks the
# build folder (default build) for the build and the tests run from it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
export BUILD_DIR=$build
start=$SECONDS
bash scripts/build.sh
results=("build: passed in $((SECONDS - start)) s")
status=0

# The house style and the static analysis, before anything runs: a change that fails
# them fails the run, and the later stages still report.
echo "=== scripts/lint.sh"
start=$SECONDS
lint_rc=0
bash scripts/lint.sh || lint_rc=$?
((lint_rc == 0)) || status=1
results+=("lint: $( ((lint_rc == 0)) && echo passed || echo FAILED) in $((SECONDS - start)) s")
# Each pass's output, kept for the summary: its CTest lines are repeated there.
logs=()

start=$SECONDS
ctest_rc=0
(cd "$build" && ctest --output-on-failure --timeout 600) 2>&1 | tee "$build/ctest-output.log" || ctest_rc=$?
((ctest_rc == 0)) || status=1
results+=("ctest: $( ((ctest_rc == 0)) && echo passed || echo FAILED) in $((SECONDS - start)) s")
logs+=("ctest:$build/ctest-output.log")

stages=("scripts/ci-package.sh" "scripts/ci-unprivileged.sh" "scripts/ci-sanitizer.sh thread" "scripts/ci-sanitizer.sh address"
  "scripts/ci-fuzz.sh")
for i in "${!stages[@]}"; do
  stage=${stages[$i]}
  echo "=== $stage"
  start=$SECONDS
  stage_rc=0
  log="$build/stage-$i-output.log"
  # Word splitting on purpose: a stage is a script and its arguments.
  # shellcheck disable=SC2086
  bash $stage 2>&1 | tee "$log" || stage_rc=$?
  ((stage_rc == 0)) || status=1
  results+=("$stage: $( ((stage_rc == 0)) && echo passed || echo FAILED) in $((SECONDS - start)) s")
  logs+=("$stage:$log")
done

echo
echo "=== Summary"
for entry in "${logs[@]}"; do
  name=${entry%%:*}
  log=${entry#*:}
  # From CTest's count line to the end of its report (timings, skipped and failed tests).
  summary=$(sed -n '/tests passed, .* tests failed out of/,$p' "$log")
  if [[ -n $summary ]]; then
    echo "--- $name"
    echo "$summary"
  fi
done
printf '%s\n' "${results[@]}"
exit $status
