#!/usr/bin/env bash
# A whole update on this machine, from the command line to the relaunch:
#
#   1. installs what the build needs and builds the updater, its helper tool
#      and the sample product;
#   2. puts version 1.0.0 of the sample product in a sandbox folder;
#   3. publishes version 2.0.0: a real disk image holding a package, with its
#      size and MD5, on a local resources service (127.0.0.1, a free port);
#   4. runs `updater --product-sku SKU --server URL -- PROGRAM ARGS` against
#      it (under Xvfb when there is no DISPLAY), which downloads the image,
#      installs the package through the Linux helper tool and relaunches the
#      sample product, which says it is 2.0.0 and prints its arguments.
#
# Everything it writes lives in one temp folder, removed at the end (keep it
# with KEEP_DEMO=1). BUILD_DIR (default build) is the build folder.
# The helper tool installs with administrator rights: run as root, or have
# sudo; a non-root run starts the helper through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SKU=SAMPLE-PRODUCT
LABEL=com.Norvale.UpdaterHelper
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

say "Building the updater, its helper tool and the sample product in $BUILD_DIR/"
cmake -S . -B "$BUILD_DIR" -G Ninja -DUPDATER_BUILD_GUI=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target updater updater_helper_beside sampleproduct sampleproduct_old \
  norvale-pkginstaller norvale-sign

BUILD=$(cd "$BUILD_DIR" && pwd)
UPDATER=$(find "$BUILD/updatemanager/updater_artefacts" -type f -name updater -perm -u+x | head -n 1)
[[ -n $UPDATER ]] || fail "no updater binary under $BUILD/updatemanager/updater_artefacts"
HELPER=$(dirname "$UPDATER")/UpdaterHelper
NEW_PRODUCT=$BUILD/tools/sampleproduct/sampleproduct
OLD_PRODUCT=$BUILD/tools/sampleproduct/sampleproduct_old
MAKE_IMAGE=$BUILD/tools/diskimage/make-sample-dmg
SIGN=$BUILD/tools/trust/norvale-sign
for f in "$HELPER" "$NEW_PRODUCT" "$OLD_PRODUCT" "$MAKE_IMAGE" "$SIGN"; do
  [[ -x $f ]] || fail "missing $f"
done
note "updater: $UPDATER"

# ---------------------------------------------------------------------------
DEMO=$(mktemp -d "${TMPDIR:-/tmp}/updater-demo.XXXXXX")
chmod 755 "$DEMO"
SERVICE_PID=""
cleanup() {
  local status=$?
  if [[ -n $SERVICE_PID ]]; then
    kill "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
  # The helper tool started for this demo: the one serving this sandbox's folder.
  local proc pid
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    if tr '\0' '\n' 2>/dev/null <"$proc/cmdline" | grep -qxF -- "$DEMO/run"; then
      "${SUDO[@]}" kill "$pid" 2>/dev/null || true
    fi
  done
  [[ -z ${HELPER_ETC:-} ]] || "${SUDO[@]}" rm -rf -- "$HELPER_ETC"
  if [[ ${KEEP_DEMO:-0} == 1 ]]; then
    printf '\n    (sandbox kept: %s)\n' "$DEMO"
  else
    "${SUDO[@]}" rm -rf -- "$DEMO"
  fi
  exit "$status"
}
trap cleanup EXIT

INSTALL_ROOT=$DEMO/root
PROGRAM=$INSTALL_ROOT/opt/norvale/SampleProduct/SampleProduct
mkdir -p "$DEMO/home/Downloads" "$DEMO/www" "$(dirname "$PROGRAM")"

say "Installing version 1.0.0 of the sample product in $INSTALL_ROOT"
cp "$OLD_PRODUCT" "$PROGRAM"
"$PROGRAM" | head -n 1 | sed 's/^/    /'

say "Making the publisher's key pair and publishing version 2.0.0: a disk image holding a signed package"
mkdir -p "$DEMO/keys"
"$SIGN" keygen "$DEMO/keys/publisher.pem" "$DEMO/keys/publisher.pub"
note "public key: $(cat "$DEMO/keys/publisher.pub")"
mkdir -p "$DEMO/payload/opt/norvale/SampleProduct"
cp "$NEW_PRODUCT" "$DEMO/payload/opt/norvale/SampleProduct/SampleProduct"
# Some weight, so the progress bar has something to show.
head -c $((1024 * 1024)) /dev/urandom >"$DEMO/payload/opt/norvale/SampleProduct/Resources.bin"
IMAGE_NAME=SampleProduct_2_0_0.dmg
IMAGE=$DEMO/www/$IMAGE_NAME
SAMPLE_SKU=$SKU SAMPLE_VERSION=2.0.0 NORVALE_SIGNING_KEY=$DEMO/keys/publisher.pem NORVALE_SIGN=$SIGN \
  "$MAKE_IMAGE" "$IMAGE" SampleProduct.pkg "$DEMO/payload"
