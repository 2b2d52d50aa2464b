#!/usr/bin/env bash
# Takes the Win32 window's screenshots under Wine and Xvfb into build-windows/screenshots/
# (BUILD_DIR: the Windows build; NATIVE_BUILD_DIR: the Linux build with zazedura-unit).
# The virtual unit serves a pseudo-terminal that the Wine prefix maps to COM5. Copy the
# pictures for a release:
#   for f in build-windows/screenshots/*.png; do cp "$f" docs/screenshots/win32-$(basename "$f"); done
set -euo pipefail
cd "$(dirname "$0")/.."
# One X server for every Wine process, winepath included: Wine's desktop takes the
# display of the first one.
if [ -z "${ZAZEDURA_IN_XVFB:-}" ]; then
  exec xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" \
    env ZAZEDURA_IN_XVFB=1 "$0" "$@"
fi

BUILD_DIR="${BUILD_DIR:-build-windows}"
NATIVE_BUILD_DIR="${NATIVE_BUILD_DIR:-build}"
OUT="${OUT:-build-windows/screenshots}"
TOOL="$BUILD_DIR/bin/zazedura-win32-screenshot.exe"
UNIT="$NATIVE_BUILD_DIR/bin/zazedura-unit"
FIRMWARE=examples/240601A_stenduo2.hex
COM=com5
export WINEPREFIX="${WINEPREFIX:-$PWD/build-windows/wineprefix}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

for needed in "$TOOL" "$UNIT"; do
  if [ ! -x "$needed" ]; then
    echo "screenshots-windows: $needed is missing" >&2
    exit 1
  fi
done
if [ ! -d "$WINEPREFIX" ]; then wineboot -u >/dev/null 2>&1; fi
mkdir -p "$OUT"
WORK=$(mktemp -d)
UNIT_PID=""
stop_unit() {
  if [ -n "$UNIT_PID" ]; then
    exec 3>&-
    kill "$UNIT_PID" 2>/dev/null || true
    wait "$UNIT_PID" 2>/dev/null || true
  fi
  UNIT_PID=""
}
trap 'stop_unit; rm -rf "$WORK"; rm -f "$WINEPREFIX/dosdevices/$COM"; wineserver -k || true' EXIT
# A Wine left from a run without this display would keep its own.
wineserver -k 2>/dev/null || true
# Started apart and quiet: the server takes a unit's terminal as its own and reports its
# hang-up at length when the unit stops.
wineserver -p >/dev/null 2>&1

# A fresh unit on COM5 for each picture; its standard input, a FIFO, stays open until it
# is stopped (a process holding it open would also hold this script's output open).
start_unit() {
  stop_unit
  rm -f "$WORK/unit" "$WORK/console"
  mkfifo "$WORK/console"
  "$UNIT" --link "$WORK/unit" "$@" <"$WORK/console" >"$WORK/unit.log" 2>&1 &
  UNIT_PID=$!
  exec 3>"$WORK/console"
  for _ in $(seq 100); do [ -e "$WORK/unit" ] && break; sleep 0.05; done
  ln -sfn "$(readlink -f "$WORK/unit")" "$WINEPREFIX/dosdevices/$COM"
}

shot() {
  local scenario=$1
  local started=$SECONDS
  wine "$TOOL" --screenshot "$(winepath -w "$OUT/$scenario.png")" --scenario "$scenario" \
    --port COM5 --firmware "$(winepath -w "$FIRMWARE")" 2> >(grep -v "X connection" >&2)
  echo "screenshots-windows: $OUT/$scenario.png ($((SECONDS - started)) s)"
}

shot compact
start_unit --profile atmega128
shot connected
start_unit --profile atmega128 --pace
shot upload
stop_unit
shot updater
start_unit --profile atmega128
shot fuse
