#!/usr/bin/env bash
# The cloning road against its peers, side by side in one run, on one source
# image: an MBR disk whose NTFS volume holds many small files in nested
# folders and four large files (2 GiB by default: 40,000 files of 1-16 KB and
# four 200 MB files; a smaller size scales both).
#
#   bench/clone_road.sh [SIZE_MB]        (as root; needs FUSE, ntfs-3g,
#                                         qemu-img, qemu-nbd, sfdisk, python3)
#
# Rows, each beside its peer:
#   whole clone   the wizard's cloning road driven offscreen (the end-to-end
#                 test binary's bench case) from rvxsource on loopback into a
#                 growing virtual disk, against qemu-img convert to a VMDK
#                 reading qemu-nbd -r of the same image
#   target write  cp -a of the tree onto ntfs-3g over rvxdiskfs over a new
#                 sparse VMDK, against the same onto ntfs-3g over a loop
#                 device of a raw file (both timed to the end of the unmount,
#                 when the data is on disk)
#   source read   the disk read through rvxsource and rvxdiskfs by dd, and
#                 the tree by tar over ntfs-3g on its partition file, against
#                 qemu-img convert from qemu-nbd -r, and tar over ntfs-3g on a
#                 loop device
#   file road     the whole clone against the sum of the two loop rows: a
#                 file-level road with none of our layers in it
# It prints seconds and each row's ratio (peer time / our time: 1.0 is as
# fast as the peer, 0.5 half as fast).
#
# RVX_BUILD names the build folder (default: build beside this script);
# RVX_BENCH_WORK a folder for the images (default: under /var/tmp); with
# RVX_BENCH_NO_WIZARD=1 the whole-clone row is left out. The ntfs-3g options
# of the target rows are those kivformat mounts a new volume with
# (RVX_BENCH_NTFS_OPTIONS overrides, "rw" for ntfs-3g's defaults). Both
# sides read the image from the page cache, so the rows compare the layers,
# not the disk.
set -euo pipefail
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${RVX_BUILD:-$top/build}"

