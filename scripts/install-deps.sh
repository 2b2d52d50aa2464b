#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzzers, the benchmarks, the window
# (Qt 6), its screenshots (Xvfb) and the Debian package check (cpack, dpkg-shlibdeps, man) need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config
  zlib1g-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libcli11-dev
  nlohmann-json3-dev
  libssl-dev
  clang libclang-rt-14-dev clang-format
  binutils srecord
  python3
  qt6-base-dev xvfb xauth fonts-dejavu-core
  dpkg-dev file man-db groff-base
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
