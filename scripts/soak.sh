#!/usr/bin/env bash
# Upload soak: many uploads to virtual units over a line with seeded byte errors (corrupted
# and lost, both ways, each upload at a rate between 1e-4 and 1e-3), units that lose power
# midway and units found silent in their bootloader as a restarted uploader finds them.
#
#   scripts/soak.sh [short|full|COUNT] [SEED]
#
# short: about 200 uploads (CI); full: 10,000. The uploads are split over SHARDS
# processes (default 4; they mostly wait on the job engine's pauses, not on a core).
# Prints the success rate, the units left bootable with a wrong image and the false
# successes; exits non-zero only when one of the last two is not 0.
# ZAZEDURA_BIN_DIR: programs of an existing build (default build/bin, built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-short}" in
  short) COUNT=200 ;;
  full) COUNT=10000 ;;
  *[!0-9]* | "") echo "usage: $0 [short|full|COUNT] [SEED]" >&2; exit 2 ;;
  *) COUNT=$1 ;;
esac
SEED="${2:-1}"
SHARDS="${SHARDS:-4}"
RATE_MIN=1e-4
RATE_MAX=1e-3
CYCLE_ONE_IN=5
SILENT_ONE_IN=5

BIN="${ZAZEDURA_BIN_DIR:-build/bin}"
if [ ! -x "$BIN/soak_upload" ]; then
  [ -f build/CMakeCache.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
  cmake --build build -j"${JOBS:-2}" --target soak_upload
  BIN=build/bin
fi

LOGS="$(mktemp -d /tmp/zazedura-soak.XXXXXX)"
trap 'rm -rf "$LOGS"' EXIT

echo "soak: $COUNT uploads in $SHARDS shards, seed $SEED, byte errors $RATE_MIN..$RATE_MAX," \
  "power cycle in 1 of $CYCLE_ONE_IN, found silent in 1 of $SILENT_ONE_IN"
pids=()
for ((shard = 0; shard < SHARDS; shard++)); do
  count=$(((COUNT + SHARDS - 1 - shard) / SHARDS))
  [ "$count" -gt 0 ] || continue
  "$BIN/soak_upload" --count "$count" --seed $((SEED * 1000 + shard)) --rate $RATE_MIN \
    --rate-max $RATE_MAX --cycle-one-in $CYCLE_ONE_IN --restart-one-in $SILENT_ONE_IN \
    >"$LOGS/$shard.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

# Each shard ends with: success rate P % (S of U uploads); wrong-bootable units W; false
# successes F. A shard that never printed it crashed or hung: that fails the soak too.
status=0
succeeded=0 uploads=0 wrong=0 false_successes=0
for log in "$LOGS"/*.log; do
  line=$(grep '^success rate' "$log" || true)
  if [ -z "$line" ]; then
    echo "shard $(basename "$log" .log) ended without its figures:"
    tail -20 "$log"
    status=1
    continue
  fi
  # The soak names each unsafe upload and each set-up failure on its own line.
  grep -E '^#|first difference' "$log" || true
  read -r s u w f < <(sed -E 's/.*\(([0-9]+) of ([0-9]+) uploads\); wrong-bootable units ([0-9]+); false successes ([0-9]+)/\1 \2 \3 \4/' <<<"$line")
  succeeded=$((succeeded + s)) uploads=$((uploads + u))
  wrong=$((wrong + w)) false_successes=$((false_successes + f))
done

awk -v s=$succeeded -v u=$uploads 'BEGIN {
  printf("success rate %.2f %% (%d of %d uploads)\n", (u > 0 ? 100 * s / u : 0), s, u) }'
echo "wrong-bootable units: $wrong"
echo "false successes: $false_successes"
if [ "$wrong" -ne 0 ] || [ "$false_successes" -ne 0 ]; then status=1; fi
exit $status
