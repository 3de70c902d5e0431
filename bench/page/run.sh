#!/bin/bash
# The page benchmark: run.sh WEB_DIR [bench.js options]. Uses the browser
# tests' install of playwright-core.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/../../tests/browser/install.sh"
web="$1"; shift
NODE_PATH="$here/../../tests/browser/node_modules" exec node "$here/bench.js" --web "$web" "$@"
