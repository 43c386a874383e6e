#!/usr/bin/env bash
# ferry against cp -a, rsync -aAX and a tar pipe, side by side on the same
# trees: about 20,000 small files with some streams and ACLs, four large
# files, and one folder of 100,000 entries. Prints wall time, files/s, MB/s
# and peak memory for each, and each one's ratio to cp -a.
#
#   bench/ferry_bench.sh FERRY_BINARY [WORK_FOLDER]
#
# WORK_FOLDER (default: a folder under /dev/shm) must hold the trees twice.
# BIG_MB sets the size of each large file (default 1024), SMALL and WIDE the
# entry counts (defaults 20000 and 100000).
set -euo pipefail
ferry="${1:?usage: ferry_bench.sh FERRY_BINARY [WORK_FOLDER]}"
work="${2:-$(mktemp -d /dev/shm/ferry_bench.XXXXXX)}"
big_mb="${BIG_MB:-1024}"
small="${SMALL:-20000}"
wide="${WIDE:-100000}"
for tool in rsync setfacl setfattr /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

make_trees() {
  local s="$work/src"
  mkdir -p "$s/small" "$s/big" "$s/wide"
  # small files: 200 folders of 100, every 50th with a stream, every 100th with an ACL
  local i=0 d f
  for ((d = 0; d < small / 100; d++)); do
    mkdir -p "$s/small/dir$d"
    for ((f = 0; f < 100; f++)); do
      head -c $(( (i * 7919) % 8192 + 1 )) /dev/urandom >"$s/small/dir$d/file$f.dat"
      i=$((i + 1))
    done
    setfattr -n user.Zone.Identifier -v "[ZoneTransfer]" "$s/small/dir$d/file0.dat"
    setfacl -m u:nobody:r "$s/small/dir$d/file1.dat"
  done
  for ((f = 0; f < 4; f++)); do
    head -c $((big_mb << 20)) /dev/urandom >"$s/big/large$f.bin"
  done
  (cd "$s/wide" && seq -f "entry%06g.txt" 1 "$wide" | xargs touch)
}

# run NAME TREE COMMAND...: copies TREE with COMMAND (which gets SRC DST at
# its end) and records the figures.
declare -A wall mem
run() {
  local name="$1" tree="$2"
  shift 2
  local src="$work/src/$tree" dst="$work/dst"
  rm -rf "$dst"
  mkdir -p "$dst"
  sync
  local out
  /usr/bin/time -o "$work/time.txt" -f "%e %M" "$@" "$src" "$dst" >/dev/null 2>&1 ||
    echo "$name on $tree failed" >&2
  out=$(tail -1 "$work/time.txt")
  wall[$name/$tree]="${out% *}"
  mem[$name/$tree]="${out#* }"
}

tar_pipe() { (cd "$1" && tar --acls --xattrs -cf - .) | (cd "$2" && tar --acls --xattrs -xf -); }
export -f tar_pipe

echo "building the trees in $work ..."
make_trees
tools=("ferry -n 0" "ferry -n 1" "ferry -n 4" "ferry -n 8" "cp -a" "rsync -aAX" "tar | tar")
for tree in small big wide; do
  for t in "${tools[@]}"; do
    case "$t" in
      ferry*) run "$t" "$tree" "$ferry" ${t#ferry } ;;
      "cp -a") run "$t" "$tree" sh -c 'cp -a "$0"/. "$1"' ;;
      "rsync -aAX") run "$t" "$tree" sh -c 'rsync -aAX "$0"/ "$1"/' ;;
      "tar | tar") run "$t" "$tree" bash -c 'tar_pipe "$0" "$1"' ;;
    esac
  done
done

for tree in small big wide; do
  files=$(find "$work/src/$tree" -type f | wc -l)
  mb=$(du -sm --apparent-size "$work/src/$tree" | cut -f1)
  echo
  echo "== $tree: $files files, $mb MB"
  printf "%-12s %9s %11s %9s %10s %12s\n" tool "wall s" "files/s" "MB/s" "peak KB" "time vs cp"
  base="${wall[cp -a/$tree]}"
  for t in "${tools[@]}"; do
    w="${wall[$t/$tree]}"
    awk -v t="$t" -v w="$w" -v f="$files" -v mb="$mb" -v m="${mem[$t/$tree]}" -v b="$base" 'BEGIN {
      if (w <= 0) w = 0.01
      printf "%-12s %9.2f %11.0f %9.1f %10d %11.2fx\n", t, w, f / w, mb / w, m, w / (b <= 0 ? 0.01 : b) }'
  done
done
