#!/bin/bash
# Runs the page's browser tests: run.sh PROGRAM_DIR [ARTIFACT_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/install.sh"
export K418_PROGRAM_DIR="$1"
export K418_ARTIFACT_DIR="${2:-$1/tests/browser}"
exec node --test --test-reporter=spec "$here/page.test.js"
