#!/usr/bin/env bash
# The main job: build and run the uploader against the built-in virtual unit.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"${JOBS:-2}"
exec build/bin/zazedura "$@"