# The generated tree: TREE, SIZE_MB.
make_tree() {
  local tree="$1" size_mb="$2"
  python3 - "$tree" "$size_mb" <<'EOF'
import os, random, sys
tree, size_mb = sys.argv[1], int(sys.argv[2])
files = max(100, 40000 * size_mb // 2048)
big = max(1, 200 * size_mb // 2048) << 20
rnd = random.Random(26)
block = os.urandom(1 << 20)
for i in range(files):
    # Nested folders: 20 top folders, 10 below each, files spread over them.
    d = os.path.join(tree, "small", "d%02d" % (i % 20), "e%02d" % (i // 20 % 10))
    os.makedirs(d, exist_ok=True)
    n = rnd.randint(1024, 16384)
    at = rnd.randrange(0, len(block) - n)
    with open(os.path.join(d, "f%05d.dat" % i), "wb") as f:
        f.write(block[at:at + n])
os.makedirs(os.path.join(tree, "big"), exist_ok=True)
for k in range(4):
    with open(os.path.join(tree, "big", "large%d.bin" % k), "wb") as f:
        left = big
        while left > 0:
            n = min(left, len(block))
            f.write(os.urandom(16) + block[16:n])
            left -= n
EOF
}

# The process serving a FUSE folder: the one whose arguments name it.
daemon_of() {
  local found
  found="$(grep -lxzF -- "$1" /proc/[0-9]*/cmdline 2>/dev/null | head -1)"
  found="${found#/proc/}"
  echo "${found%/cmdline}"
}

# Unmounts a FUSE folder and waits for its daemon (PID, found before the
# clock started) to end: then its data is written.
unmount_wait() {
  local folder="$1" pid="${2:-}"
  [[ -n "$pid" ]] || pid="$(daemon_of "$folder")"
  umount "$folder"
  if [[ -n "$pid" ]]; then
    while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
  fi
}

now() { date +%s.%N; }
since() { python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(now)"; }

# The first partition's start in sectors.
part_start() { sfdisk --json "$1" | python3 -c "import json,sys; print(json.load(sys.stdin)['partitiontable']['partitions'][0]['start'])"; }

# --fill IMAGE: the end-to-end bench case calls this on its fixture image:
# the disk grown to RVX_BENCH_MB, its first (NTFS) partition and volume with
# it, and RVX_BENCH_TREE copied into the volume.
fill_image() {
  local image="$1" mb="${RVX_BENCH_MB:?}" tree="${RVX_BENCH_TREE:?}"
  local mnt loop start
  truncate -s "${mb}M" "$image"
  start="$(part_start "$image")"
  # To the disk's last whole cylinder (255 heads, 63 sectors), as the
  # wizard lays out a target.
  local sectors=$(( mb * 2048 / 16065 * 16065 - start ))
  echo "$start,$sectors" | sfdisk -q -N 1 --no-reread "$image" >/dev/null
  loop="$(losetup --find --show --offset $((start * 512)) --sizelimit $((sectors * 512)) "$image")"
  echo y | ntfsresize -f "$loop" >/dev/null
  mnt="$(mktemp -d)"
  ntfs-3g "$loop" "$mnt"
  mkdir -p "$mnt/bench"
  cp -a "$tree/." "$mnt/bench/"
  unmount_wait "$mnt"
  rmdir "$mnt"
  losetup -d "$loop"
}

if [[ "${1:-}" == "--fill" ]]; then
  fill_image "$2"
  exit 0
fi

size_mb="${1:-2048}"
[[ $(id -u) == 0 ]] || { echo "clone_road.sh: needs root (FUSE mounts, loop devices)" >&2; exit 1; }
for tool in qemu-img qemu-nbd sfdisk mkntfs ntfs-3g ntfsresize python3 losetup; do
  command -v "$tool" >/dev/null || { echo "clone_road.sh: missing $tool" >&2; exit 1; }
done
for prog in rvxdiskfs rvxsource; do
  [[ -x "$build/apps/$prog/$prog" ]] || { echo "clone_road.sh: build $prog first ($build)" >&2; exit 1; }
done
diskfs="$build/apps/rvxdiskfs/rvxdiskfs"
rvxsource="$build/apps/rvxsource/rvxsource"
e2e="$build/apps/kivapp/kivapp_endToEnd_interop_test"
ntfs_opts="${RVX_BENCH_NTFS_OPTIONS:-rw,no_def_opts,silent,nonempty,big_writes}"

work="$(mktemp -d "${RVX_BENCH_WORK:-/var/tmp}/clone_road.XXXXXX")"
pids=()
cleanup() {
  set +e
  for m in $(grep -o " $work[^ ]*" /proc/self/mounts | sort -r); do umount -l "$m"; done
  for l in $(losetup -j "$work/source.img" -O NAME -n 2>/dev/null) $(losetup -j "$work/peer.raw" -O NAME -n 2>/dev/null); do
    losetup -d "$l"
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"; }
wait_for() { for _ in $(seq 200); do [[ -e "$1" ]] && return 0; sleep 0.05; done; echo "clone_road.sh: $1 did not appear" >&2; return 1; }

declare -A t
echo "clone_road: ${size_mb} MiB source, work folder $work, target ntfs-3g options: $ntfs_opts"
make_tree "$work/tree" "$size_mb"
echo "tree: $(find "$work/tree" -type f | wc -l) files, $(du -sm "$work/tree" | cut -f1) MB"
image="$work/source.img"

# Whole clone through the wizard (which also builds the source image).
if [[ "${RVX_BENCH_NO_WIZARD:-0}" != 1 && -x "$e2e" ]]; then
  mkdir -p "$work/e2e"
  if RVX_BENCH_OUT="$work/e2e" RVX_BENCH_FILL="$self" RVX_BENCH_MB="$size_mb" RVX_BENCH_TREE="$work/tree" \
      RVX_TEST_SRCDIR="$top" RVX_TEST_BINDIR="$build" QT_QPA_PLATFORM=offscreen \
      "$e2e" --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_CloneRoadBench*' >"$work/e2e.log" 2>&1; then
    t[clone]="$(cat "$work/e2e/clone_seconds")"
  else
    echo "clone_road.sh: the wizard's road failed; see below" >&2
    tail -40 "$work/e2e.log" >&2
  fi
  [[ -f "$work/e2e/source.img" ]] && mv "$work/e2e/source.img" "$image"
  rm -rf "$work/e2e"
fi
if [[ ! -f "$image" ]]; then
  # A plain source image: one NTFS partition of a small disk, grown and filled.
  truncate -s 64M "$image"
  echo "start=63, type=7, bootable" | sfdisk -q "$image" >/dev/null
  loop="$(losetup --find --show --offset $((63 * 512)) "$image")"
  mkntfs -q -Q -F -p 63 -H 255 -S 63 "$loop" 2>/dev/null
  losetup -d "$loop"
  RVX_BENCH_MB="$size_mb" RVX_BENCH_TREE="$work/tree" fill_image "$image"
fi
start="$(part_start "$image")"
sync

# qemu-img convert over qemu-nbd -r: the whole clone's peer and the disk
# read's.
port="$(free_port)"
qemu-nbd -r -f raw -b 127.0.0.1 -p "$port" --persistent "$image" &
pids+=($!)
sleep 0.5
s="$(now)"
qemu-img convert -f raw -O vmdk "nbd://127.0.0.1:$port" "$work/peer.vmdk"
t[qemu_vmdk]="$(since "$s")"
rm -f "$work/peer.vmdk"
s="$(now)"
qemu-img convert -f raw -O raw "nbd://127.0.0.1:$port" "$work/peer_read.raw"
t[qemu_read]="$(since "$s")"
rm -f "$work/peer_read.raw"

# Source read through rvxsource and rvxdiskfs.
sport="$(free_port)"
"$rvxsource" --listen 127.0.0.1 --port "$sport" --allow 127.0.0.1 "$image" >"$work/rvxsource.log" 2>&1 &
pids+=($!)
sleep 0.5
mkdir -p "$work/src.fs" "$work/src.mnt" "$work/peer.mnt"
"$diskfs" --read-only "$image@127.0.0.1:$sport" "$work/src.fs" 2>"$work/rvxdiskfs-src.log" &
pids+=($!)
wait_for "$work/src.fs/disk"
s="$(now)"
dd if="$work/src.fs/disk" of="$work/ours_read.raw" bs=1M conv=sparse status=none
t[ours_read]="$(since "$s")"
rm -f "$work/ours_read.raw"
ntfs-3g -o ro "$work/src.fs/p1" "$work/src.mnt"
s="$(now)"
(cd "$work/src.mnt" && tar cf - . | wc -c >/dev/null)
t[ours_tar]="$(since "$s")"
unmount_wait "$work/src.mnt"
umount "$work/src.fs"
loop="$(losetup --find --show --read-only --offset $((start * 512)) "$image")"
ntfs-3g -o ro "$loop" "$work/peer.mnt"
s="$(now)"
(cd "$work/peer.mnt" && tar cf - . | wc -c >/dev/null)
t[peer_tar]="$(since "$s")"
unmount_wait "$work/peer.mnt"
losetup -d "$loop"

# Target write: ntfs-3g over rvxdiskfs over a new sparse VMDK against
# ntfs-3g over a loop device of a raw file, each freshly formatted.
# (rvxdiskfs runs as the mount service starts it for a new target.)
# The tree comes from the page cache for both.
cat "$work/tree/big/"* >/dev/null
# write_row ROW DEVICE FOLDER: a new NTFS volume on DEVICE mounted at
# FOLDER; the seconds of cp -a of the tree onto it to the end of its
# unmount.
write_row() {
  local daemon s
  mkntfs -q -Q -F -p 63 -H 255 -S 63 "$2" 2>/dev/null
  ntfs-3g -o "$ntfs_opts" "$2" "$3"
  daemon="$(daemon_of "$3")"
  s="$(now)"
  cp -a "$work/tree/." "$3/"
  unmount_wait "$3" "$daemon"
  t[$1]="$(since "$s")"
}
mkdir -p "$work/tgt.fs" "$work/tgt.mnt"
qemu-img create -q -f vmdk "$work/target.vmdk" "${size_mb}M"
"$diskfs" --no-write-through "$work/target.vmdk" "$work/tgt.fs" 2>"$work/rvxdiskfs-tgt.log" &
diskfs_pid=$!
pids+=("$diskfs_pid")
wait_for "$work/tgt.fs/disk"
echo "start=63, type=7, bootable" | sfdisk -q --no-reread "$work/tgt.fs/disk" >/dev/null
wait_for "$work/tgt.fs/p1"
write_row ours_write "$work/tgt.fs/p1" "$work/tgt.mnt"
umount "$work/tgt.fs"
wait "$diskfs_pid" || true
qemu-img check -q "$work/target.vmdk" || echo "clone_road.sh: qemu-img check finds the target VMDK damaged" >&2
rm -f "$work/target.vmdk"

truncate -s "${size_mb}M" "$work/peer.raw"
loop="$(losetup --find --show --offset $((63 * 512)) "$work/peer.raw")"
write_row peer_write "$loop" "$work/peer.mnt"
losetup -d "$loop"
rm -f "$work/peer.raw"

ratio() { python3 -c "import sys; a,b=sys.argv[1:]; print('%.2f' % (float(a)/float(b)) if a and b else '-')" "$1" "$2"; }
printf '\n%-14s %-44s %9s   %-38s %9s  %s\n' row ours seconds peer seconds "ratio (peer/ours)"
printf '%-14s %-44s %9s   %-38s %9s  %s\n' "whole clone" "wizard: rvxsource -> VMDK (mount,format,ferry)" "${t[clone]:--}" \
  "qemu-nbd -> qemu-img convert -O vmdk" "${t[qemu_vmdk]}" "$(ratio "${t[qemu_vmdk]}" "${t[clone]:-}")"
printf '%-14s %-44s %9s   %-38s %9s  %s\n' "target write" "cp -a -> ntfs-3g -> rvxdiskfs -> VMDK" "${t[ours_write]}" \
  "cp -a -> ntfs-3g -> loop -> raw file" "${t[peer_write]}" "$(ratio "${t[peer_write]}" "${t[ours_write]}")"
printf '%-14s %-44s %9s   %-38s %9s  %s\n' "source disk" "rvxsource -> rvxdiskfs -> dd" "${t[ours_read]}" \
  "qemu-nbd -> qemu-img convert -O raw" "${t[qemu_read]}" "$(ratio "${t[qemu_read]}" "${t[ours_read]}")"
printf '%-14s %-44s %9s   %-38s %9s  %s\n' "source tree" "rvxsource -> rvxdiskfs -> ntfs-3g -> tar" "${t[ours_tar]}" \
  "loop -> ntfs-3g -> tar" "${t[peer_tar]}" "$(ratio "${t[peer_tar]}" "${t[ours_tar]}")"
# What a file-level road (read the tree with ntfs-3g, write it with ntfs-3g)
# costs with no layer of ours in it: the two loop rows' sum. The whole clone
# against it shows what our layers and the wizard's other steps add.
floor="$(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) + float(sys.argv[2])))" "${t[peer_tar]}" "${t[peer_write]}")"
printf '%-14s %-44s %9s   %-38s %9s  %s\n' "file road" "wizard (as above)" "${t[clone]:--}" \
  "loop tar + loop cp -a (the rows above)" "$floor" "$(ratio "$floor" "${t[clone]:-}")"
