#!/usr/bin/env bash
# A whole update on this machine, from the maker's publish to the relaunch:
#
#   1. installs what the build needs and builds the updater, its helper tool,
#      the maker's tools and the sample product;
#   2. puts version 1.0.0 of the sample product in a sandbox folder;
#   3. the maker's side: makes a publisher's key pair (norvale-sign), serves a
#      site folder with nginx on 127.0.0.1 (downloads throttled, so the
#      progress bar can be watched) and publishes version 2.0.0 into it with
#      norvale-publish: a signed package in a disk image, and the catalogue
#      entry with its size and MD5;
#   4. runs `updater --product-sku SKU --server URL -- PROGRAM ARGS` against
#      it (under Xvfb when there is no DISPLAY), which downloads the image,
#      installs the package through the helper, which trusts only the
#      publisher's key, and relaunches the sample product, which says it is
#      2.0.0 and prints its arguments.
#
# Everything it writes lives in one temp folder, removed at the end (keep it
# with KEEP_DEMO=1), plus a root-owned folder for the helper, its tools and
# its configuration.
# BUILD_DIR (default build) is the build folder. The helper tool installs with
# administrator rights: run as root, or have sudo; a non-root run starts the
# helper through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SKU=SAMPLE-PRODUCT
# About 400 KiB/s: the 1.3 MB image takes some 3 s.
RATE=400k
step=0

say() {
  step=$((step + 1))
  printf '\n==> [%d] %s\n' "$step" "$*"
}
note() { printf '    %s\n' "$*"; }
fail() {
  printf '\ndemo: %s\n' "$*" >&2
  exit 1
}

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || fail "the helper tool needs root: run the demo as root, or install sudo"
  SUDO=(sudo)
fi

# ---------------------------------------------------------------------------
say "Installing what the build needs"
bash scripts/install-deps.sh

say "Building the updater, its helper tool, the maker's tools and the sample product in $BUILD_DIR/"
cmake -S . -B "$BUILD_DIR" -G Ninja -DUPDATER_BUILD_GUI=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target updater updater_helper_beside sampleproduct sampleproduct_old \
  norvale-pkginstaller norvale-sign norvale-publish

BUILD=$(cd "$BUILD_DIR" && pwd)
UPDATER=$(find "$BUILD/updatemanager/updater_artefacts" -type f -name updater -perm -u+x | head -n 1)
[[ -n $UPDATER ]] || fail "no updater binary under $BUILD/updatemanager/updater_artefacts"
HELPER=$(dirname "$UPDATER")/UpdaterHelper
NEW_PRODUCT=$BUILD/tools/sampleproduct/sampleproduct
OLD_PRODUCT=$BUILD/tools/sampleproduct/sampleproduct_old
SIGN=$BUILD/tools/trust/norvale-sign
PUBLISH=$BUILD/tools/publish/norvale-publish
for f in "$HELPER" "$NEW_PRODUCT" "$OLD_PRODUCT" "$SIGN" "$PUBLISH"; do
  [[ -x $f ]] || fail "missing $f"
done
note "updater: $UPDATER"

# ---------------------------------------------------------------------------
source scripts/nginx-site.sh
DEMO=$(mktemp -d "${TMPDIR:-/tmp}/updater-demo.XXXXXX")
chmod 755 "$DEMO"
# The helper trusts only files that root alone can change, in folders that root
# alone can change: it gets a root-owned folder of its own, where it runs from
# beside its package installer and the disk-image tool, as when installed.
HELPER_DIR=$("${SUDO[@]}" mktemp -d /tmp/updater-demo-helper.XXXXXX)
"${SUDO[@]}" chmod 755 "$HELPER_DIR"
"${SUDO[@]}" install -d -m 0755 "$HELPER_DIR/bin" "$HELPER_DIR/run"
"${SUDO[@]}" install -m 0755 "$HELPER" "$BUILD/tools/pkginstaller/norvale-pkginstaller" \
  "$BUILD/tools/diskimage/norvale-diskimage" "$HELPER_DIR/bin/"
HELPER=$HELPER_DIR/bin/UpdaterHelper
cleanup() {
  local status=$?
  nginx_site_stop
  # The helper tool started for this demo: the one listening in its folder.
  local proc pid
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    if tr '\0' '\n' 2>/dev/null <"$proc/cmdline" | grep -qxF -- "$HELPER_DIR/run"; then
      "${SUDO[@]}" kill "$pid" 2>/dev/null || true
    fi
  done
  if [[ ${KEEP_DEMO:-0} == 1 ]]; then
    printf '\n    (sandbox kept: %s and %s)\n' "$DEMO" "$HELPER_DIR"
  else
    "${SUDO[@]}" rm -rf -- "$DEMO" "$HELPER_DIR"
  fi
  exit "$status"
}
trap cleanup EXIT

# The product's install root is root's, as a system-wide product's is: the
# helper installs only where no one but root can redirect its writes.
INSTALL_ROOT=$HELPER_DIR/root
PROGRAM=$INSTALL_ROOT/opt/norvale/SampleProduct/SampleProduct
mkdir -p "$DEMO/home/Downloads" "$DEMO/site"

say "Installing version 1.0.0 of the sample product in $INSTALL_ROOT"
"${SUDO[@]}" install -D -m 0755 "$OLD_PRODUCT" "$PROGRAM"
"$PROGRAM" | head -n 1 | sed 's/^/    /'

