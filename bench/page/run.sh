#!/bin/bash
# The page benchmark: run.sh PROGRAM_DIR CACHE_DIR [bench.js options].
# Writes the one-year history fixture into CACHE_DIR once (about 3.2 GB, by
# the history benchmark's writer), then runs bench.js pinned to the
# measurement cores (K418_BENCH_CPUS, default 12-14) in a network namespace
# of its own. Installs the browser tests' packages (playwright-core) beside
# CACHE_DIR, in the build folder, never in the source tree.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="$(cd "$1" && pwd)"; cache="$2"; shift 2
mkdir -p "$cache"
node_dir="$(cd "$cache/.." && pwd)/node"
bash "$here/../../tests/browser/install.sh" "$node_dir"
fixture="$cache/year-1s-3sensors.csv"
if [ ! -f "$fixture" ]; then
  echo "writing the one-year fixture (once) into $fixture"
  "$program/bench/history_bench" --write "$fixture.part" 365
  mv "$fixture.part" "$fixture"
fi
cpus="${K418_BENCH_CPUS:-12-14}"
NODE_PATH="$node_dir/node_modules" exec taskset -c "$cpus" \
  sh "$here/../../tests/support/netns.sh" node "$here/bench.js" --program "$program" --fixture "$fixture" "$@"
