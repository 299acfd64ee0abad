#!/usr/bin/env bash
# The test command: installs what it needs, builds, runs the whole suite with CTest
# (GUI tests under Xvfb), then the ThreadSanitizer pass and the fuzz smoke runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
status=0
(cd build && ctest --output-on-failure --timeout 600) || status=1
for stage in scripts/ci-tsan.sh scripts/ci-fuzz.sh; do
  if [[ -f $stage ]]; then
    echo "=== $stage"
    bash "$stage" || status=1
  fi
done
exit $status
