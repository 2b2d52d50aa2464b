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

exec "$(dirname "$0")/apt-install.sh" install-deps "${PACKAGES[@]}"
