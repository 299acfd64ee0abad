#!/usr/bin/env bash
# The cost of the updater's window while it waits: CPU share over 20 s and peak
# RSS of the real updater under Xvfb, after a failed install and during a slow
# download, with a bare framework window with the same 50 ms timer measured side
# by side, against the targets: CPU time at most 1.5x that window's with the
# same refresh as the updater's, peak RSS < 24 MiB.
#   bench/idle.sh [--seconds N]       (BUILD_DIR picks the build folder, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build=$PWD/$build
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target updater bench_idle_window -j2 >/dev/null
updater=$(find "$build/updatemanager/updater_artefacts" -type f -name updater -perm -u+x | head -n 1)
python3 bench/idle.py --updater "$updater" --reference "$build/bench/bench_idle_window" \
  --faultserver tools/faultserver/faultserver.py "$@"
