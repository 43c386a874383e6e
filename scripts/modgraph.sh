#!/usr/bin/env bash
# Prints the module graph (each library target and the libraries it links)
# from the CMake targets, and fails when the graph has a cycle: link order
# is the layering, and the linker reads each archive once. It also fails on
# an #include that goes against that direction (the table below), which the
# link graph does not see: a header included upwards is a cycle in waiting.
#   scripts/modgraph.sh [scratch folder]
#   scripts/modgraph.sh --includes [source tree]   (the include rule alone)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"

# Which folders may not include what: the folder, the forbidden include
# prefix, then the places inside the folder that may all the same (the
# window's own folder, and the program's top, which builds the window).
# Test folders may include anything.
include_rules() {
  cat <<'RULES'
apps/kivapp/ apps/kivapp/forms/ apps/kivapp/forms/ apps/kivapp/modWizard/ apps/kivapp/main.cpp
apps/kivapp/ apps/kivapp/modWizard/ apps/kivapp/forms/ apps/kivapp/modWizard/ apps/kivapp/main.cpp
apps/kivapp/kivUtils/ apps/kivapp/wizard/
apps/kivapp/kivUtils/ apps/kivapp/reconfig/
lib/ apps/
lib/ platform/forms/
platform/ apps/
RULES
}

# Checks every source below the rules' folders of the tree $1; prints each
# forbidden include and fails when there is one.
check_includes() {
  python3 -c '
import os
import re
import sys

root = sys.argv[1]
rules = [(f[0], f[1], tuple(f[2:])) for f in (line.split() for line in sys.argv[2].splitlines()) if f]
include = re.compile(r"^\s*#\s*include\s*[\"<]([^\">]+)[\">]")
sources = (".h", ".hpp", ".c", ".cc", ".cpp")
bad = 0
for folder in sorted({r[0] for r in rules}):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
        dirnames[:] = sorted(d for d in dirnames if d != "test")
        for name in sorted(n for n in filenames if n.endswith(sources)):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, errors="replace") as f:
                for number, text in enumerate(f, 1):
                    m = include.match(text)
                    if not m:
                        continue
                    for where, forbidden, allowed in rules:
                        if where != folder or not m.group(1).startswith(forbidden):
                            continue
                        if any(rel == a or (a.endswith("/") and rel.startswith(a)) for a in allowed):
                            continue
                        print(f"modgraph: {rel}:{number} includes {m.group(1)} ({where} may not include {forbidden})",
                              file=sys.stderr)
                        bad += 1
if bad:
    sys.exit(1)
print(f"modgraph: every include follows the module direction ({len(rules)} rules)")
' "$1" "$(include_rules)"
}

# The include rule must see a forbidden edge: a small tree with exactly one,
# beside the places that may include the window's headers.
self_test_includes() {
  local fx="$1/include-rule-fixture"
  rm -rf "$fx"
  mkdir -p "$fx/apps/kivapp/wizard" "$fx/apps/kivapp/forms" "$fx/apps/kivapp/test" \
    "$fx/apps/kivapp/modWizard" "$fx/apps/kivapp/reconfig/test"
  local frm='#include "apps/kivapp/forms/frmFoo.h"'
  echo "$frm" >"$fx/apps/kivapp/forms/frmFoo.cpp"
  echo "$frm" >"$fx/apps/kivapp/modWizard/modFoo.cpp"
  echo "$frm" >"$fx/apps/kivapp/test/foo_test.cpp"
  echo "$frm" >"$fx/apps/kivapp/reconfig/test/bar_test.cpp"
  echo "$frm" >"$fx/apps/kivapp/main.cpp"
  echo '#include "apps/kivapp/wizard/foo.h"' >"$fx/apps/kivapp/wizard/foo.cpp"
  if ! check_includes "$fx" >/dev/null 2>"$fx.err"; then
    cat "$fx.err" >&2
    echo "modgraph: the include rule refuses a tree without a forbidden edge" >&2
    return 1
  fi
  printf '#pragma once\n#  include <apps/kivapp/forms/frmFoo.h>\n' >"$fx/apps/kivapp/wizard/foo.h"
  if check_includes "$fx" >/dev/null 2>"$fx.err" ||
    ! grep -q 'apps/kivapp/wizard/foo.h:2 includes apps/kivapp/forms/frmFoo.h' "$fx.err" ||
    [ "$(wc -l <"$fx.err")" -ne 1 ]; then
    cat "$fx.err" >&2
    echo "modgraph: the include rule did not catch exactly the wizard's include of a window header" >&2
    return 1
  fi
  rm -rf "$fx" "$fx.err"
  echo "modgraph: the include rule catches a forbidden edge"
}

if [ "${1:-}" = "--includes" ]; then
  check_includes "${2:-$top}"
  exit
fi

dir="${1:-$(mktemp -d)}"
mkdir -p "$dir"
self_test_includes "$dir"
includes_ok=0
check_includes "$top" || includes_ok=1
# Libraries only: test programs and tools sit on top of everything.
cat >"$dir/CMakeGraphVizOptions.cmake" <<'EOF'
set(GRAPHVIZ_EXECUTABLES FALSE)
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
EOF
cmake -S "$top" -B "$dir" -G Ninja --graphviz="$dir/modules.dot" >"$dir/configure.log" 2>&1 || {
  cat "$dir/configure.log" >&2
  echo "modgraph: configuring failed" >&2
  exit 2
}
python3 - "$dir/modules.dot" <<'EOF'
import re
import sys

names, edges = {}, {}
for line in open(sys.argv[1]):
    m = re.match(r'\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"', line)
    if m:
        names[m.group(1)] = m.group(2)
        continue
    m = re.match(r'\s*"(node\d+)"\s*->\s*"(node\d+)"', line)
    if m:
        edges.setdefault(m.group(1), set()).add(m.group(2))

graph = {names[n]: sorted(names[d] for d in edges.get(n, ()) if d in names) for n in names}
for name in sorted(graph):
    print(f"{name} -> {' '.join(graph[name]) or '(nothing)'}")

# Strongly connected components (Tarjan); any with more than one member, or
# a module linking itself, is a cycle.
index, low, stack, on, cycles = {}, {}, [], set(), []
counter = [0]
sys.setrecursionlimit(10000)

def visit(v):
    index[v] = low[v] = counter[0]
    counter[0] += 1
    stack.append(v)
    on.add(v)
    for w in graph[v]:
        if w not in index:
            visit(w)
            low[v] = min(low[v], low[w])
        elif w in on:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        scc = []
        while True:
            w = stack.pop()
            on.discard(w)
            scc.append(w)
            if w == v:
                break
        if len(scc) > 1 or v in graph[v]:
            cycles.append(sorted(scc))

for v in sorted(graph):
    if v not in index:
        visit(v)
if cycles:
    for c in cycles:
        print("modgraph: cycle among " + " ".join(c), file=sys.stderr)
    sys.exit(1)
print(f"modgraph: {len(graph)} libraries, no cycle")
EOF
exit "$includes_ok"
