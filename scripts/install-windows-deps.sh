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

exec "$(dirname "$0")/apt-install.sh" install-windows-deps "${PACKAGES[@]}"
