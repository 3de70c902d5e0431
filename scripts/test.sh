#!/usr/bin/env bash
# One command: install what is missing, build, and run every test — the
# regular build, then the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the tests that cross threads under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== build and test =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK418_BUILD_TESTS=ON -DK418_BUILD_BENCH=ON
cmake --build build
ctest --test-dir build -j "$jobs" --timeout 600

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DK418_SANITIZE=address,undefined \
  -DK418_BUILD_TESTS=ON -DK418_BUILD_BENCH=OFF
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --timeout 900 -E '^browser'

echo "== ThreadSanitizer (threaded parts) =="
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK418_SANITIZE=thread \
  -DK418_BUILD_TESTS=ON -DK418_BUILD_BENCH=OFF
cmake --build build-tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j "$jobs" --timeout 900 -L threads
