#!/usr/bin/env bash
# Fails when a library source calls the system's file, socket or clock
# functions directly: those go through os/, whose test seams (I/O
# faults, the counter) must reach every call.
#   scripts/posixcheck.sh
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
python3 - "$top" <<'PYEOF'
import os
import re
import sys

top = sys.argv[1]
CALLS = """open openat open64 creat fopen fdopen freopen pread pwrite pread64 pwrite64 preadv
pwritev lseek ftruncate truncate fsync fdatasync fstat stat lstat fstatat close unlink unlinkat
rename renameat mkstemp mkdir rmdir opendir readdir closedir statvfs statfs fcntl ioctl mmap dup dup2 poll select socket connect
accept accept4 bind listen getaddrinfo gethostbyname setsockopt getsockopt recv send
clock_gettime gettimeofday time""".split()
call = re.compile(r"(?:(?<![\w:.>])::|(?<![\w:.>]))(" + "|".join(CALLS) + r")\s*\(")
# Comments, string and character literals say nothing about calls.
noise = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)

def blank(m):
    return re.sub(r"[^\n]", " ", m.group(0))

found = []
for root, dirs, files in os.walk(os.path.join(top, "lib")):
    dirs[:] = sorted(d for d in dirs if d not in ("test", "fuzz"))
    for name in sorted(files):
        if not name.endswith((".cpp", ".h", ".c")):
            continue
        path = os.path.join(root, name)
        rel = os.path.relpath(path, top)
        text = noise.sub(blank, open(path, encoding="utf-8", errors="replace").read())
        for number, line in enumerate(text.split("\n"), 1):
            for m in call.finditer(line):
                found.append(f"{rel}:{number}: {m.group(1)}()")
for entry in found:
    print(entry)
if found:
    print(f"posixcheck: {len(found)} direct system call(s) in lib/; use os/", file=sys.stderr)
    sys.exit(1)
print("posixcheck: lib/ reaches files, sockets and clocks through os/ only")
PYEOF
