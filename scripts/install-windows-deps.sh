#!/usr/bin/env bash
# Installs what the Windows build and its Wine tests need: the MinGW-w64 cross compiler
# (posix threads, for std::thread), zlib for it, GoogleTest's sources and Wine (64-bit).
# fonts-wine carries the Tahoma the window is designed in.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libz-mingw-w64-dev
  googletest
  wine wine64
  fonts-wine
  cmake make xvfb xauth
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-windows-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-windows-deps: installing ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
