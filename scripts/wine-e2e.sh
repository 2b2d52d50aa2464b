#!/usr/bin/env bash
# zazedura-cli.exe under Wine against the Linux virtual unit, beside the Linux program:
# info, upload of the example firmware and download, each on a fresh unit per program.
# The Windows program reaches the unit's pseudo-terminal as COM5. Both must leave the same
# flash and print the same JSON apart from the port name and the measured times.
# Needs build/bin (Linux) and build-windows/bin (scripts/build-windows.sh) and a Wine prefix
# in $WINEPREFIX (scripts/test-windows.sh makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
# Each program's progress lines go to progress.txt beside its JSON; shown when one fails.
trap 'status=$?; [ $status -eq 0 ] || tail -n 20 "$WORK"/*/progress.txt >&2 || true' EXIT

: "${WINEPREFIX:?set WINEPREFIX}"
export WINEDEBUG="${WINEDEBUG:--all}"
LINUX_BIN=build/bin
WINDOWS_EXE=build-windows/bin/zazedura-cli.exe
FIRMWARE=examples/240601A_stenduo2.hex
COM=COM5
WORK=build-windows/e2e
rm -rf "$WORK"
mkdir -p "$WORK/root"
# Download is a service command: this workstation gets a test level.
printf 'PC7\n' >"$WORK/root/test_zedrik.txt"

# Left out of the comparison: the port's name, what measures the run, and the time of
# programming the unit keeps (shown twice, and inside the raw info block).
MASKED='port seconds bytes_per_second prog_time last_programmed info_block'
# Both programs write the download to the same name, so that "file" compares too.
FLASH="$WORK/flash.hex"

start_unit() {  # $1: where the terminal's link goes
  coproc UNIT { exec "$LINUX_BIN/zazedura-unit" --profile atmega128 --link "$1"; }
  read -r -t 10 unit_pty <&"${UNIT[0]}"
}
stop_unit() {
  local pid=$UNIT_PID
  eval "exec ${UNIT[1]}>&-"
  wait "$pid" || true
}

run_linux() {  # $1: output folder; the commands on a unit of its own
  local out=$1 link="$PWD/$WORK/linux-tty"
  mkdir -p "$out"
  start_unit "$link"
  local t0=$SECONDS
  "$LINUX_BIN/zazedura-cli" info -p "$link" --json >"$out/info.json" 2>>"$out/progress.txt"
  "$LINUX_BIN/zazedura-cli" upload -p "$link" "$FIRMWARE" --json >"$out/upload.json" 2>>"$out/progress.txt"
  ZAZEDURA_SYSTEM_ROOT="$PWD/$WORK/root" \
    "$LINUX_BIN/zazedura-cli" download -p "$link" "$FLASH" --json >"$out/download.json" 2>>"$out/progress.txt"
  mv "$FLASH" "$out/flash.hex"
  echo "wine-e2e: Linux zazedura-cli: $((SECONDS - t0)) s"
  stop_unit
}

run_windows() {
  local out=$1
  mkdir -p "$out"
  # The COM port is a link in the prefix's device folder; the unit makes it.
  start_unit "$WINEPREFIX/dosdevices/${COM,,}"
  local t0=$SECONDS
  wine "$WINDOWS_EXE" info -p "$COM" --json >"$out/info.json" 2>>"$out/progress.txt"
  wine "$WINDOWS_EXE" upload -p "$COM" "$FIRMWARE" --json >"$out/upload.json" 2>>"$out/progress.txt"
  ZAZEDURA_SYSTEM_ROOT="$(winepath -w "$PWD/$WORK/root")" \
    wine "$WINDOWS_EXE" download -p "$COM" "$FLASH" --json >"$out/download.json" 2>>"$out/progress.txt"
  mv "$FLASH" "$out/flash.hex"
  echo "wine-e2e: zazedura-cli.exe under Wine: $((SECONDS - t0)) s"
  stop_unit
}

# JSON with the masked fields removed at every depth, keys sorted.
normalized() {
  python3 - "$1" $MASKED <<'PY'
import json, sys
masked = set(sys.argv[2:])
def strip(v):
    if isinstance(v, dict):
        return {k: strip(x) for k, x in v.items() if k not in masked}
    if isinstance(v, list):
        return [strip(x) for x in v]
    return v
with open(sys.argv[1], encoding="utf-8") as f:
    print(json.dumps(strip(json.load(f)), indent=1, sort_keys=True))
PY
}

# Wine's server takes the unit's terminal as its controlling one and reports the hang-up
# when the unit ends: started here, quietly, it stays for the whole run.
wineserver -p10 >/dev/null 2>&1 || true

run_linux "$WORK/linux"
run_windows "$WORK/windows"

status=0
for step in info upload download; do
  if ! diff <(normalized "$WORK/linux/$step.json") <(normalized "$WORK/windows/$step.json"); then
    echo "wine-e2e: $step: the JSON differs beyond the masked fields ($MASKED)" >&2
    status=1
  fi
done
if ! cmp "$WORK/linux/flash.hex" "$WORK/windows/flash.hex"; then
  echo "wine-e2e: the downloaded flash differs" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "wine-e2e: info, upload and download agree (masked: $MASKED)"
exit "$status"
