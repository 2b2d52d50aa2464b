#!/usr/bin/env bash
# A special updater made and used as a customer would, under Wine and Xvfb:
#   1. zazedura.exe /UPLOADER_CREATE 240601a_stenduo2.hex builds 240601a_stenduo2_uploader.exe;
#   2. the updater starts with a virtual unit (ATmega128, key 261) on COM5, shows itself as
#      the updater of that firmware, and F11 (pressed system-wide by zazedura-win32-driver)
#      programs the unit until "HEX succesfully uploaded";
#   3. the Linux zazedura-cli reads the unit afterwards: HEX version 240601a (its name's mark).
# Needs build-windows/bin (scripts/build-windows.sh) and build/bin with zazedura-unit and
# zazedura-cli. Inside an X server already (ZAZEDURA_IN_XVFB=1, as scripts/test-windows.sh
# runs it) it uses that one and the running Wine server.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${ZAZEDURA_IN_XVFB:-}" ]; then
  exec xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24" \
    env ZAZEDURA_IN_XVFB=1 ZAZEDURA_OWN_WINESERVER=1 "$0" "$@"
fi

WINDOWS_BIN="${WINDOWS_BIN:-build-windows/bin}"
LINUX_BIN="${LINUX_BIN:-build/bin}"
export WINEPREFIX="${WINEPREFIX:-$PWD/build-windows/wineprefix}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
FIRMWARE_NAME=240601a_stenduo2.hex
WANTED_VERSION=240601a_  # the mark of the name it carries; "_": no "+" build
COM=COM5
TIMEOUT_SECONDS="${TIMEOUT_SECONDS:-120}"
WORK=build-windows/updater-check

for needed in "$WINDOWS_BIN/zazedura.exe" "$WINDOWS_BIN/zazedura-win32-driver.exe" \
  "$LINUX_BIN/zazedura-unit" "$LINUX_BIN/zazedura-cli"; do
  if [ ! -x "$needed" ]; then
    echo "win32-updater-check: $needed is missing" >&2
    exit 1
  fi
done
fail() {
  echo "win32-updater-check: FAILED: $*" >&2
  exit 1
}

rm -rf "$WORK"
mkdir -p "$WORK/config"
LINK="$WINEPREFIX/dosdevices/${COM,,}"
UNIT_PID=""
UPDATER_PID=""
cleanup() {
  [ -z "$UPDATER_PID" ] || kill "$UPDATER_PID" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  if [ -n "$UNIT_PID" ]; then kill "$UNIT_PID" 2>/dev/null || true; wait "$UNIT_PID" 2>/dev/null || true; fi
  rm -f "$LINK"
  if [ -n "${ZAZEDURA_OWN_WINESERVER:-}" ]; then wineserver -k 2>/dev/null || true; fi
}
trap cleanup EXIT
if [ -n "${ZAZEDURA_OWN_WINESERVER:-}" ]; then
  # A Wine server started without this display keeps a desktop that makes no windows.
  wineserver -k 2>/dev/null || true
  [ -f "$WINEPREFIX/system.reg" ] || { mkdir -p "$WINEPREFIX"; wineboot -u >/dev/null 2>&1; }
  wineserver -p >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1
fi
started=$SECONDS

# 1. The batch build, as the README shows it. The firmware's own name: a build letter in
#    lower case, and a hardware stem the table knows.
cp examples/240601A_stenduo2.hex "$WORK/$FIRMWARE_NAME"
wine "$WINDOWS_BIN/zazedura.exe" /UPLOADER_CREATE "$(winepath -w "$WORK/$FIRMWARE_NAME")" \
  >"$WORK/create.txt" 2>&1 </dev/null || { cat "$WORK/create.txt" >&2; fail "/UPLOADER_CREATE"; }
UPDATER="$WORK/${FIRMWARE_NAME%.hex}_uploader.exe"
[ -f "$UPDATER" ] || { cat "$WORK/create.txt" >&2; fail "no $UPDATER"; }
echo "win32-updater-check: built $UPDATER ($((SECONDS - started)) s): $(tr -d '\r' <"$WORK/create.txt" | paste -sd' ')"

# 2. A unit on COM5 and the updater, told to use that port as its settings would.
step=$SECONDS
# The unit's console stays open on a FIFO, for its power switch.
mkfifo "$WORK/unit-console"
"$LINUX_BIN/zazedura-unit" --profile atmega128 --link "$LINK" <"$WORK/unit-console" >"$WORK/unit.txt" 2>&1 &
UNIT_PID=$!
exec 3>"$WORK/unit-console"
for _ in $(seq 100); do [ -e "$LINK" ] && break; sleep 0.05; done
[ -e "$LINK" ] || fail "the virtual unit made no terminal"
printf '[BOOTLOADER]\r\nPort=%s\r\nComPort=5\r\n' "$COM" >"$WORK/config/Diridivu ZAZEDURA_v2.2_included.ini"
ZAZEDURA_CONFIG_DIR="$(winepath -w "$WORK/config")" wine "$UPDATER" >"$WORK/updater.txt" 2>&1 </dev/null &
UPDATER_PID=$!
# The caption names the firmware it carries: the updater recognised itself.
if ! wine "$WINDOWS_BIN/zazedura-win32-driver.exe" --caption-has "(included: $FIRMWARE_NAME)" \
  --press-f11 --wait-info "HEX succesfully uploaded" --timeout "$TIMEOUT_SECONDS" \
  >"$WORK/driver.txt" 2>&1 </dev/null; then
  tr -d '\r' <"$WORK/driver.txt" >&2
  fail "the updater did not program the unit"
fi
tr -d '\r' <"$WORK/driver.txt" | sed 's/^/win32-updater-check: /'
wait "$UPDATER_PID" || fail "the updater ended with $?"
UPDATER_PID=""
echo "win32-updater-check: the updater programmed the unit ($((SECONDS - step)) s)"

# 3. The unit as the Linux command line reads it afterwards, powered off and on as the
#    updater asks ("Power off/on the ignition !").
echo power >&3
"$LINUX_BIN/zazedura-cli" info -p "$LINK" --wait 20 --json >"$WORK/info.json" 2>"$WORK/info.txt" ||
  { cat "$WORK/info.txt" >&2; fail "info after the upload"; }
version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["hex_version"])' "$WORK/info.json")
[ "$version" = "$WANTED_VERSION" ] || fail "the unit holds HEX version $version, not $WANTED_VERSION"
echo "win32-updater-check: the unit holds HEX version $version; all in $((SECONDS - started)) s"
