#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64: zazedura.exe, zazedura-cli.exe and the
# test programs, statically linked, into build-windows/bin/. Fails when a program needs a
# DLL that Windows does not ship.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS="${JOBS:-2}"
BUILD=build-windows

scripts/install-windows-deps.sh
cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DZAZEDURA_WERROR=ON -DZAZEDURA_BENCHMARKS=OFF -DZAZEDURA_FUZZ=OFF
cmake --build "$BUILD" -j"$JOBS"

# Part of every Windows since 7: nothing to install or ship beside the programs.
SYSTEM_DLLS='^(kernel32|user32|gdi32|comdlg32|comctl32|shell32|advapi32|ole32|oleaut32|bcrypt|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+|ws2_32|shlwapi|uxtheme|dwmapi|imm32|winmm|version|setupapi|cfgmgr32)\.dll$'
status=0
for exe in "$BUILD"/bin/*.exe; do
  while read -r dll; do
    if ! grep -qiE "$SYSTEM_DLLS" <<<"$dll"; then
      echo "build-windows: $(basename "$exe") needs $dll, which Windows does not ship" >&2
      status=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
done
[ "$status" -eq 0 ] || exit 1
echo "build-windows: $(ls "$BUILD"/bin/*.exe | wc -l) programs in $BUILD/bin/, system DLLs only"
