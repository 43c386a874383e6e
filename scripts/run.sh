#!/usr/bin/env bash
# Sets the machine up, builds everything and runs the system's main job: a
# source computer (a Windows XP SP2 fixture image) served read-only by
# rvxsource on loopback is converted by the wizard, driven offscreen through
# every page, in one run: cloned into one growing virtual disk file, then
# the copied system reconfigured. Then independent readers (qemu-img,
# sfdisk, ntfs-3g with rsync, hivexregedit, cabextract, fusefat and mtools
# for its logical FAT32 volume, python3's cryptography with tar) say what
# they found. Ends "the readers agree" and 0, or non-zero on any difference.
#
#   scripts/run.sh [OUTPUT_FOLDER]     (default build/run; needs root, FUSE)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/bootstrap.sh
bash scripts/build.sh "$top/build"
out="${1:-$top/build/run}"
mkdir -p "$out"
# The wizard creates its virtual disk exclusively: an earlier run's goes.
rm -f "$out"/srv1*.vmdk "$out/readers.txt"
status=0
# Only the conversion itself: the program's other cases (a source killed,
# stopped or starved, Cancel, refusals) belong to the test command.
RVX_E2E_KEEP="$out" QT_QPA_PLATFORM=offscreen \
  GTEST_FILTER='EndToEnd.CloneAndReconfigureIntoAGrowingVirtualDiskThenTheReadersAgree' \
  ctest --test-dir "$top/build" -R '^kivapp_endToEnd_interop_test$' --output-on-failure || status=$?
echo
echo "== What the readers found (${out}/readers.txt) =="
if [ -s "$out/readers.txt" ]; then
  cat "$out/readers.txt"
else
  echo "no report: the conversion did not reach the readers"
  [ "$status" -ne 0 ] || status=1
fi
echo "virtual disk: $(ls "$out"/srv1*.vmdk 2>/dev/null | tr '\n' ' ')"
if [ "$status" -eq 0 ]; then echo "run: the readers agree"; else echo "run: FAILED ($status)"; fi
exit "$status"
