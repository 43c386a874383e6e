#!/usr/bin/env bash
# Sets the machine up, builds everything and runs the system's main job.
# Until the conversion wizard exists this is a short demonstration of what
# the built pieces do.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/bootstrap.sh
bash scripts/build.sh "$top/build"
demo="$top/build/apps/demo/rvxdemo"
if [ -x "$demo" ]; then
  "$demo" "$@"
else
  echo "built; no demonstration program yet"
fi
