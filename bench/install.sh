#!/usr/bin/env bash
# The package installer updating a product of 3000 files and 100 MB (every
# file changed, one removed, one added) against the same bytes and the same
# durability done plainly: `tar -xzf` of the same package into an empty
# folder, then `sync -f` on it. Pairs alternate (A-B, then B-A); setup (the
# old version in place, an empty folder, a sync of what earlier runs left
# dirty, the old folder's removal, which runs after the installer ends) is
# outside the timing. Prints each pair and the median ratio; target: at most
# 1.5 x the reference.
#   bench/install.sh [--pairs N] [--dir DIR] [--installer PATH]
#   (defaults: 5 pairs, a folder under /var/tmp (a disk, not a tmpfs: the flush
#   is part of the work), the installer of the build in $BUILD_DIR or build)
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=5
base=/var/tmp
installer=
while (($#)); do
  case $1 in
    --pairs) pairs=$2; shift 2 ;;
    --dir) base=$2; shift 2 ;;
    --installer) installer=$2; shift 2 ;;
    *) echo "usage: $0 [--pairs N] [--dir DIR] [--installer PATH]" >&2; exit 2 ;;
  esac
done
build=${BUILD_DIR:-build}
if [[ -z $installer ]]; then
  cmake --build "$build" --target norvale-pkginstaller >/dev/null
  installer=$build/tools/pkginstaller/norvale-pkginstaller
fi
make_pkg=tools/pkginstaller/make-sample-pkg

work=$(mktemp -d "$base/norvale-bench-install.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
folder=opt/bench/Product

# 3000 files of 4 to 64 KiB (100 MB in all), incompressible, in folders of 100.
python3 - "$work" "$folder" <<'EOF'
import os, random, sys
work, folder = sys.argv[1], sys.argv[2]
rng = random.Random(7)
sizes = [rng.randint(4096, 65536) for _ in range(3001)]
scale = 100_000_000 / sum(sizes[:3000])
for version, indices in (("1.0", range(0, 3000)), ("2.0", range(1, 3001))):
    for i in indices:
        d = os.path.join(work, "payload-" + version, folder, "d%02d" % (i // 100))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%04d" % i), "wb") as f:
            f.write(os.urandom(int(sizes[i] * scale)))
EOF
for version in 1.0 2.0; do
  SAMPLE_SKU=BENCH SAMPLE_VERSION=$version SAMPLE_FOLDER=$folder \
    bash "$make_pkg" "$work/$version.pkg" "$work/payload-$version"
  rm -rf "$work/payload-$version"
done
echo "package: $(du -m "$work/2.0.pkg" | cut -f1) MB, $(tar -tzf "$work/2.0.pkg" | grep -vc '/$') members"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }
ours() {
  # Untimed: 1.0 in place, nothing left of earlier runs, nothing dirty.
  "$installer" -target "$work/target" -pkg "$work/1.0.pkg" >/dev/null
  while compgen -G "$work/target/opt/bench/.norvale-staging-*" >/dev/null; do sleep 0.2; done
  sync
  local start; start=$(now)
  "$installer" -target "$work/target" -pkg "$work/2.0.pkg" >/dev/null
  elapsed "$start" "$(now)"
}
reference() {
  rm -rf "$work/ref"; mkdir "$work/ref"; sync
  local start; start=$(now)
  tar -xzf "$work/2.0.pkg" -C "$work/ref" && sync -f "$work/ref"
  elapsed "$start" "$(now)"
}
settle() {
  while compgen -G "$work/target/opt/bench/.norvale-staging-*" >/dev/null; do sleep 0.2; done
}

ratios=()
for ((pair = 1; pair <= pairs; pair++)); do
  if ((pair % 2)); then
    a=$(ours); settle; b=$(reference)
  else
    b=$(reference); a=$(ours); settle
  fi
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f", a / b}')
  ratios+=("$ratio")
  printf 'pair %d: installer %.2f s, tar -xzf + sync -f %.2f s, ratio %.2f\n' "$pair" "$a" "$b" "$ratio"
done
# The installer must have left the whole new version and nothing beside it.
diff <(cd "$work/target" && find . -type f ! -name .norvale-installed -exec md5sum {} + | sort -k2) \
  <(cd "$work/ref" && find . -type f ! -name .norvale-manifest.json -exec md5sum {} + | sort -k2) >/dev/null ||
  { echo "the installed tree differs from the reference's" >&2; exit 1; }
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
spread=$(printf '%s\n' "${ratios[@]}" | sort -n | awk 'NR == 1 {lo = $1} {hi = $1} END {print lo " to " hi}')
met=$(awk -v m="$median" 'BEGIN {print (m <= 1.5) ? "met" : "NOT met"}')
echo "median ratio $median (spread $spread) over $pairs pairs; target <= 1.5: $met"
