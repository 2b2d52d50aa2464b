#!/usr/bin/env bash
# The main job: builds the uploader and the virtual unit, starts an ATmega128 unit on a
# pseudo-terminal, shows it, uploads the sample firmware from examples/ (the unit's
# information after the upload follows), and stops the unit.
# With arguments, runs zazedura-cli with them instead (e.g. scripts/run.sh ports).
# ZAZEDURA_BIN_DIR: use the programs of an existing build instead of building.
set -euo pipefail
cd "$(dirname "$0")/.."

BIN="${ZAZEDURA_BIN_DIR:-}"
if [ -z "$BIN" ]; then
  scripts/install-deps.sh
  if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
  fi
  cmake --build build -j"${JOBS:-2}" --target zazedura-cli zazedura-unit
  BIN=build/bin
fi

if [ $# -gt 0 ]; then
  exec "$BIN/zazedura-cli" "$@"
fi

FIRMWARE=examples/240601A_stenduo2.hex

# The unit serves until its standard input closes.
coproc UNIT { exec "$BIN/zazedura-unit" --profile atmega128; }
unit_pid=$UNIT_PID
unit_in=${UNIT[1]}
stop_unit() {
  exec {unit_in}>&-
  wait "$unit_pid" || true
}
trap stop_unit EXIT
read -r -t 10 port <&"${UNIT[0]}"
echo "== virtual unit atmega128 (hardware key 261) on $port"

echo "== zazedura-cli info -p $port"
"$BIN/zazedura-cli" info -p "$port"

echo
echo "== zazedura-cli upload -p $port $FIRMWARE"
"$BIN/zazedura-cli" upload -p "$port" "$FIRMWARE"
