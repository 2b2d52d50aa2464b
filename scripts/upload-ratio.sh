#!/usr/bin/env bash
# Times whole `zazedura-cli upload` runs, process start to exit, against the paced virtual
# unit, and sets each against the time its exchanges cannot undercut: every byte both ways
# at 10 bits, the page programs, and the waits the protocol itself prescribes. The byte and
# page counts come from the unit (its --stats file), so retries and extra frames count as
# time the host chose to spend, not as ideal time.
#
#   scripts/upload-ratio.sh [FILL]
#
# FILL: share of the application area's pages the generated firmware uses (default 1).
# At 57600 the unit has a basic bootloader, whose upload is verified by reading every page
# back; at 115200 a high-speed one, which checks its own writes (nothing is read back, so
# the non-verify marker only skips an empty step there).
# ZAZEDURA_BIN_DIR: programs of an existing build (default build/bin, built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

FILL="${1:-1}"
BIN="${ZAZEDURA_BIN_DIR:-build/bin}"
if [ ! -x "$BIN/zazedura-cli" ] || [ ! -x "$BIN/zazedura-unit" ]; then
  [ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
  cmake --build build -j"${JOBS:-2}" --target zazedura-cli zazedura-unit
  BIN=build/bin
fi

# The waits the protocol prescribes, in seconds, and what on the wire shows each happened.
PROBE_WAIT=0.100     # a head read's double-acknowledge probe reads on for a second byte
FAREWELL_PAUSE=0.030 # the pause after the farewell RESET
LOCK_PAUSE=0.006     # between programming the lock bits and reading them back
CONNECT_PAUSE=0.005  # after the unit is connected, once per command
# The unit's timers wake late by tens of microseconds; it spins this last stretch instead.
SPIN_US="${SPIN_US:-200}"
# Page program times the unit is given, as a real processor of the family takes them.
PAGE_MS_AVR=5
PAGE_MS_SAMC=4

WORK="$(mktemp -d /tmp/zazedura-ratio.XXXXXX)"
unit_pid=""
cleanup() {
  [ -n "$unit_pid" ] && kill "$unit_pid" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/root" "$WORK/root-nonverify"
touch "$WORK/root-nonverify/Test_Zedrik_vrk.txt"

# firmware PATH FIRST END PAGE FILL SEED: random bytes on FILL of the pages of [FIRST, END).
firmware() { python3 scripts/make-firmware.py "$@"; }

# stat_of FILE NAME: one value of the unit's stats file.
stat_of() { sed -n "s/^$2=//p" "$1"; }

printf '%-26s %7s %7s %7s %6s %7s %7s | %6s %6s %7s | %6s %5s %6s | %7s %7s %6s %7s\n' case \
  "cmd s" "wire s" "pages s" waits ideal ratio "pre ms" "post ms" "inside" "host ms" frames \
  "med us" "to unit" "to host" baud "late ms"
# label profile boot-version baud-expected firmware-name first end page-ms
run_case() {
  local label=$1 profile=$2 boot=$3 name=$4 first=$5 end=$6 page=$7 pagems=$8 verify=$9
  local fw="$WORK/$name" stats="$WORK/${label//\//_}.stats" root="$WORK/root"
  [ "$verify" = no ] && root="$WORK/root-nonverify"
  firmware "$fw" "$first" "$end" "$page" "$FILL" 7
  coproc UNIT { exec "$BIN/zazedura-unit" --profile "$profile" --boot-version "$boot" \
    --pace --spin-us "$SPIN_US" --page-write-ms "$pagems" --stats "$stats"; }
  unit_pid=$UNIT_PID
  local unit_in=${UNIT[1]} port
  read -r -t 10 port <&"${UNIT[0]}"
  local start end_ns start_s end_s rc=0
  start=$(date +%s%N)
  ZAZEDURA_SYSTEM_ROOT="$root" ZAZEDURA_TESTBL="$WORK/no-testbl" \
    "$BIN/zazedura-cli" upload -p "$port" "$fw" --yes --quiet --trace "$WORK/trace" \
    >"$WORK/out" 2>&1 || rc=$?
  end_ns=$(date +%s%N)
  start_s="${start:0:-9}.${start: -9}"
  end_s="${end_ns:0:-9}.${end_ns: -9}"
  exec {unit_in}>&-
  wait "$unit_pid" || true
  unit_pid=""
  if [ "$rc" -ne 0 ]; then
    echo "$label: upload failed (exit $rc):"
    cat "$WORK/out"
    return 1
  fi
  # The host's own time: from each answer's last byte to the next command it sends.
  local host_ms
  host_ms=$(awk -F'\t' '$2 == "<" { last = $1 } $2 == ">" && last != "" { sum += $1 - last; last = "" }
    END { printf "%.1f", sum }' "$WORK/trace")
  awk -v cmd_ns=$((end_ns - start)) -v label="$label" -v host="$host_ms" \
    -v frames="$(stat_of "$stats" frames)" \
    -v wire="$(stat_of "$stats" wire_s)" -v pages="$(stat_of "$stats" page_programs)" \
    -v pagems="$(stat_of "$stats" page_write_ms)" -v probes="$(stat_of "$stats" double_ack_probes)" \
    -v resets="$(stat_of "$stats" resets)" -v locks="$(stat_of "$stats" lock_writes)" \
    -v unitb="$(stat_of "$stats" bytes_to_unit)" -v hostb="$(stat_of "$stats" bytes_to_host)" \
    -v late="$(stat_of "$stats" late_total_s)" -v t0="$start_s" -v t3="$end_s" \
    -v t1="$(stat_of "$stats" first_in_epoch_s)" -v t2="$(stat_of "$stats" last_out_epoch_s)" \
    -v pw=$PROBE_WAIT -v fp=$FAREWELL_PAUSE -v lp=$LOCK_PAUSE -v cp=$CONNECT_PAUSE 'BEGIN {
      cmd = cmd_ns / 1e9; flash = pages * pagems / 1000
      waits = probes * pw + resets * fp + locks * lp + cp
      ideal = wire + flash + waits
      baud = wire > 0 ? (unitb + hostb) * 10 / wire : 0
      inside = (t2 - t1) / (ideal - resets * fp)
      medium = frames > 0 ? ((t2 - t1) - (ideal - resets * fp) - host / 1000) / frames * 1e6 : 0
      printf "%-26s %7.3f %7.3f %7.3f %6.3f %7.3f %7.4f | %6.1f %6.1f %7.4f | %6.1f %5d %6.0f | %7d %7d %6.0f %7.1f\n", \
        label, cmd, wire, flash, waits, ideal, cmd / ideal, (t1 - t0) * 1000, (t3 - t2) * 1000, \
        inside, host, frames, medium, unitb, hostb, baud, late * 1000
    }' | tee -a "$WORK/table"
}

for verify in yes no; do
  run_case "avr/57600/verify-$verify" atmega128 1 240601A_stenduo2.hex 0 0x1F700 256 \
    $PAGE_MS_AVR $verify
  run_case "avr/115200/verify-$verify" atmega128 0x0A 240601A_stenduo2.hex 0 0x1F700 256 \
    $PAGE_MS_AVR $verify
  run_case "samc21/57600/verify-$verify" atsamc21g18 1 240601A_pravmod.hex 0xC000 0x40000 256 \
    $PAGE_MS_SAMC $verify
  run_case "samc21/115200/verify-$verify" atsamc21g18 0x3A 240601A_pravmod.hex 0xC000 0x40000 \
    256 $PAGE_MS_SAMC $verify
done

cat <<EOF

cmd s   = zazedura-cli upload from process start to exit
wire s  = every byte both ways at 10 bits, at the speed it went at (counted by the unit)
pages s = page programs x the unit's page program time
waits   = double-ack probes x ${PROBE_WAIT}s + farewell RESETs x ${FAREWELL_PAUSE}s
          + lock writes x ${LOCK_PAUSE}s + ${CONNECT_PAUSE}s after connecting
ratio   = cmd s / (wire s + pages s + waits); baud = bytes x 10 / wire s
pre ms  = process start to the unit's first byte in; post ms = its last byte out to exit
inside  = first byte in to last byte out / (ideal without the farewell pause)
host ms = the host's own time from each answer to its next command, summed (its trace)
med us  = what each exchange took beyond its wire time, page programs, waits and the host's
          own time: the pseudo-terminal passing bytes both ways and the unit waking up
late ms = the unit's answers released past their due time, summed
EOF
