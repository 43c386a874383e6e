#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test:
#   1. the normal build: unit, interop and stress tests;
#   2. a build with AddressSanitizer and UndefinedBehaviorSanitizer: unit tests;
#   3. the fuzz targets (clang), each for a short run, side by side.
# Each stage's time is printed at the end.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
jobs="$(nproc)"

times=""
stage_start=0
stage() {
  now=$(date +%s)
  if [ -n "${stage_name:-}" ]; then
    times="$times$(printf '  %-24s %5d s' "$stage_name" $((now - stage_start)))"$'\n'
  fi
  stage_name="$1"
  stage_start=$now
  [ -n "$1" ] && echo "== $1"
  return 0
}
run_start=$(date +%s)
report() {
  stage ""
  echo "stage times:"
  printf '%s' "$times"
  echo "  total                    $(( $(date +%s) - run_start )) s"
}
trap report EXIT

stage bootstrap
bash scripts/bootstrap.sh
stage build
bash scripts/build.sh "$top/build"
stage tests
ctest --test-dir "$top/build" --output-on-failure --parallel "$jobs"
stage "sanitizer build"
bash scripts/build.sh "$top/build-asan" -DRVX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
stage "sanitizer unit tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$top/build-asan" --output-on-failure --parallel "$jobs" -L unit
stage "fuzz targets"
# Each target runs 20 s; a machine of two cores or fewer gives each 10 s so
# the whole run stays within the hour.
fuzz_default=20
if [ "$jobs" -le 2 ]; then fuzz_default=10; fi
bash scripts/fuzz.sh "${FUZZ_SECONDS:-$fuzz_default}"
stage ""
echo "== all tests passed"
