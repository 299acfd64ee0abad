#!/usr/bin/env bash
# The test command: installs what it needs, builds, runs the whole suite with CTest
# (GUI tests under Xvfb), then the engine's tests as an unprivileged user, the
# ThreadSanitizer pass, the Address/UndefinedBehaviorSanitizer pass and the fuzz
# smoke runs.
# The CTest summary and each stage's result and time are repeated at the end, so
# they stay visible after the later stages' output.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
bash scripts/build.sh
results=("build: passed in $((SECONDS - start)) s")
status=0

start=$SECONDS
ctest_rc=0
(cd build && ctest --output-on-failure --timeout 600) 2>&1 | tee build/ctest-output.log || ctest_rc=$?
((ctest_rc == 0)) || status=1
results+=("ctest: $( ((ctest_rc == 0)) && echo passed || echo FAILED) in $((SECONDS - start)) s")

stages=("scripts/ci-unprivileged.sh" "scripts/ci-sanitizer.sh thread" "scripts/ci-sanitizer.sh address"
  "scripts/ci-fuzz.sh")
for stage in "${stages[@]}"; do
  echo "=== $stage"
  start=$SECONDS
  stage_rc=0
  # Word splitting on purpose: a stage is a script and its arguments.
  # shellcheck disable=SC2086
  bash $stage || stage_rc=$?
  ((stage_rc == 0)) || status=1
  results+=("$stage: $( ((stage_rc == 0)) && echo passed || echo FAILED) in $((SECONDS - start)) s")
done

echo
echo "=== Summary"
sed -n '/tests passed, .* tests failed out of/,$p' build/ctest-output.log
printf '%s\n' "${results[@]}"
exit $status