SIZE=$(stat -c %s "$IMAGE")
MD5=$(md5sum "$IMAGE" | cut -d' ' -f1)
note "image: $IMAGE_NAME, $SIZE bytes, MD5 $MD5"

say "Starting the resources service on 127.0.0.1"
python3 -u tools/faultserver/faultserver.py --port 0 >"$DEMO/service.out" 2>"$DEMO/service.log" &
SERVICE_PID=$!
# It prints "PORT n" once it accepts connections.
PORT_LINE=""
for _ in $(seq 150); do
  PORT_LINE=$(grep -m1 '^PORT ' "$DEMO/service.out" || true)
  [[ -z $PORT_LINE ]] || break
  kill -0 "$SERVICE_PID" 2>/dev/null || break
  sleep 0.1
done
[[ $PORT_LINE == PORT\ * ]] || fail "the resources service did not start: $(cat "$DEMO/service.log")"
SERVER=http://127.0.0.1:${PORT_LINE#PORT }
ANSWER=$(printf '{"total": 1, "resources": [{"product_sku": "%s", "name": "Sample Product", "version": "2.0.0", "permalink": "%s", "resources_site_link": "%s", "size": %s, "checksum": "%s"}]}' \
  "$SKU" "$SERVER/downloads/$IMAGE_NAME" "$SERVER/sample-product" "$SIZE" "$MD5")
route() {
  curl -fsS -X POST --data-binary "$1" "$SERVER/_fault/route" >/dev/null || fail "the resources service refused: $1"
}
route "$(python3 -c 'import json,sys; print(json.dumps({"path": sys.argv[1], "body": sys.argv[2]}))' \
  "/api/resources/soft/$SKU/mac/latest" "$ANSWER")"
# About a third of a second per 100 KiB: slow enough to watch the bar fill.
route "$(python3 -c 'import json,sys; print(json.dumps({"path": sys.argv[1], "body_file": sys.argv[2], "throttle": {"bytes": 32768, "interval_ms": 100}}))' \
  "/downloads/$IMAGE_NAME" "$IMAGE")"
note "$SERVER/api/resources/soft/$SKU/mac/latest answers:"
note "$ANSWER"

# The privileged helper trusts what root configured: the publisher's key and
# the one target it installs into, in a root-owned folder (as /etc/norvale is).
# The updater starts it itself when it runs as root; otherwise it is started
# here through sudo, as an administrator would.
"${SUDO[@]}" install -d -m 0755 -o 0 -g 0 "$DEMO/run"
HELPER_ETC=$("${SUDO[@]}" mktemp -d "${TMPDIR:-/tmp}/updater-demo-etc.XXXXXX")
"${SUDO[@]}" chmod 0755 "$HELPER_ETC"
"${SUDO[@]}" install -m 0644 -o 0 -g 0 "$DEMO/keys/publisher.pub" "$HELPER_ETC/publisher.pub"
printf 'target = %s\npublic-key-file = %s\nstate-dir = %s\n' "$INSTALL_ROOT" "$HELPER_ETC/publisher.pub" \
  "$HELPER_ETC/state" | "${SUDO[@]}" tee "$HELPER_ETC/helper.conf" >/dev/null
"${SUDO[@]}" chmod 0644 "$HELPER_ETC/helper.conf"
if ((${#SUDO[@]})); then
  say "Starting the helper tool with administrator rights (sudo)"
  sudo "$HELPER" --daemon --label "$LABEL" --service-dir "$DEMO/run" --config "$HELPER_ETC/helper.conf" ||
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
  UPDATER_IPC_SYSTEM_DIR="$DEMO/run" \
  UPDATER_HELPER_CONFIG="$HELPER_ETC/helper.conf" \
  UPDATER_LOG="update_manager:info,download:info,install:info" \
  "${RUN[@]}" "${ARGS[@]}"
STATUS=$?
set -e

say "Checking the result"
note "exit status: $STATUS (the relaunched product's own)"
VERSION_LINE=$("$PROGRAM" | head -n 1)
note "installed program now says: $VERSION_LINE"
LEFT=$(ls -A "$DEMO/home/Downloads")
if [[ -z $LEFT ]]; then
  note "download folder: empty (the image and its .confirm file were removed)"
else
  note "download folder still holds: $LEFT"
fi
if [[ $STATUS -eq 0 && $VERSION_LINE == "Sample Product 2.0.0 "* && -z $LEFT ]]; then
  printf '\n==> The update is complete: version 2.0.0 was installed and relaunched.\n'
else
  fail "the update did not complete (see the output above)"
fi
