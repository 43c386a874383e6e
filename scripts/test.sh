#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test:
#   1. the normal build: unit, interop and stress tests;
#   2. a build with AddressSanitizer and UndefinedBehaviorSanitizer: unit tests;
#   3. the fuzz targets (clang), each for a short run.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

bash scripts/bootstrap.sh
jobs="$(nproc)"

echo "== build"
bash scripts/build.sh "$top/build"
echo "== tests"
ctest --test-dir "$top/build" --output-on-failure --parallel "$jobs"

echo "== sanitizer build"
bash scripts/build.sh "$top/build-asan" -DRVX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== sanitizer unit tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$top/build-asan" --output-on-failure --parallel "$jobs" -L unit

echo "== fuzz targets"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

echo "== all tests passed"
