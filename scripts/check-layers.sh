#!/usr/bin/env bash
# Fails when CMake's target graph has a cycle among the project's libraries
# (k418_*): every target_link_libraries must point down the layers drawn in
# docs/architecture.md. Usage: scripts/check-layers.sh [BUILD_DIR] (a
# configured build folder; default build).
set -euo pipefail
build=${1:-build}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cmake --graphviz="$out/k418.dot" "$build" >/dev/null
python3 - "$out/k418.dot" <<'PY'
import re, sys
label, edges = {}, {}
for line in open(sys.argv[1], encoding="utf-8"):
    m = re.match(r'\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"', line)
    if m:
        label[m.group(1)] = m.group(2)
        continue
    m = re.match(r'\s*"(node\d+)"\s*->\s*"(node\d+)"', line)
    if m:
        edges.setdefault(m.group(1), set()).add(m.group(2))
ours = lambda n: label.get(n, "").startswith("k418_")
graph = {label[a]: sorted(label[b] for b in bs if ours(b)) for a, bs in edges.items() if ours(a)}
for n in label:
    if ours(n):
        graph.setdefault(label[n], [])
# Depth-first search; a grey node met again closes a cycle.
state, stack = {}, []
def visit(n):
    state[n] = "grey"
    stack.append(n)
    for m in graph[n]:
        if state.get(m) == "grey":
            cycle = stack[stack.index(m):] + [m]
            sys.exit("cycle among the libraries: " + " -> ".join(cycle))
        if m not in state:
            visit(m)
    stack.pop()
    state[n] = "black"
for n in sorted(graph):
    if n not in state:
        visit(n)
print(f"layers: {len(graph)} k418_* targets, no cycle")
PY
