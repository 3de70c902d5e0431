#!/bin/bash
# Runs a browser test: run.sh PROGRAM_DIR [ARTIFACT_DIR [TEST_FILE]] (page.test.js)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# Installs need the network: before entering the namespace.
bash "$here/install.sh"
export K418_PROGRAM_DIR="$1"
export K418_ARTIFACT_DIR="${2:-$1/tests/browser}"
# In a network namespace of its own where the system allows one, port 8000
# is the test's even when another program holds it on the machine.
exec sh "$here/../support/netns.sh" node --test "$here/${3:-page.test.js}"
