#!/usr/bin/env bash
# A maker's whole path and a user's update, with nothing stood in: keys from
# norvale-sign, version 2.0.0 of the sample product published with
# norvale-publish, the site served by nginx on 127.0.0.1, and the real updater
# (as root, under a private Xvfb) updating the installed 1.0.0 through the
# real helper, which trusts the publisher's key, up to the relaunch.
#
#   publish-update.sh --updater PATH --publish PATH --sign PATH
#                     --new-product PATH --old-product PATH [--installed]
#
# Build tree (default): the helper reads a configuration of this run
# (UPDATER_HELPER_CONFIG) and listens in the run's own folder.
# --installed: an installed updater (from the Debian package) with nothing
# pointed anywhere: the run writes the system's /etc/norvale/helper.conf (and
# puts the previous one back at the end), and the updater finds its helper and
# tools beside itself and its target in that configuration.
# Status 0 when the update completed; 77 (skipped) when not run as root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=../../scripts/nginx-site.sh
source "$repo/scripts/nginx-site.sh"

installed=0
updater="" publish="" sign="" new_product="" old_product=""
while (($#)); do
  case $1 in
    --updater) updater=$2; shift ;;
    --publish) publish=$2; shift ;;
    --sign) sign=$2; shift ;;
    --new-product) new_product=$2; shift ;;
    --old-product) old_product=$2; shift ;;
    --installed) installed=1 ;;
    *) echo "usage: $0 --updater PATH --publish PATH --sign PATH --new-product PATH --old-product PATH [--installed]" >&2
       exit 2 ;;
  esac
  shift
done
for f in "$updater" "$publish" "$sign" "$new_product" "$old_product"; do
  [[ -x $f ]] || { echo "publish-update: missing program: \"$f\"" >&2; exit 2; }
done
if [[ $(id -u) -ne 0 ]]; then
  echo "publish-update: skipped: the install runs through the helper, which only root starts without a password"
  exit 77
fi

fail() {
  echo "publish-update: FAILED: $*" >&2
  exit 1
}

SKU=SAMPLE-PRODUCT
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/norvale-publish-update.XXXXXX")
chmod 0755 "$sandbox"
helper=$(dirname "$(readlink -f "$updater")")/UpdaterHelper
system_config=/etc/norvale/helper.conf
saved_config=""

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
  # The helper this run started (from this updater's folder), none that ran before.
  local pid
  for pid in $(helper_pids); do
    [[ " $helpers_before " == *" $pid "* ]] || kill "$pid" 2>/dev/null || true
  done
  if ((installed)) && [[ -n $saved_config ]]; then
    cat "$saved_config" >"$system_config"
  fi
  if ((status != 0)); then
    for log in "$sandbox/updater.out" "$sandbox/nginx/access.log" "$sandbox/nginx/error.log"; do
      [[ -f $log ]] && { echo "--- $log"; tail -n 60 "$log"; }
    done
  fi
  rm -rf -- "$sandbox"
  exit "$status"
}
trap cleanup EXIT

# 1. The maker: a key pair, a payload, a release published on a static site.
"$sign" keygen "$sandbox/publisher.key" "$sandbox/publisher.pub"
payload=$sandbox/payload/opt/norvale/SampleProduct
mkdir -p "$payload"
cp "$new_product" "$payload/SampleProduct"
head -c $((512 * 1024)) /dev/urandom >"$payload/Resources.bin"
mkdir -p "$sandbox/site"
nginx_site_start "$sandbox/site" "$sandbox/nginx"
"$publish" --sku "$SKU" --version 2.0.0 --name "Sample Product" --base-url "$NGINX_SITE_URL" \
  --key "$sandbox/publisher.key" --site "$sandbox/site" --folder opt/norvale/SampleProduct "$sandbox/payload" \
  >"$sandbox/publish.out" ||
  fail "norvale-publish: $(cat "$sandbox/publish.out")"
image=$(sed -n 's/^image: \(.*\) ([0-9]* bytes, MD5 .*)$/\1/p' "$sandbox/publish.out")
[[ -f $image ]] || fail "no image in: $(cat "$sandbox/publish.out")"

