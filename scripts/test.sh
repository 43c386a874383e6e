#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test:
#   1. the normal build: interop and stress tests;
#   2. a build with AddressSanitizer and UndefinedBehaviorSanitizer: unit tests;
#   3. the fuzz targets, each for a short run, side by side.
# Each test program is built and run once: the unit tests in the sanitizer
# build, which checks more of them; the normal build leaves them out
# (RVX_UNIT_TESTS=OFF) and builds the programs the other tests run.
# The sanitizer build is clang's and builds the fuzz targets too: its
# libraries serve both. The stages overlap where one does not need the
# other: the sanitizer build runs (at a lower priority) while the normal
# tests run, and the fuzz targets run beside the sanitizer unit tests. Each lane's output is
# printed as a whole when it ends, and each stage's time at the end.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
jobs="$(nproc)"
logs="$(mktemp -d)"

times=""
note_time() {  # name seconds
  times="$times$(printf '  %-28s %5d s' "$1" "$2")"$'\n'
}
run_start=$(date +%s)
report() {
  echo "stage times:"
  printf '%s' "$times"
  echo "  total                        $(( $(date +%s) - run_start )) s"
}
trap report EXIT

# timed NAME COMMAND...: runs one stage in the foreground.
timed() {
  local name="$1"; shift
  local start; start=$(date +%s)
  echo "== $name"
  local rc=0
  "$@" || rc=$?
  note_time "$name" $(( $(date +%s) - start ))
  return "$rc"
}

# lane NAME COMMAND...: runs one stage in the background, its output kept in
# a file; `finish NAME` waits for it, prints the output and its time.
declare -A lane_pid lane_start
lane() {
  local name="$1"; shift
  lane_start[$name]=$(date +%s)
  ( "$@" ) >"$logs/$name.log" 2>&1 &
  lane_pid[$name]=$!
}
finish() {
  local name="$1" rc=0
  wait "${lane_pid[$name]}" || rc=$?
  note_time "$name" $(( $(date +%s) - ${lane_start[$name]} ))
  echo "== $name"
  cat "$logs/$name.log"
  if [ "$rc" -ne 0 ]; then echo "== $name FAILED ($rc)"; fi
  return "$rc"
}

# CI's builds carry line tables only (-g1): a failure's backtrace and a
# sanitizer's report keep their files and lines, and the compiler spends a
# quarter to a third less time than on full debug information.
debug_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
             -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
             -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

normal_tests() {
  ctest --test-dir "$top/build" --output-on-failure --parallel "$jobs" -LE unit
}
# The sanitizer build is clang's: its precompiled test header carries the
# test framework's templates already instantiated, so a test file costs a
# fraction of what it costs g++, which instantiates them again in every file.
sanitizer_build() {
  CC=clang CXX=clang++ nice -n 15 bash scripts/build.sh "$top/build-asan" -DRVX_SANITIZE=ON \
    -DRVX_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug "${debug_flags[@]}"
}
sanitizer_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$top/build-asan" --output-on-failure --parallel "$jobs" -L unit
}
fuzz_targets() {
  # Each target runs 20 s; a machine of two cores or fewer gives each 10 s so
  # the whole run stays within the hour.
  local secs=20
  if [ "$jobs" -le 2 ]; then secs=10; fi
  RVX_FUZZ_BUILD="$top/build-asan" nice -n 10 bash scripts/fuzz.sh "${FUZZ_SECONDS:-$secs}"
}

timed bootstrap bash scripts/bootstrap.sh
timed build bash scripts/build.sh "$top/build" -DRVX_UNIT_TESTS=OFF "${debug_flags[@]}"

status=0
lane "sanitizer build" sanitizer_build
timed tests normal_tests || status=1
finish "sanitizer build" || status=1

lane "fuzz targets" fuzz_targets
timed "sanitizer unit tests" sanitizer_tests || status=1
finish "fuzz targets" || status=1

rm -rf "$logs"
if [ "$status" -ne 0 ]; then
  echo "== some tests FAILED"
  exit 1
fi
echo "== all tests passed"