say "The maker, 1/3: a publisher's key pair"
mkdir -p "$DEMO/keys"
"$SIGN" keygen "$DEMO/keys/publisher.pem" "$DEMO/keys/publisher.pub"
note "norvale-sign keygen publisher.pem publisher.pub"
note "public key: $(cat "$DEMO/keys/publisher.pub")"

say "The maker, 2/3: serving the site folder with nginx on 127.0.0.1 (downloads limited to $RATE/s)"
nginx_site_start "$DEMO/site" "$DEMO/nginx" "$RATE" || fail "nginx did not start"
SERVER=$NGINX_SITE_URL
note "$DEMO/site is served at $SERVER (configuration: $DEMO/nginx/nginx.conf)"

say "The maker, 3/3: publishing version 2.0.0 with norvale-publish"
mkdir -p "$DEMO/payload/opt/norvale/SampleProduct"
cp "$NEW_PRODUCT" "$DEMO/payload/opt/norvale/SampleProduct/SampleProduct"
# Some weight, so the progress bar has something to show.
head -c $((1024 * 1024)) /dev/urandom >"$DEMO/payload/opt/norvale/SampleProduct/Resources.bin"
note "norvale-publish --sku $SKU --version 2.0.0 --name \"Sample Product\" --base-url $SERVER \\"
note "    --key publisher.pem --site site --folder opt/norvale/SampleProduct payload"
# The product is one folder, replaced whole by each update.
"$PUBLISH" --sku "$SKU" --version 2.0.0 --name "Sample Product" --base-url "$SERVER" \
  --key "$DEMO/keys/publisher.pem" --site "$DEMO/site" --folder opt/norvale/SampleProduct "$DEMO/payload" |
  sed 's/^/    /'
note "$SERVER/api/resources/soft/$SKU/mac/latest answers:"
curl -fsS "$SERVER/api/resources/soft/$SKU/mac/latest" | sed 's/^/      /'

# The privileged helper serves one target and trusts one publisher, both set by
# root. The updater starts it itself when it runs as root; otherwise it is
# started here through sudo, as an administrator would.
printf 'target = %s\npublic-key = %s\nstate-dir = %s\n' "$INSTALL_ROOT" "$(cat "$DEMO/keys/publisher.pub")" \
  "$HELPER_DIR/state" | "${SUDO[@]}" tee "$HELPER_DIR/helper.conf" >/dev/null
"${SUDO[@]}" chmod 0644 "$HELPER_DIR/helper.conf"
say "The helper's configuration ($HELPER_DIR/helper.conf; installed, /etc/norvale/helper.conf)"
sed 's/^/    /' "$HELPER_DIR/helper.conf"
if ((${#SUDO[@]})); then
  say "Starting the helper tool with administrator rights (sudo)"
  sudo "$HELPER" --daemon --service-dir "$HELPER_DIR/run" --config "$HELPER_DIR/helper.conf" ||
    fail "the helper tool did not start"
fi

ARGS=(--product-sku "$SKU" --server "$SERVER" -- "$PROGRAM" --from-demo "hello world")
RUN=("$UPDATER")
if [[ -z ${DISPLAY:-} ]]; then
  # Nobody could answer a window here: bound the run.
  RUN=(timeout 600 xvfb-run -a -s "-screen 0 1280x1024x24" "$UPDATER")
  say "Running the updater (no DISPLAY: under Xvfb, the window is drawn off-screen)"
else
  say "Running the updater (its window is on $DISPLAY)"
fi
note "updater ${ARGS[*]}"
note "The lines below are the updater's own log, then the relaunched product's output."
echo
set +e
env HOME="$DEMO/home" \
  UPDATER_INSTALL_ROOT="$INSTALL_ROOT" \
  UPDATER_MOUNT_BASE="$DEMO/Volumes/updatemanager" \
  UPDATER_IPC_SYSTEM_DIR="$HELPER_DIR/run" \
  UPDATER_HELPER_CONFIG="$HELPER_DIR/helper.conf" \
  UPDATER_HELPER_PATH="$HELPER" \
  UPDATER_TOOLS_DIR="$HELPER_DIR/bin" \
  UPDATER_LOG="update_manager:info,download:info,install:info" \
  "${RUN[@]}" "${ARGS[@]}"
STATUS=$?
set -e

say "Checking the result"
note "exit status: $STATUS (the relaunched product's own)"
VERSION_LINE=$("$PROGRAM" | head -n 1)
note "installed program now says: $VERSION_LINE"
note "the product folder's record: $(cat "$(dirname "$PROGRAM")/.norvale-installed" 2>/dev/null)"
LEFT=$(ls -A "$DEMO/home/Downloads")
if [[ -z $LEFT ]]; then
  note "download folder: empty (the image and its .confirm file were removed)"
else
  note "download folder still holds: $LEFT"
fi
note "nginx served:"
sed 's/^/      /' "$DEMO/nginx/access.log"
if [[ $STATUS -eq 0 && $VERSION_LINE == "Sample Product 2.0.0 "* && -z $LEFT ]]; then
  printf '\n==> The update is complete: version 2.0.0 was installed and relaunched.\n'
else
  fail "the update did not complete (see the output above)"
fi
