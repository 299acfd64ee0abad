#!/usr/bin/env bash
# Run as root (as CI does), the engine's tests once more as an unprivileged user:
# the cases that mean nothing to root (unreadable files, read-only folders) skip
# in the root pass and run here. Says why and passes when it cannot run: not
# root (the main pass was already unprivileged), no such user, or a build tree
# that user cannot reach (a clone under /root). UNPRIVILEGED_USER picks the user.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/${BUILD_DIR:-build}
user=${UNPRIVILEGED_USER:-nobody}

if ((EUID != 0)); then
  echo "not root: the main pass already ran unprivileged"
  exit 0
fi
if ! id "$user" >/dev/null 2>&1 || ! command -v runuser >/dev/null; then
  echo "skipped: no user $user to run as"
  exit 0
fi
if ! runuser -u "$user" -- test -x "$build/tests/foundation/foundation_log_test"; then
  echo "skipped: $user cannot reach $build"
  exit 0
fi

# CTest writes its logs under Testing/; the user needs it for this pass only.
mkdir -p "$build/Testing/Temporary"
home=$(mktemp -d)
restore() {
  chown -R root:root "$build/Testing"
  rm -rf "$home"
}
trap restore EXIT
chown -R "$user" "$build/Testing" "$home"

cd "$build"
runuser -u "$user" -- env HOME="$home" ctest --output-on-failure --timeout 600 \
  -L 'foundation|download|catalogue|scanner|ipc|helper|install|updatemanager|trust'
