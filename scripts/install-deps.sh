#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the benchmarks need.
# Idempotent: skips apt-get entirely when every package is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  juce-modules-source
  libboost-dev libboost-filesystem-dev libboost-system-dev
  libpoco-dev libssl-dev libarchive-dev ca-certificates
  nlohmann-json3-dev libzstd-dev rsync
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libplist-dev libplist-utils
  nginx-light lighttpd caddy tinyproxy
  xvfb xauth x11-utils imagemagick xdotool
  squashfuse squashfs-tools fuse3
  pkexec
  clang libclang-rt-14-dev clang-format clang-tidy
  hyperfine time python3 openssl curl
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
