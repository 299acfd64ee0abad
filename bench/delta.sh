#!/usr/bin/env bash
# Delta updates against the full image and rsync, on the same two releases
# (bench/delta_tree.py: about 200 files and 60 MB; 1.1.0 rewrites a few 4 KiB
# regions in three binaries, edits ten small files, adds one, removes one):
#   - bytes on the wire: the full image of 1.1.0, the delta from 1.0.0, and
#     rsync's literal data for the same two trees (rsync -a --no-whole-file);
#   - wall time of the package installer applying the delta to an installed
#     1.0.0, against installing the full image of 1.1.0 there, pair by pair
#     (alternating which goes first), each result checked to be 1.1.0 exactly.
# Builds an optimised copy first (BENCH_BUILD_DIR, default build-bench), or
# uses the tools of --build DIR.
#   bench/delta.sh [--build DIR] [--pairs N] [--tmpfs DIR]   (defaults: 7 pairs, /dev/shm)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=""
pairs=7
tmpfs=/dev/shm
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --tmpfs) tmpfs=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--pairs N] [--tmpfs DIR]" >&2; exit 2 ;;
  esac
done
for tool in rsync unsquashfs mksquashfs python3; do
  command -v "$tool" >/dev/null || { echo "delta.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
if [[ -z $build ]]; then
  build=${BENCH_BUILD_DIR:-build-bench}
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_GUI=OFF \
    -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
  cmake --build "$build" --target norvale-publish norvale-pkginstaller norvale-sign -j2 >/dev/null
fi
build=$(cd "$build" && pwd)
publish=$build/tools/publish/norvale-publish
installer=$build/tools/pkginstaller/norvale-pkginstaller
sign=$build/tools/trust/norvale-sign

work=$(mktemp -d "$tmpfs/norvale-delta-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
folder=opt/bench
echo "=== delta update vs full image and rsync ($work)"
python3 "$source_dir/bench/delta_tree.py" p1 p2 "$folder"
echo "release 1.0.0: $(find p1 -type f | wc -l) files, $(du -sb p1 | cut -f1) bytes"
"$sign" keygen k.key k.pub >/dev/null
publish_release() {
  "$publish" --sku BENCH --version "$1" --name Bench --base-url http://127.0.0.1:1 --key k.key --site site \
    --folder "$folder" --deltas "$2" "$3" >/dev/null
}
publish_release 1.0.0 0 p1
start=$EPOCHREALTIME
publish_release 1.1.0 1 p2
publish_seconds=$(python3 -c "print(f'{$EPOCHREALTIME - $start:.1f}')")

full_image=$(ls site/downloads/BENCH-1.1.0-*.dmg)
delta_image=$(ls site/downloads/BENCH-1.0.0-to-1.1.0-*.dmg)
full_bytes=$(stat -c %s "$full_image")
delta_bytes=$(stat -c %s "$delta_image")
cp -a p1/$folder/. rsync-dest/
rsync_stats=$(rsync -a --delete --no-whole-file --stats p2/$folder/ rsync-dest/)
rsync_literal=$(awk -F': ' '/^Literal data/ {gsub(/[ ,]|bytes/, "", $2); print $2}' <<<"$rsync_stats")
rsync_sent=$(awk -F': ' '/^Total bytes sent/ {gsub(/[ ,]/, "", $2); print $2}' <<<"$rsync_stats")
diff -r p2/$folder rsync-dest >/dev/null || { echo "delta.sh: rsync did not reproduce 1.1.0" >&2; exit 1; }

unsquashfs -no-progress -d old "$(ls site/downloads/BENCH-1.0.0-*.dmg | grep -v -- -to-)" >/dev/null
unsquashfs -no-progress -d full "$full_image" >/dev/null
unsquashfs -no-progress -d delta "$delta_image" >/dev/null
mkdir base
"$installer" -target "$work/base" -pkg "$work/old/BENCH.pkg" >/dev/null

# One timed install of PACKAGE into a fresh copy of the installed 1.0.0; prints seconds.
timed_install() {
  rm -rf target && cp -a base target && sync
  local begin=$EPOCHREALTIME
  "$installer" -target "$work/target" -pkg "$1" >/dev/null
  local end=$EPOCHREALTIME
  diff -r --exclude=.norvale-installed p2/$folder target/$folder >/dev/null ||
    { echo "delta.sh: installing $1 did not give 1.1.0" >&2; exit 1; }
  python3 -c "print($end - $begin)"
}
ratios=()
for ((i = 0; i < pairs; i++)); do
  if ((i % 2 == 0)); then
    d=$(timed_install "$work/delta/BENCH.pkg"); f=$(timed_install "$work/full/BENCH.pkg")
  else
    f=$(timed_install "$work/full/BENCH.pkg"); d=$(timed_install "$work/delta/BENCH.pkg")
  fi
  ratios+=("$d $f")
done

python3 - "$full_bytes" "$delta_bytes" "$rsync_literal" "$rsync_sent" "$publish_seconds" "${ratios[@]}" <<'PY'
import statistics, sys
full, delta, literal, sent = (int(v) for v in sys.argv[1:5])
publish = sys.argv[5]
pairs = [tuple(float(x) for x in p.split()) for p in sys.argv[6:]]
ratios = sorted(d / f for d, f in pairs)
print(f"bytes on the wire: full image {full:,}   delta {delta:,}   rsync literal data {literal:,} (rsync sent {sent:,} in all)")
print(f"delta / full image: {100 * delta / full:.3f} %   delta / rsync literal: {delta / literal:.3f}")
print(f"publishing 1.1.0 with its delta took {publish} s")
print(f"apply the delta: median {statistics.median(d for d, _ in pairs):.3f} s; "
      f"full install: median {statistics.median(f for _, f in pairs):.3f} s "
      f"({len(pairs)} pairs)")
print(f"apply / full install: median {statistics.median(ratios):.3f} (spread {ratios[0]:.3f} .. {ratios[-1]:.3f})")
def target(text, met):
    print(f"  {'met' if met else 'NOT MET'}: {text}")
print("targets:")
target("the delta is at most 2 % of the full image", delta <= 0.02 * full)
target("the delta is at most the bytes rsync sends (its literal data)", delta <= literal)
target("applying it takes at most the time of a full install", statistics.median(ratios) <= 1.0)
PY
