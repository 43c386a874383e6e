#!/usr/bin/env bash
# ferry against cp -a, rsync -a, rsync -aAX and a tar pipe, side by side on
# the same trees: about 20,000 small files with some streams and ACLs, four
# large files, and one folder of 100,000 entries. Prints wall time, files/s,
# MB/s and peak memory for each, and each one's ratio to cp -a.
#
#   bench/ferry_bench.sh FERRY_BINARY [WORK_FOLDER...]
#
# Each WORK_FOLDER (default: a folder under /dev/shm) must hold the trees
# twice; give a tmpfs folder and a folder on a disk to compare the two in one
# run. BIG_MB sets the size of each large file (default 1024), SMALL and WIDE
# the entry counts (defaults 20000 and 100000), TREES the trees to copy
# (default "small big wide"), REPEAT the runs of each copy (default 1; the
# median is shown), TOOLS the copies to run, separated by ';' (default: all;
# "base ..." runs BASE_FERRY, a second ferry build, so two revisions of ferry
# compare in one run). Besides wall time the CPU time (user and system) is
# shown: on a busy machine it moves less.
set -euo pipefail
ferry="${1:?usage: ferry_bench.sh FERRY_BINARY [WORK_FOLDER...]}"
shift
if (($# == 0)); then set -- "$(mktemp -d /dev/shm/ferry_bench.XXXXXX)"; fi
big_mb="${BIG_MB:-1024}"
small="${SMALL:-20000}"
wide="${WIDE:-100000}"
trees=(${TREES:-small big wide})
repeat="${REPEAT:-1}"
base="${BASE_FERRY:-}"
for tool in rsync setfacl setfattr python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
made=()
trap 'for w in "${made[@]}"; do rm -rf "$w"; done' EXIT

make_trees() {
  local s="$1/src" tree
  for tree in "${trees[@]}"; do
    case "$tree" in
      small)
        # 200 folders of 100, every 50th file with a stream, every 100th with an ACL
        # (one process writes them: a process per file takes minutes on a busy machine)
        python3 - "$s/small" "$small" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, "dir%d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d)
    with open(os.path.join(d, "file%d.dat" % (i % 100)), "wb") as f:
        f.write(os.urandom((i * 7919) % 8192 + 1))
PY
        local d
        for ((d = 0; d < small / 100; d++)); do
          setfattr -n user.Zone.Identifier -v "[ZoneTransfer]" "$s/small/dir$d/file0.dat"
          setfacl -m u:nobody:r "$s/small/dir$d/file1.dat"
        done
        ;;
      big)
        mkdir -p "$s/big"
        for ((f = 0; f < 4; f++)); do
          head -c $((big_mb << 20)) /dev/urandom >"$s/big/large$f.bin"
        done
        ;;
      wide)
        mkdir -p "$s/wide"
        (cd "$s/wide" && seq -f "entry%06g.txt" 1 "$wide" | xargs touch)
        ;;
    esac
  done
}

tar_pipe() { (cd "$1" && tar --acls --xattrs -cf - .) | (cd "$2" && tar --acls --xattrs -xf -); }
export -f tar_pipe

# copy WORK TOOL TREE: one timed copy into an empty destination; prints
# "wall cpu peakKB".
copy() {
  local work="$1" t="$2" tree="$3"
  local src="$work/src/$tree" dst="$work/dst"
  rm -rf "$dst"
  mkdir -p "$dst"
  sync
  local cmd
  case "$t" in
    "ferry "*) cmd=("$ferry" ${t#ferry }) ;;
    "base "*) cmd=("$base" ${t#base }) ;;
    "cp -a") cmd=(sh -c 'cp -a "$0"/. "$1"') ;;
    "rsync -a") cmd=(sh -c 'rsync -a "$0"/ "$1"/') ;;
    "rsync -aAX") cmd=(sh -c 'rsync -aAX "$0"/ "$1"/') ;;
    "tar | tar") cmd=(bash -c 'tar_pipe "$0" "$1"') ;;
  esac
  /usr/bin/time -o "$work/time.txt" -f "%e %U %S %M" "${cmd[@]}" "$src" "$dst" >/dev/null 2>&1 ||
    echo "$t on $tree failed" >&2
  tail -1 "$work/time.txt" | awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}'
}

if [[ -n "${TOOLS:-}" ]]; then
  IFS=';' read -r -a tools <<<"$TOOLS"
else
  tools=("ferry -n 0" "ferry -n 1" "ferry -n 4" "ferry -n 8")
  if [[ -n "$base" ]]; then tools+=("base -n 0" "base -n 4" "base -n 8"); fi
  tools+=("cp -a" "rsync -a" "rsync -aAX" "tar | tar")
fi

declare -A wall cpu mem
for work in "$@"; do
  mkdir -p "$work"
  work="$(mktemp -d "$work/ferry_bench.XXXXXX")"
  made+=("$work")
  fs=$(stat -f -c %T "$work")
  echo "building the trees in $work ($fs) ..."
  make_trees "$work"
  for tree in "${trees[@]}"; do
    # the tools take turns in each round, so a busy machine slows them alike
    for ((r = 0; r < repeat; r++)); do
      for t in "${tools[@]}"; do
        read -r w c m < <(copy "$work" "$t" "$tree")
        wall[$work/$tree/$t]+="$w "
        cpu[$work/$tree/$t]+="$c "
        mem[$work/$tree/$t]="$m"
      done
    done
  done
  for tree in "${trees[@]}"; do
    files=$(find "$work/src/$tree" -type f | wc -l)
    mb=$(du -sm --apparent-size "$work/src/$tree" | cut -f1)
    echo
    echo "== $tree on $fs: $files files, $mb MB (median of $repeat)"
    printf "%-12s %9s %9s %11s %9s %10s %12s\n" tool "wall s" "cpu s" "files/s" "MB/s" "peak KB" "time vs cp"
    median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
    cpw=$(median "${wall[$work/$tree/cp -a]:-0}")
    for t in "${tools[@]}"; do
      w=$(median "${wall[$work/$tree/$t]}")
      c=$(median "${cpu[$work/$tree/$t]}")
      awk -v t="$t" -v w="$w" -v c="$c" -v f="$files" -v mb="$mb" -v m="${mem[$work/$tree/$t]}" -v b="$cpw" 'BEGIN {
        if (w <= 0) w = 0.01
        printf "%-12s %9.2f %9.2f %11.0f %9.1f %10d %11.2fx\n", t, w, c, f / w, mb / w, m, w / (b <= 0 ? 0.01 : b) }'
    done
  done
  rm -rf "$work"
done
