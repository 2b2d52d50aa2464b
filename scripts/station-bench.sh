#!/usr/bin/env bash
# Times `zazedura-cli station` with one paced unit and with four at once (AVR, high-speed
# bootloader, 115200), process start to exit, and measures what a waiting port costs: the
# station's CPU time over a stretch with four ports whose units are switched off.
#
#   scripts/station-bench.sh [FILL] [IDLE_SECONDS]
#
# FILL: share of the application pages the generated firmware uses (default 0.5).
# ZAZEDURA_BIN_DIR: programs of an existing build (default build/bin, built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

FILL="${1:-0.5}"
IDLE_SECONDS="${2:-10}"
BIN="${ZAZEDURA_BIN_DIR:-build/bin}"
if [ ! -x "$BIN/zazedura-cli" ] || [ ! -x "$BIN/zazedura-unit" ]; then
  [ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
  cmake --build build -j"${JOBS:-2}" --target zazedura-cli zazedura-unit
  BIN=build/bin
fi
PAGE_MS=5
HIGH_SPEED_BOOT=0x0A

WORK="$(mktemp -d /tmp/zazedura-station.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/root"
FW="$WORK/240601A_stenduo2.hex"
python3 scripts/make-firmware.py "$FW" 0 0x1F700 256 "$FILL" 7

# start_units N: N paced units on ports $WORK/u1..uN, each fed by a FIFO that keeps it on.
start_units() {
  for i in $(seq 1 "$1"); do
    mkfifo "$WORK/in$i"
    "$BIN/zazedura-unit" --profile atmega128 --boot-version $HIGH_SPEED_BOOT --pace \
      --page-write-ms $PAGE_MS --link "$WORK/u$i" <"$WORK/in$i" >/dev/null 2>&1 &
    pids+=($!)
    exec {fd}>"$WORK/in$i"
    eval "keep$i=$fd"
  done
  for i in $(seq 1 "$1"); do
    for _ in $(seq 100); do [ -e "$WORK/u$i" ] && break; sleep 0.05; done
  done
}
stop_units() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
  rm -f "$WORK"/in* "$WORK"/u*
}

# station_time N: seconds for the station to program N units on N ports and exit.
station_time() {
  local n=$1 ports=() start end
  for i in $(seq 1 "$n"); do ports+=(-p "$WORK/u$i"); done
  start=$(date +%s%N)
  ZAZEDURA_SYSTEM_ROOT="$WORK/root" "$BIN/zazedura-cli" station "$FW" "${ports[@]}" \
    --count "$n" --record "$WORK/record$n.jsonl" >"$WORK/out$n" 2>&1 ||
    { echo "station with $n units failed:"; cat "$WORK/out$n"; exit 1; }
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

start_units 1
one=$(station_time 1)
stop_units
start_units 4
four=$(station_time 4)
stop_units
grep -c '"result":"ok"' "$WORK/record4.jsonl" | grep -qx 4 || { echo "not all four ok"; exit 1; }

# Four ports with a terminal behind each and no unit answering: a station waiting.
python3 - "$WORK" 4 <<'PY' &
import os, pty, sys, time
work, n = sys.argv[1], int(sys.argv[2])
keep = []
for i in range(1, n + 1):
    master, slave = pty.openpty()
    os.symlink(os.ttyname(slave), f"{work}/idle{i}")
    keep += [master, slave]
time.sleep(3600)
PY
pids+=($!)
for i in 1 2 3 4; do for _ in $(seq 100); do [ -e "$WORK/idle$i" ] && break; sleep 0.05; done; done
"$BIN/zazedura-cli" station "$FW" -p "$WORK/idle1" -p "$WORK/idle2" -p "$WORK/idle3" \
  -p "$WORK/idle4" >/dev/null 2>&1 &
station=$!
pids+=($station)
sleep 2  # past the start
ticks() { awk '{ print $14 + $15 }' "/proc/$station/stat"; }
t0=$(ticks)
sleep "$IDLE_SECONDS"
t1=$(ticks)
hz=$(getconf CLK_TCK)

awk -v one="$one" -v four="$four" -v t="$((t1 - t0))" -v hz="$hz" -v s="$IDLE_SECONDS" 'BEGIN {
  printf "one unit:   %7.3f s\nfour units: %7.3f s  (%.3f x one unit; goal <= 1.15)\n", one, four, four / one
  printf "idle:       %.3f %% of a core per waiting port (%d ticks over %d s, 4 ports; goal <= 0.5 %%)\n", \
    t / hz / s * 100 / 4, t, s
}'
