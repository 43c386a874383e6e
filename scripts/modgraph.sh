#!/usr/bin/env bash
# Prints the module graph (each library target and the libraries it links)
# from the CMake targets, and fails when the graph has a cycle: link order
# is the layering, and the linker reads each archive once. It fails too when
# a floor links upwards: the ground (os/, rvx_os) links nothing of the
# project, and the modules' own ground (rvx_cred, rvx_log, rvx_public) only
# what is below it. It also fails on an #include that goes against that
# direction (the table below), which the link graph does not see: a header
# included upwards is a cycle in waiting.
#   scripts/modgraph.sh [scratch folder]
#   scripts/modgraph.sh --includes [source tree]   (the include rule alone)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"

# Which folders may not include what: the folder, the forbidden include
# prefix, then the places inside the folder that may all the same (the
# window's own folder, and the program's top, which builds the window).
# The wizard's pages stand above the steps they call: neither the steps
# (wizard/, reconfig/) nor the shared procedures include a page.
# A rule "<folder> only <prefix>..." turns it round for the floors: of the
# project (a folder at the top of the tree) the folder includes only what
# the prefixes name. The ground, os/, stands on nothing of the project; the
# modules take only the ground from below the wizard's platform; the log,
# the credential masker and the shared headers are the modules' own ground.
# Test folders may include anything.
include_rules() {
  cat <<'RULES'
apps/kivapp/ apps/kivapp/forms/ apps/kivapp/forms/ apps/kivapp/modWizard/ apps/kivapp/main.cpp
apps/kivapp/ apps/kivapp/modWizard/ apps/kivapp/forms/ apps/kivapp/modWizard/ apps/kivapp/main.cpp
apps/kivapp/kivUtils/ apps/kivapp/wizard/
apps/kivapp/kivUtils/ apps/kivapp/reconfig/
apps/kivapp/kivUtils/ apps/kivapp/pages/
apps/kivapp/wizard/ apps/kivapp/pages/
apps/kivapp/reconfig/ apps/kivapp/pages/
lib/ apps/
lib/ platform/
platform/ apps/
os/ only os/
lib/cred/ only os/ lib/cred/
lib/log/ only os/ lib/log/ lib/cred/ lib/public/
lib/public/ only os/ lib/public/ lib/log/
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
fields = [line.split() for line in sys.argv[2].splitlines() if line.split()]
rules = [(f[0], f[1], tuple(f[2:])) for f in fields if f[1] != "only"]
floors = [(f[0], tuple(f[2:])) for f in fields if f[1] == "only"]
# An include of the project names a folder at the top of the tree.
tops = {d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)) and not d.startswith(".")}
include = re.compile(r"^\s*#\s*include\s*[\"<]([^\">]+)[\">]")
sources = (".h", ".hpp", ".c", ".cc", ".cpp")
bad = 0
for folder in sorted({r[0] for r in rules} | {f[0] for f in floors}):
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
                    if "/" not in m.group(1) or m.group(1).split("/")[0] not in tops:
                        continue
                    for where, allowed in floors:
                        if where != folder or m.group(1).startswith(allowed):
                            continue
                        print(f"modgraph: {rel}:{number} includes {m.group(1)} "
                              "(" + where + " includes of the project only " + " ".join(allowed) + ")", file=sys.stderr)
                        bad += 1
if bad:
    sys.exit(1)
print(f"modgraph: every include follows the module direction ({len(rules) + len(floors)} rules)")
' "$1" "$(include_rules)"
}

