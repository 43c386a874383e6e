#!/bin/bash
# By hand, on a machine with an optical drive and a data disc in it (CI has
# none): reads the disc through the emulated CD-ROM, once over the host
# drive's own commands and once by pass-through, and compares both copies
# with what sg_dd reads from the drive directly.
#   scripts/cdrom_realdrive.sh [/dev/sr0 [/dev/sgN]]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$top/build}"
sr="${1:-/dev/sr0}"
sg="${2:-}"
if [ -z "$sg" ]; then
  # The sg node of the same SCSI device.
  sg="/dev/$(ls "/sys/block/$(basename "$sr")/device/scsi_generic" 2>/dev/null | head -n1)"
fi
lib="$build/apps/rvxScsiLib/librvxScsiLib.so"
shim="$build/apps/rvxScsiLib/librvxSgShim.so"
for f in "$lib" "$shim"; do [ -f "$f" ] || { echo "build first: $f is missing" >&2; exit 2; }; done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
blocks="$(sg_readcap "$sg" | sed -n 's/.*Last LBA=\([0-9]*\).*/\1/p')"
count=$((blocks + 1))
echo "disc: $count blocks of 2048 bytes"
sg_dd if="$sg" of="$work/direct.iso" bs=2048 count="$count"
status=0
for name in "$sr" "$sg"; do
  node="$work/sgrvx0"
  RVX_SGSHIM_LIB="$lib" RVX_SGSHIM_DEVICES="$node=$name|1|0" LD_PRELOAD="$shim" \
    sg_dd if="$node" of="$work/emulated.iso" bs=2048 count="$count"
  if cmp "$work/direct.iso" "$work/emulated.iso"; then
    echo "OK: $name read through the emulated CD-ROM equals the drive's own data"
  else
    echo "DIFFERENT: $name" >&2
    status=1
  fi
done
exit $status
