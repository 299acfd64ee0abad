#!/usr/bin/env bash
# Delta updates end to end, with nothing stood in: norvale-publish writes 1.0.0
# and then 1.1.0 with its delta into a site that nginx serves on 127.0.0.1; the
# real updater (as root, under a private Xvfb) installs through the real helper.
# Each case starts from the same installed 1.0.0 (installed by the updater
# itself, so its folder carries the installer's record) and must end with the
# product relaunched and its folder exactly the published tree:
#   delta          the delta is downloaded, the full image is not;
#   base-differs   a file changed by hand: the helper refuses the delta ("base
#                  differs"), then the full image is installed;
#   corrupt-delta  the delta's bytes are damaged on the server: its check fails,
#                  then the full image is installed;
#   no-delta       the latest release (1.2.0) has no delta from 1.0.0: only the
#                  full image is downloaded.
#
#   delta-update.sh --updater PATH --publish PATH --sign PATH --new-product PATH --old-product PATH
# Status 0 when every case passed; 77 (skipped) when not run as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=../../scripts/nginx-site.sh
source "$repo/scripts/nginx-site.sh"

updater="" publish="" sign="" new_product="" old_product=""
while (($#)); do
  case $1 in
    --updater) updater=$2; shift ;;
    --publish) publish=$2; shift ;;
    --sign) sign=$2; shift ;;
    --new-product) new_product=$2; shift ;;
    --old-product) old_product=$2; shift ;;
    *) echo "usage: $0 --updater PATH --publish PATH --sign PATH --new-product PATH --old-product PATH" >&2
       exit 2 ;;
  esac
  shift
done
for f in "$updater" "$publish" "$sign" "$new_product" "$old_product"; do
  [[ -x $f ]] || { echo "delta-update: missing program: \"$f\"" >&2; exit 2; }
done
if [[ $(id -u) -ne 0 ]]; then
  echo "delta-update: skipped: the install runs through the helper, which only root starts without a password"
  exit 77
fi

SKU=DELTA-SAMPLE
FOLDER=opt/norvale/SampleProduct
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/norvale-delta-update.XXXXXX")
chmod 0755 "$sandbox"
helper=$(dirname "$(readlink -f "$updater")")/UpdaterHelper
case_name=setup

fail() {
  echo "delta-update: FAILED ($case_name): $*" >&2
  exit 1
}

helper_pids() {
  local proc
  for proc in /proc/[0-9]*; do
    [[ $(readlink "$proc/exe" 2>/dev/null) == "$helper" ]] && echo "${proc#/proc/}"
  done
  return 0
}
helpers_before=" $(helper_pids | tr '\n' ' ') "

cleanup() {
  local status=$?
  nginx_site_stop
  local pid
  for pid in $(helper_pids); do
    [[ " $helpers_before " == *" $pid "* ]] || kill "$pid" 2>/dev/null || true
  done
  if ((status != 0)); then
    for log in "$sandbox/updater.out" "$sandbox/nginx/access.log"; do
      [[ -f $log ]] && { echo "--- $log"; tail -n 80 "$log"; }
    done
  fi
  rm -rf -- "$sandbox"
  exit "$status"
}
trap cleanup EXIT

# The maker: a key pair and three releases. 1.1.0 changes the program, a few
# bytes of a large file and a text file, adds one file and removes another.
"$sign" keygen "$sandbox/publisher.key" "$sandbox/publisher.pub" >/dev/null
make_payload() {
  local dir=$sandbox/payload-$1/$FOLDER
  mkdir -p "$dir/docs"
  cp "$2" "$dir/SampleProduct"
  cp "$sandbox/resources.bin" "$dir/Resources.bin"
  printf 'release %s\n' "$1" >"$dir/docs/notes.txt"
}
head -c $((2 * 1024 * 1024)) /dev/urandom >"$sandbox/resources.bin"
make_payload 1.0.0 "$old_product"
echo "only in 1.0.0" >"$sandbox/payload-1.0.0/$FOLDER/docs/old.txt"
printf 'a changed region' | dd of="$sandbox/resources.bin" bs=1 seek=1000000 conv=notrunc status=none
make_payload 1.1.0 "$new_product"
echo "new in 1.1.0" >"$sandbox/payload-1.1.0/$FOLDER/docs/new.txt"
make_payload 1.2.0 "$new_product"

mkdir -p "$sandbox/site"
nginx_site_start "$sandbox/site" "$sandbox/nginx"
publish_release() {
  "$publish" --sku "$SKU" --version "$1" --name "Sample Product" --base-url "$NGINX_SITE_URL" \
    --key "$sandbox/publisher.key" --site "$sandbox/site" --deltas "$2" "$sandbox/payload-$1" \
    >"$sandbox/publish-$1.out" || fail "norvale-publish $1: $(cat "$sandbox/publish-$1.out")"
}

