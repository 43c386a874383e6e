#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly.
#   scripts/fuzz.sh [seconds per target]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-20}"
dir="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DRVX_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
targets=$(find "$top/lib" "$top/apps" "$top/platform" "$top/install" -path '*/fuzz/*.cpp' 2>/dev/null | xargs -r -n1 basename | sed 's/\.cpp$//' | sort -u)
if [ -z "$targets" ]; then
  echo "no fuzz targets"
  exit 0
fi
cmake --build "$dir" --parallel "$(nproc)" --target $targets
# Targets that reach the configuration store or the registry keep their
# folders in a scratch folder of this run, not on the machine.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export RVX_REGISTRY_DIR="$scratch/registry" RVX_COMMON_APPDATA="$scratch/common" \
  RVX_USER_APPDATA="$scratch/user"
# A fixed seed keeps a run on a fresh clone repeatable; a unit that runs
# for minutes counts as a hang. Every target runs; the failures are listed
# with the end of their output at the end.
failed=""
for t in $targets; do
  bin=$(find "$dir" -type f -name "$t" -perm -u+x | head -n1)
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus" "$dir/artifacts/$t"
  seeds=$(find "$top" -path "*/fuzz/seeds/$t" -type d | head -n1)
  echo "-- $t (${secs}s)"
  log="$scratch/$t.log"
  if "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=120 -seed=1 \
      -print_final_stats=0 -artifact_prefix="$dir/artifacts/$t/" \
      "$corpus" ${seeds:+"$seeds"} >"$log" 2>&1; then
    tail -n 1 "$log"
  else
    tail -n 60 "$log"
    failed="$failed $t"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz targets that failed:$failed (inputs under $dir/artifacts)"
  exit 1
fi
