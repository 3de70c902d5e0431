#!/usr/bin/env bash
# One command: install what is missing, build, and start K418Monitor on the
# shipped config.yaml (simulation mode, no hardware needed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK418_BUILD_TESTS=OFF -DK418_BUILD_BENCH=OFF
cmake --build build --target K418Monitor tiltbench k418_web
exec ./build/K418Monitor --config config.yaml
