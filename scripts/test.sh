#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a normal build, its Debian package
# and a short upload soak, the window's screenshots under Xvfb, one build under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer,
# the Windows build under Wine, and each fuzzer for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS="${JOBS:-2}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
WERROR="-DZAZEDURA_WERROR=ON"

step() { printf '\n=== %s ===\n' "$*"; }

step "dependencies"
scripts/install-deps.sh

step "release build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $WERROR
cmake --build build -j"$JOBS"
QT_QPA_PLATFORM=offscreen ctest --test-dir build --output-on-failure -j"$JOBS"

step "Debian package (installed into a scratch root)"
scripts/package-check.sh build

step "upload soak, short form"
ZAZEDURA_BIN_DIR=build/bin scripts/soak.sh short

step "window screenshots (Xvfb)"
scripts/screenshots.sh

step "address + undefined behaviour sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo $WERROR \
  -DZAZEDURA_SANITIZE=address,undefined -DZAZEDURA_BENCHMARKS=OFF
cmake --build build-asan -j"$JOBS"
# The window's tests (label gui) run in the release build only: Qt and fontconfig are not
# instrumented, and the caches they keep until exit are not ours to free.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$JOBS" -LE gui

step "thread sanitizer (threaded tests)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo $WERROR \
  -DZAZEDURA_SANITIZE=thread -DZAZEDURA_BENCHMARKS=OFF
cmake --build build-tsan -j"$JOBS"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j"$JOBS" -L threaded

step "Windows build, its tests and the command line end to end under Wine"
JOBS="$JOBS" scripts/test-windows.sh

step "fuzzing, ${FUZZ_SECONDS}s per target"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZAZEDURA_FUZZ=ON -DZAZEDURA_TESTS=OFF -DZAZEDURA_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
cmake --build build-fuzz -j"$JOBS"
for fuzzer in build-fuzz/bin/fuzz_*; do
  corpus="build-fuzz/corpus/$(basename "$fuzzer")"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/$(basename "$fuzzer")"
  [ -d "$seeds" ] || seeds=""
  "$fuzzer" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -print_final_stats=1 "$corpus" $seeds
done

step "all tests passed"
