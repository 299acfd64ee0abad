#!/usr/bin/env bash
# Builds the benchmarks (optimised, without GUI and tests) and runs them.
# Each benchmark times our code against a reference tool in the same run.
#   bench/run.sh [--size-mib N] [--pairs N]     (defaults: 1024 MiB, 5 pairs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_GUI=OFF \
  -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target bench_download -j2

echo "=== download engine vs curl and md5sum"
python3 bench/download_bench.py --engine "$build/bench/bench_download" "$@"