# The machine: an empty target whose helper trusts the publisher.
target=$sandbox/target
mkdir -p "$target" "$sandbox/home/Downloads"
install -d -m 0755 "$sandbox/run"
printf 'target = %s\npublic-key = %s\nstate-dir = %s\n' "$target" "$(cat "$sandbox/publisher.pub")" \
  "$sandbox/state" >"$sandbox/helper.conf"
environment=(HOME="$sandbox/home" UPDATER_LOG="update_manager:info,download:info,install:info"
  UPDATER_HELPER_CONFIG="$sandbox/helper.conf" UPDATER_IPC_SYSTEM_DIR="$sandbox/run" UPDATER_INSTALL_ROOT="$target")
program=$target/$FOLDER/SampleProduct

run_updater() {
  : >"$sandbox/nginx/access.log"
  local status
  set +e
  env "${environment[@]}" timeout 300 "$repo/tests/gui/run-under-xvfb.sh" \
    "$updater" --product-sku "$SKU" --server "$NGINX_SITE_URL" -- "$program" --after-update \
    >"$sandbox/updater.out" 2>&1
  status=$?
  set -e
  [[ $status -eq 0 ]] || fail "the updater ended with status $status"
  grep -q '^Sample Product .* is running' "$sandbox/updater.out" || fail "the product was not relaunched"
  [[ -z $(ls -A "$sandbox/home/Downloads") ]] || fail "the download folder still holds $(ls -A "$sandbox/home/Downloads")"
}
# The installed folder is exactly the release's payload, with the record of that release.
expect_installed() {
  diff -r --exclude=.norvale-installed "$sandbox/payload-$1/$FOLDER" "$target/$FOLDER" >"$sandbox/diff.out" ||
    fail "the installed folder is not $1: $(cat "$sandbox/diff.out")"
  grep -qF "\"version\": \"$1\"" "$target/$FOLDER/.norvale-installed" ||
    fail "the record says $(cat "$target/$FOLDER/.norvale-installed")"
}
image_of() {
  sed -n "s|^$1: \(.*\) ([0-9]* bytes, MD5 .*)$|\1|p" "$sandbox/publish-$2.out"
}
served() {
  grep -qF "GET /downloads/$(basename "$1") HTTP/1.1 200 $(stat -c %s "$1")" "$sandbox/nginx/access.log"
}
fetched() {
  grep -qF "GET /downloads/$(basename "$1") " "$sandbox/nginx/access.log"
}

# 1.0.0 installed by the updater itself, kept to start every case from.
publish_release 1.0.0 0
run_updater
expect_installed 1.0.0
cp -a "$target" "$sandbox/target-1.0.0"
cp -a "$sandbox/state" "$sandbox/state-1.0.0"
restore_1_0_0() {
  rm -rf "$target" "$sandbox/state"
  cp -a "$sandbox/target-1.0.0" "$target"
  cp -a "$sandbox/state-1.0.0" "$sandbox/state"
}

publish_release 1.1.0 3
full=$(image_of image 1.1.0)
delta=$(image_of "delta from 1.0.0" 1.1.0)
[[ -f $full && -f $delta ]] || fail "no full image or delta in: $(cat "$sandbox/publish-1.1.0.out")"

case_name=delta
restore_1_0_0
run_updater
expect_installed 1.1.0
served "$delta" || fail "the delta was not downloaded"
fetched "$full" && fail "the full image was downloaded too"

case_name=base-differs
restore_1_0_0
echo "changed by hand" >>"$target/$FOLDER/docs/notes.txt"
run_updater
expect_installed 1.1.0
served "$delta" || fail "the delta was not tried first"
served "$full" || fail "the full image was not downloaded after the refusal"
grep -q "is not used: the helper refused" "$sandbox/updater.out" || fail "the updater did not say why it fell back"

case_name=corrupt-delta
restore_1_0_0
cp "$delta" "$sandbox/delta.saved"
printf 'XXXX' | dd of="$delta" bs=1 seek=$(($(stat -c %s "$delta") / 2)) conv=notrunc status=none
run_updater
cp "$sandbox/delta.saved" "$delta"
expect_installed 1.1.0
served "$delta" || fail "the delta was not tried first"
served "$full" || fail "the full image was not downloaded after the failed check"
grep -q "is not used: its download or check failed" "$sandbox/updater.out" ||
  fail "the updater did not say why it fell back"

case_name=no-delta
publish_release 1.2.0 1
full=$(image_of image 1.2.0)
grep -q "^delta from 1.1.0" "$sandbox/publish-1.2.0.out" || fail "1.2.0 has no delta from 1.1.0"
restore_1_0_0
run_updater
expect_installed 1.2.0
served "$full" || fail "the full image was not downloaded"
grep -q -- "-to-1.2.0-" "$sandbox/nginx/access.log" && fail "a delta was downloaded"

echo "delta-update: the delta, a changed base, a damaged delta and a missing delta each ended in the exact release"
