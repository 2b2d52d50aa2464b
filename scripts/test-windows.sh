#!/usr/bin/env bash
# The Windows build under Wine: cross-builds (scripts/build-windows.sh), runs the Windows
# test programs with ctest, then zazedura-cli.exe against the Linux virtual unit on a
# pseudo-terminal mapped as COM5 (scripts/wine-e2e.sh); last the window under Xvfb: its
# tests (label gui) and a special updater built and used (scripts/win32-updater-check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# The window's stage, inside its own X server with a Wine server started there: a Wine
# started without a display keeps a desktop that makes no windows.
if [ "${1:-}" = --window-stage ]; then
  trap 'wineserver -k || true' EXIT
  wineserver -p >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1
  step=$SECONDS
  ctest --test-dir build-windows --output-on-failure -L gui
  echo "test-windows: window tests under Wine $((SECONDS - step)) s"
  step=$SECONDS
  ZAZEDURA_IN_XVFB=1 scripts/win32-updater-check.sh
  echo "test-windows: special updater under Wine $((SECONDS - step)) s"
  exit 0
fi

JOBS="${JOBS:-2}"
export WINEPREFIX="$PWD/build-windows/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer dialogs
export DISPLAY=

started=$SECONDS
scripts/build-windows.sh
echo "test-windows: cross build $((SECONDS - started)) s"

step=$SECONDS
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -u
  wineserver -w
fi
# One wine server and Wine's own services for all tests, each program then starts in a
# fraction of a second. Started apart from the tests' output: services started by a test
# would inherit its pipe and hold ctest waiting. Quiet: the server reports the hang-up of
# a unit's terminal.
wineserver -p >/dev/null 2>&1
trap 'wineserver -k || true' EXIT
wine cmd /c exit </dev/null >/dev/null 2>&1
echo "test-windows: Wine prefix ready in $((SECONDS - step)) s"

step=$SECONDS
ctest --test-dir build-windows --output-on-failure -j"$JOBS" -LE gui
echo "test-windows: tests under Wine $((SECONDS - step)) s"

# The Linux programs the end-to-end run compares with.
step=$SECONDS
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZAZEDURA_WERROR=ON
fi
cmake --build build -j"$JOBS" --target zazedura-cli zazedura-unit
scripts/wine-e2e.sh
echo "test-windows: end to end $((SECONDS - step)) s"

step=$SECONDS
wineserver -k || true
xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" \
  env WINEPREFIX="$WINEPREFIX" "$0" --window-stage
echo "test-windows: window stage $((SECONDS - step)) s"
