#!/usr/bin/env bash
# The Debian package, as a user's machine gets it: built with CPack from the
# build folder (BUILD_DIR, default build), installed with dpkg -i, used by the
# installed updater for a whole update against a site published with the
# installed norvale-publish and served by nginx (tests/publish/publish-update.sh
# --installed), then removed with dpkg -r and purged with dpkg -P, each time
# checking that nothing of it is left. Without root, or on a machine that has
# the package installed already, it builds the package, says why it stops there
# and passes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
package=norvale-updater

fail() {
  echo "ci-package: FAILED: $*" >&2
  exit 1
}

rm -f "$build"/${package}_*.deb
(cd "$build" && cpack -G DEB) >"$build/cpack-output.log" 2>&1 || { cat "$build/cpack-output.log"; fail "cpack"; }
deb=$(ls "$build"/${package}_*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
echo "depends: $(dpkg-deb -f "$deb" Depends)"

if ((EUID != 0)); then
  echo "skipped the install: dpkg -i needs root"
  exit 0
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
  echo "skipped the install: $package is installed on this machine already, and this stage would remove it"
  exit 0
fi

installed=0
cleanup() {
  local status=$?
  if ((installed)); then
    dpkg -P "$package" >/dev/null 2>&1 || true
  fi
  exit "$status"
}
trap cleanup EXIT

dpkg -i "$deb"
installed=1

# What root relies on belongs to root and no one else can change it.
for path in /usr/libexec/norvale /usr/libexec/norvale/UpdaterHelper /usr/libexec/norvale/norvale-pkginstaller \
  /usr/libexec/norvale/norvale-diskimage /usr/libexec/norvale/updater /etc/norvale /etc/norvale/helper.conf \
  /usr/share/polkit-1/actions/com.norvale.updater.policy; do
  [[ $(stat -c %u "$path") == 0 ]] || fail "$path does not belong to root"
  if (($(stat -c 0%a "$path") & 022)); then
    fail "$path can be changed by others ($(stat -c %a "$path"))"
  fi
done
[[ $(readlink -f /usr/bin/updater) == /usr/libexec/norvale/updater ]] || fail "/usr/bin/updater does not lead to the program"
python3 - <<'EOF' || fail "the polkit action is not what pkexec should show"
import xml.dom.minidom
doc = xml.dom.minidom.parse("/usr/share/polkit-1/actions/com.norvale.updater.policy")
action = doc.getElementsByTagName("action")[0]
assert action.getElementsByTagName("message")[0].firstChild.data == "Install an update"
paths = [a.firstChild.data for a in action.getElementsByTagName("annotate")
         if a.getAttribute("key") == "org.freedesktop.policykit.exec.path"]
assert paths == ["/usr/libexec/norvale/UpdaterHelper"], paths
EOF

bash tests/publish/publish-update.sh --installed \
  --updater /usr/bin/updater --publish /usr/bin/norvale-publish --sign /usr/bin/norvale-sign \
  --new-product "$build/tools/sampleproduct/sampleproduct" \
  --old-product "$build/tools/sampleproduct/sampleproduct_old"

# Removed: every file of the package is gone but its configuration, which
# dpkg keeps until the package is purged; so are its own folders.
mapfile -t files < <(dpkg -L "$package")
mapfile -t conffiles < <(dpkg-query -W -f='${Conffiles}\n' "$package" | awk 'NF {print $1}')
dpkg -r "$package"
is_conffile() {
  local c
  for c in "${conffiles[@]}"; do [[ $c == "$1" ]] && return 0; done
  return 1
}
left=()
for path in "${files[@]}"; do
  [[ $path != /. ]] || continue
  [[ -e $path || -L $path ]] || continue
  is_conffile "$path" && continue
  if [[ -d $path && ! -L $path ]]; then
    # A folder other packages share, or the one holding the kept configuration.
    dpkg -S "$path" >/dev/null 2>&1 && continue
    [[ $path == /etc/norvale ]] && continue
  fi
  left+=("$path")
done
((${#left[@]} == 0)) || fail "dpkg -r left: ${left[*]}"
for proc in /proc/[0-9]*; do
  if [[ $(readlink "$proc/exe" 2>/dev/null) == /usr/libexec/norvale/UpdaterHelper* ]]; then
    fail "a helper still runs: ${proc#/proc/}"
  fi
done
[[ ! -e /run/com.Norvale.UpdaterHelper ]] || fail "the helper's socket is left"
echo "removed: nothing left but ${conffiles[*]}"

dpkg -P "$package"
installed=0
for path in /etc/norvale /var/lib/norvale "${conffiles[@]}"; do
  [[ ! -e $path ]] || fail "dpkg -P left $path"
done
echo "purged: nothing left"
