#!/usr/bin/env bash
# Builds the benchmarks (optimised, without GUI and tests) and runs them.
# Each benchmark times our code against a reference tool in the same run,
# on a tmpfs, pair by pair; it takes about 5 minutes with the defaults (after
# the first build).
#   bench/run.sh [--size-mib N] [--pairs N] [--limit-mb-s R] [--tmpfs DIR]
#   (defaults: 1024 MiB, 7 pairs, 200 MB/s, /dev/shm)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD_DIR:-build-bench}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_GUI=OFF \
  -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$build" --target bench_download -j2

echo "=== download engine vs curl and md5sum"
python3 bench/download_bench.py --engine "$build/bench/bench_download" "$@"
