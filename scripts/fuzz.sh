#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly, as many
# at a time as the machine has cores.
#   scripts/fuzz.sh [seconds per target [extra cmake arguments...]]
# RVX_FUZZ_BUILD names a build folder already configured with RVX_FUZZ=ON
# (the sanitizer build of the test run) to take the targets from; without
# it they are built in build-fuzz.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-20}"
shift || true
if [ -n "${RVX_FUZZ_BUILD:-}" ]; then
  dir="$RVX_FUZZ_BUILD"
  if ! grep -q '^RVX_FUZZ:BOOL=ON$' "$dir/CMakeCache.txt" 2>/dev/null; then
    echo "$dir is not a build folder configured with RVX_FUZZ=ON"
    exit 1
  fi
else
  dir="$top/build-fuzz"
  CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DRVX_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=Debug "$@" >/dev/null
fi
roots=()
for d in os lib apps platform install; do [ -d "$top/$d" ] && roots+=("$top/$d"); done
targets=$(find "${roots[@]}" -path '*/fuzz/*.cpp' | xargs -r -n1 basename | sed 's/\.cpp$//' | sort -u)
if [ -z "$targets" ]; then
  echo "no fuzz targets"
  exit 0
fi
cmake --build "$dir" --parallel "$(nproc)" --target $targets
# Targets that reach the configuration store or the registry keep their
# folders in a scratch folder of this run, not on the machine; each target
# has its own, so targets running side by side don't share a store.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
results="$scratch/results"
export top dir secs scratch results

run_one() {
  t="$1"
  bin=$(find "$dir" -type f -name "$t" -perm -u+x | head -n1)
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus" "$dir/artifacts/$t" "$scratch/$t"
  seeds=$(find "$top" -path "*/fuzz/seeds/$t" -type d | head -n1)
  if [ -z "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
    echo "-- $t: no seeds (every fuzz target needs fuzz/seeds/$t)"
    return 1
  fi
  log="$scratch/$t.log"
  # A fixed seed keeps a run on a fresh clone repeatable; a unit that runs
  # for minutes counts as a hang.
  if RVX_REGISTRY_DIR="$scratch/$t/registry" RVX_COMMON_APPDATA="$scratch/$t/common" \
     RVX_USER_APPDATA="$scratch/$t/user" \
     "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=120 -seed=1 \
      -print_final_stats=0 -artifact_prefix="$dir/artifacts/$t/" \
      "$corpus" "$seeds" >"$log" 2>&1; then
    echo "-- $t (${secs}s): $(tail -n 1 "$log")"
  else
    echo "-- $t FAILED:"
    tail -n 60 "$log"
    return 1
  fi
}
export -f run_one

# Every target runs; the failures are listed at the end.
failed=""
mkdir -p "$results"
printf '%s\n' $targets | xargs -P "$(nproc)" -I{} bash -c 'run_one "$1" > "$results/$1.out" 2>&1 || touch "$results/$1.failed"' _ {}
for t in $targets; do
  cat "$results/$t.out"
  if [ -e "$results/$t.failed" ]; then failed="$failed $t"; fi
done
if [ -n "$failed" ]; then
  echo "fuzz targets that failed:$failed (inputs under $dir/artifacts)"
  exit 1
fi
