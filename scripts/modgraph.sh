#!/usr/bin/env bash
# Prints the module graph (each library target and the libraries it links)
# from the CMake targets, and fails when the graph has a cycle: link order
# is the layering, and the linker reads each archive once.
#   scripts/modgraph.sh [scratch folder]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$(mktemp -d)}"
mkdir -p "$dir"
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