# The include rule must see each forbidden edge: a small tree without one,
# beside the places that may include what others may not, then one broken
# edge at a time, each of which must be the one fault found.
self_test_includes() {
  local fx="$1/include-rule-fixture"
  rm -rf "$fx"
  mkdir -p "$fx/apps/kivapp/wizard" "$fx/apps/kivapp/forms" "$fx/apps/kivapp/test" \
    "$fx/apps/kivapp/modWizard" "$fx/apps/kivapp/reconfig/test" "$fx/os/test" \
    "$fx/lib/log/test" "$fx/lib/public" "$fx/lib/cred" "$fx/lib/disklib" \
    "$fx/platform/engine" "$fx/test/support"
  local frm='#include "apps/kivapp/forms/frmFoo.h"'
  echo "$frm" >"$fx/apps/kivapp/forms/frmFoo.cpp"
  echo "$frm" >"$fx/apps/kivapp/modWizard/modFoo.cpp"
  echo "$frm" >"$fx/apps/kivapp/test/foo_test.cpp"
  echo "$frm" >"$fx/apps/kivapp/reconfig/test/bar_test.cpp"
  echo "$frm" >"$fx/apps/kivapp/main.cpp"
  echo '#include "apps/kivapp/wizard/foo.h"' >"$fx/apps/kivapp/wizard/foo.cpp"
  # The floors as they stand: the ground with system headers and a test
  # that leans on test support; the modules' own ground on itself.
  printf '#include "os/foo.h"\n#include <sys/stat.h>\n#include "zlib.h"\n' >"$fx/os/foo.cpp"
  echo '#include "test/support/tempdir.h"' >"$fx/os/test/foo_test.cpp"
  printf '#include "os/foo.h"\n#include "lib/cred/cred.h"\n' >"$fx/lib/cred/cred.cpp"
  printf '#include "lib/cred/cred.h"\n#include "lib/public/wipe.h"\n#include "os/foo.h"\n' \
    >"$fx/lib/log/log.cpp"
  echo '#include "lib/string/str.h"' >"$fx/lib/log/test/log_test.cpp"
  printf '#include "lib/log/log.h"\n#include "os/foo.h"\n' >"$fx/lib/public/wipe.h"
  printf '#include "lib/log/log.h"\n#include "lib/misc/hash.h"\n#include "os/foo.h"\n' \
    >"$fx/lib/disklib/disk.cpp"
  echo '#include "lib/disklib/diskLib.h"' >"$fx/platform/engine/disk.cpp"
  if ! check_includes "$fx" >/dev/null 2>"$fx.err"; then
    cat "$fx.err" >&2
    echo "modgraph: the include rule refuses a tree without a forbidden edge" >&2
    return 1
  fi
  # file, its text, the fault expected; one case at a time.
  local cases=(
    "apps/kivapp/wizard/foo.h" $'#pragma once\n#  include <apps/kivapp/forms/frmFoo.h>'
    "apps/kivapp/wizard/foo.h:2 includes apps/kivapp/forms/frmFoo.h"
    "os/bar.cpp" '#include "lib/log/log.h"'
    "os/bar.cpp:1 includes lib/log/log.h (os/ includes of the project only os/)"
    "os/bar.h" '#include "test/support/tempdir.h"'
    "os/bar.h:1 includes test/support/tempdir.h (os/ includes"
    "lib/disklib/bar.cpp" '#include "platform/engine/engine.h"'
    "lib/disklib/bar.cpp:1 includes platform/engine/engine.h (lib/ may not include platform/)"
    "lib/log/bar.cpp" '#include "lib/misc/hash.h"'
    "lib/log/bar.cpp:1 includes lib/misc/hash.h (lib/log/ includes of the project only"
    "lib/public/bar.h" '#include "lib/string/str.h"'
    "lib/public/bar.h:1 includes lib/string/str.h (lib/public/ includes of the project only"
    "lib/cred/bar.cpp" '#include "lib/log/log.h"'
    "lib/cred/bar.cpp:1 includes lib/log/log.h (lib/cred/ includes of the project only"
  )
  local i file
  for ((i = 0; i < ${#cases[@]}; i += 3)); do
    file="$fx/${cases[i]}"
    [ -e "$file" ] && cp "$file" "$fx.keep" || rm -f "$fx.keep"
    printf '%s\n' "${cases[i + 1]}" >"$file"
    if check_includes "$fx" >/dev/null 2>"$fx.err" || ! grep -qF "${cases[i + 2]}" "$fx.err" ||
      [ "$(wc -l <"$fx.err")" -ne 1 ]; then
      cat "$fx.err" >&2
      echo "modgraph: the include rule did not catch exactly: ${cases[i + 2]}" >&2
      return 1
    fi
    if [ -e "$fx.keep" ]; then mv "$fx.keep" "$file"; else rm -f "$file"; fi
  done
  rm -rf "$fx" "$fx.err" "$fx.keep"
  echo "modgraph: the include rule catches each forbidden edge ($((${#cases[@]} / 3)) cases)"
}

# Checks the module graph of the Graphviz file $1 (CMake's --graphviz):
# prints it, and fails on a cycle or on a floor that links upwards.
check_graph() {
  python3 - "$1" <<'EOF'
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
for c in cycles:
    print("modgraph: cycle among " + " ".join(c), file=sys.stderr)

# The floors link only what is below them: the ground nothing of the
# project, the modules' own ground the ground and each other downwards.
floors = {"rvx_os": set(), "rvx_cred": {"rvx_os"}, "rvx_log": {"rvx_os", "rvx_cred"},
          "rvx_public": {"rvx_os", "rvx_cred", "rvx_log"}}
up = [(v, w) for v in sorted(floors) for w in graph.get(v, ()) if w not in floors[v]]
for v, w in up:
    print(f"modgraph: {v} links {w}, above its floor", file=sys.stderr)
if cycles or up:
    sys.exit(1)
print(f"modgraph: {len(graph)} libraries, no cycle, the floors link downwards")
EOF
}

# The graph check must see a cycle and a floor linking upwards: a small
# layered graph, then each fault in turn, each the one fault found.
self_test_graph() {
  local fx="$1/graph-fixture.dot" edge
  local nodes='"node0" [ label = "rvx_os", shape = octagon ];
"node1" [ label = "rvx_log", shape = octagon ];
"node2" [ label = "rvx_misc", shape = octagon ];
"node3" [ label = "rvx_string", shape = octagon ];
"node4" [ label = "rvx_nbd", shape = octagon ];
"node1" -> "node0" // rvx_log -> rvx_os
"node2" -> "node1" // rvx_misc -> rvx_log
"node3" -> "node2" // rvx_string -> rvx_misc'
  printf 'digraph "rvx" {\n%s\n}\n' "$nodes" >"$fx"
  if ! check_graph "$fx" >/dev/null 2>"$fx.err"; then
    cat "$fx.err" >&2
    echo "modgraph: the graph check refuses a layered graph" >&2
    return 1
  fi
  for edge in '"node0" -> "node4"|rvx_os links rvx_nbd, above its floor' \
    '"node1" -> "node4"|rvx_log links rvx_nbd, above its floor' \
    '"node2" -> "node3"|cycle among rvx_misc rvx_string'; do
    printf 'digraph "rvx" {\n%s\n%s\n}\n' "$nodes" "${edge%%|*}" >"$fx"
    if check_graph "$fx" >/dev/null 2>"$fx.err" || ! grep -qF "${edge#*|}" "$fx.err" ||
      [ "$(wc -l <"$fx.err")" -ne 1 ]; then
      cat "$fx.err" >&2
      echo "modgraph: the graph check missed: ${edge#*|}" >&2
      return 1
    fi
  done
  rm -f "$fx" "$fx.err"
  echo "modgraph: the graph check catches a cycle and a floor linking upwards"
}

if [ "${1:-}" = "--includes" ]; then
  check_includes "${2:-$top}"
  exit
fi

dir="${1:-$(mktemp -d)}"
mkdir -p "$dir"
self_test_includes "$dir"
self_test_graph "$dir"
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
check_graph "$dir/modules.dot" || exit 1
exit "$includes_ok"
