#!/usr/bin/env bash
# Reading a source computer's disk over the loopback network, beside the
# peer: rvxsource serving an image, read through the disk library (as the
# wizard opens "<device>@host:port") and through rvxdiskfs with dd, against
# qemu-nbd -r serving the same image to qemu-img convert (its default
# requests in flight, and one at a time). Prints seconds, MB/s and each
# row's ratio to qemu-img convert. Run as root (rvxdiskfs mounts with FUSE).
#
#   bench/source_bench.sh BUILD_FOLDER [WORK_FOLDER]
#
# SIZE_MB sets the image size (default 512); RUNS the runs per row, of which
# the best is shown (default 3).
set -euo pipefail
build="${1:?usage: source_bench.sh BUILD_FOLDER [WORK_FOLDER]}"
work="${2:-$(mktemp -d /var/tmp/source_bench.XXXXXX)}"
size_mb="${SIZE_MB:-512}"
runs="${RUNS:-3}"
rvxsource="$build/apps/rvxsource/rvxsource"
rvxdiskfs="$build/apps/rvxdiskfs/rvxdiskfs"
reader="$build/bench/source_reader"
for tool in "$rvxsource" "$rvxdiskfs" "$reader"; do
  [[ -x "$tool" ]] || { echo "missing: $tool (build it first)" >&2; exit 1; }
done
for tool in qemu-nbd qemu-img fusermount3 dd ss; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
mkdir -p "$work"
pids=()
mnt="$work/mnt"
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && fusermount3 -u "$mnt" || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    ss -ltn "( sport = :$p )" | grep -q ":$p" || { echo "$p"; return; }
  done
}

wait_port() {
  for _ in $(seq 200); do
    ss -ltn "( sport = :$1 )" | grep -q ":$1" && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# Best wall time of $runs runs of a command, in seconds.
best() {
  local b="" t s e
  for ((i = 0; i < runs; i++)); do
    s=$(date +%s.%N)
    "$@" >/dev/null
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [[ -z "$b" ]] || (($(echo "$t < $b" | bc -l))); then b=$t; fi
  done
  echo "$b"
}

image="$work/source.img"
head -c $((size_mb << 20)) /dev/urandom >"$image"
bytes=$((size_mb << 20))
echo "source_bench: ${size_mb} MiB image in $work, best of $runs"

# The peer.
qport=$(free_port)
qemu-nbd -r -f raw -t -b 127.0.0.1 -p "$qport" "$image" 2>/dev/null &
pids+=($!)
wait_port "$qport"
# Its output goes to memory (tmpfs), as ours goes nowhere: the rows time
# the reading, not a disk's writing.
out=$(mktemp /dev/shm/source_bench.XXXXXX)
peer=$(best qemu-img convert -f raw -O raw "nbd://127.0.0.1:$qport" "$out")
peer1=$(best qemu-img convert -m 1 -f raw -O raw "nbd://127.0.0.1:$qport" "$out")
rm -f "$out"

# Ours.
sport=$(free_port)
"$rvxsource" --listen 127.0.0.1 --port "$sport" --allow 127.0.0.1 "$image" >/dev/null &
pids+=($!)
wait_port "$sport"
name="$image@127.0.0.1:$sport"
lib1m=$(best "$reader" "$name" 1024)
lib128k=$(best "$reader" "$name" 128)
mkdir -p "$mnt"
"$rvxdiskfs" --read-only "$name" "$mnt" &
pids+=($!)
for _ in $(seq 200); do mountpoint -q "$mnt" && break; sleep 0.05; done
mountpoint -q "$mnt" || { echo "rvxdiskfs did not mount" >&2; exit 1; }
fuse=$(best dd if="$mnt/disk" of=/dev/null bs=1M status=none)
fusermount3 -u "$mnt"

row() {
  printf "  %-52s %8.3f s %8.1f MB/s   x%.2f\n" "$1" "$2" "$(echo "$bytes / 1000000 / $2" | bc -l)" \
    "$(echo "$peer / $2" | bc -l)"
}
echo "(xN: the row's speed over qemu-img convert from qemu-nbd)"
row "qemu-nbd -r -> qemu-img convert" "$peer"
row "qemu-nbd -r -> qemu-img convert -m 1 (one in flight)" "$peer1"
row "rvxsource -> disk library, 1 MiB reads" "$lib1m"
row "rvxsource -> disk library, 128 KiB reads" "$lib128k"
row "rvxsource -> rvxdiskfs -> dd bs=1M" "$fuse"
