#!/bin/bash
# Runs the operator's journey: run.sh PROGRAM_DIR SOURCE_DIR [ARTIFACT_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Chromium and playwright-core are the browser tests' own install; it needs
# the network, so it runs before the namespace is entered.
bash "$here/../browser/install.sh"
export K418_PROGRAM_DIR="$1"
export K418_SOURCE_DIR="$2"
export K418_ARTIFACT_DIR="${3:-$1/tests/journey}"
exec sh "$here/../support/netns.sh" node --test "$here/journey.test.js"