# 2. The machine: the product's version 1.0.0 in the target; the helper trusts the publisher.
target=$sandbox/target
mkdir -p "$target/opt/norvale/SampleProduct" "$sandbox/home/Downloads"
cp "$old_product" "$target/opt/norvale/SampleProduct/SampleProduct"
config="target = $target
public-key = $(cat "$sandbox/publisher.pub")
"
environment=(HOME="$sandbox/home" UPDATER_LOG="update_manager:info,download:info,install:debug")
if ((installed)); then
  [[ -f $system_config ]] || fail "$system_config was not installed"
  saved_config=$sandbox/helper.conf.saved
  cp -p "$system_config" "$saved_config"
  printf '%s' "$config" >"$system_config"
  # Nothing points the updater anywhere: it finds its helper, tools and target itself.
  unset UPDATER_TOOLS_DIR UPDATER_INSTALL_ROOT UPDATER_HELPER_PATH UPDATER_HELPER_CONFIG UPDATER_IPC_SYSTEM_DIR
else
  printf '%sstate-dir = %s\n' "$config" "$sandbox/state" >"$sandbox/helper.conf"
  install -d -m 0755 "$sandbox/run"
  environment+=(UPDATER_HELPER_CONFIG="$sandbox/helper.conf" UPDATER_IPC_SYSTEM_DIR="$sandbox/run"
    UPDATER_INSTALL_ROOT="$target")
fi

# 3. The user's product asks for its update.
program=$target/opt/norvale/SampleProduct/SampleProduct
set +e
env "${environment[@]}" timeout 300 "$repo/tests/gui/run-under-xvfb.sh" \
  "$updater" --product-sku "$SKU" --server "$NGINX_SITE_URL" -- "$program" --after-update "two words" \
  >"$sandbox/updater.out" 2>&1
status=$?
set -e

[[ $status -eq 0 ]] || fail "the updater ended with status $status"
grep -q '^Sample Product 2.0.0 is running' "$sandbox/updater.out" || fail "the product was not relaunched at 2.0.0"
# The updater hands each relaunch argument on wrapped in double quotes.
grep -qxF '  argv[2]: ["two words"]' "$sandbox/updater.out" || fail "the relaunch lost its arguments"
[[ $("$program" | head -n 1) == "Sample Product 2.0.0 "* ]] || fail "the installed program is not 2.0.0"
cmp -s "$payload/Resources.bin" "$target/opt/norvale/SampleProduct/Resources.bin" || fail "Resources.bin differs"
# The folder was replaced whole: its record says which release, and nothing is left beside it.
grep -qF '"sku": "'"$SKU"'", "version": "2.0.0"' "$target/opt/norvale/SampleProduct/.norvale-installed" ||
  fail "the product folder holds no record of 2.0.0"
for _ in $(seq 100); do
  [[ -z $(find "$target" -name '.norvale-staging-*') ]] && break
  sleep 0.1
done
[[ -z $(find "$target" -name '.norvale-staging-*') ]] || fail "a staging folder was left in the target"
[[ -z $(ls -A "$sandbox/home/Downloads") ]] || fail "the download folder still holds $(ls -A "$sandbox/home/Downloads")"
grep -qF "GET /api/resources/soft/$SKU/mac/latest HTTP/1.1 200" "$sandbox/nginx/access.log" ||
  fail "nginx did not serve the catalogue"
grep -qF "GET /downloads/$(basename "$image") HTTP/1.1 200 $(stat -c %s "$image")" "$sandbox/nginx/access.log" ||
  fail "nginx did not serve the whole image"
if ((installed)); then
  # The installed updater ran the installed disk-image tool, from beside itself.
  grep -qF "| $(dirname "$helper")/norvale-diskimage attach " "$sandbox/updater.out" ||
    fail "the updater did not use the disk-image tool beside it"
fi
echo "publish-update: 2.0.0 published, served by nginx, installed through the helper and relaunched"
