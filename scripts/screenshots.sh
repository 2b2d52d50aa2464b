#!/usr/bin/env bash
# Takes the window's screenshots under Xvfb into build/screenshots/ (BUILD_DIR to use
# another build). Copy them to docs/screenshots/ for a release:
#   scripts/screenshots.sh && cp build/screenshots/*.png docs/screenshots/
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build}"
OUT="$BUILD_DIR/screenshots"
TOOL="$BUILD_DIR/bin/zazedura-screenshot"
SCENARIOS=(compact connected upload updater fuse)

if [ ! -x "$TOOL" ]; then
  echo "screenshots: $TOOL is missing (build it with Qt 6 installed)" >&2
  exit 1
fi
mkdir -p "$OUT"
for scenario in "${SCENARIOS[@]}"; do
  QT_QPA_PLATFORM=xcb xvfb-run --auto-servernum --server-args="-screen 0 1600x1000x24" \
    "$TOOL" --screenshot "$OUT/$scenario.png" --scenario "$scenario"
  echo "screenshots: $OUT/$scenario.png"
done
