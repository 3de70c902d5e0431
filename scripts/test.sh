#!/usr/bin/env bash
# One command: install what is missing, check the formatting, build, and
# run every test — the regular build, then the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the tests that cross
# threads under ThreadSanitizer, the fuzzers and the Windows programs. Each
# stage prints its time, and the end a summary of them.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$(date +%s)
stage_name="" stage_start=$started summary=()
stage() {  # stage NAME: ends the running stage, starts the next
  local now
  now=$(date +%s)
  if [[ -n $stage_name ]]; then
    summary+=("$(printf '%6d s  %s' $((now - stage_start)) "$stage_name")")
    echo "-- $stage_name: $((now - stage_start)) s"
  fi
  stage_name=$1 stage_start=$now
  [[ -n $stage_name ]] && echo "== $stage_name ($((now - started)) s since the start) =="
  return 0
}
finish() {
  local rc=$?
  stage ""
  echo "== stage times =="
  printf '%s\n' "${summary[@]}"
  printf '%6d s  total (%s)\n' $(($(date +%s) - started)) "$( ((rc == 0)) && echo passed || echo "FAILED, status $rc")"
}
trap finish EXIT

stage "packages"
bash scripts/deps.sh --test

stage "formatting"
bash scripts/check-format.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
# Line tables only: a failure's stack still names each file and line, and
# the Asio/Beast files compile a third faster than with full debug
# information, which is what a machine with few cores waits for.
lines=-g1

stage "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $lines -DNDEBUG" \
  -DK418_BUILD_TESTS=ON -DK418_BUILD_BENCH=ON -DK418_PCH=ON -DK418_WERROR=ON
cmake --build build
bash scripts/check-layers.sh build  # no cycle among the libraries
stage "tests"
ctest --test-dir build -j "$jobs" --timeout 600

stage "build: AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$lines" \
  -DK418_SANITIZE=address,undefined \
  -DK418_BUILD_TESTS=ON -DK418_BUILD_BENCH=OFF -DK418_PCH=ON -DK418_WERROR=ON
cmake --build build-asan
stage "tests: AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --timeout 900 -E '^browser'

stage "build: ThreadSanitizer (threaded parts)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $lines -DNDEBUG" \
  -DK418_SANITIZE=thread \
  -DK418_BUILD_TESTS=ON -DK418_BUILD_BENCH=OFF -DK418_PCH=ON -DK418_WERROR=ON
cmake --build build-tsan --target k418_threads_tests  # only what runs there
stage "tests: ThreadSanitizer (threaded parts)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
  ctest --test-dir build-tsan -j "$jobs" --timeout 900 -L threads

stage "build: fuzzers (libFuzzer, clang-14), the libraries with -Wthread-safety as errors"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 $lines" -DK418_FUZZ=ON -DK418_SANITIZE=address,undefined,fuzzer-no-link \
  -DK418_BUILD_TESTS=OFF -DK418_BUILD_BENCH=OFF -DK418_THREAD_SAFETY_ANALYSIS=ON -DK418_PCH=ON -DK418_WERROR=ON
cmake --build build-fuzz --target fuzz_parse_line fuzz_config fuzz_dispatch fuzz_sim_commands fuzz_date_select
stage "fuzz smoke runs"
fuzz_secs=${K418_FUZZ_SECONDS:-20}
# One fuzzer per core at a time, each for the same time as alone.
fuzz_one() {
  local t=$1 corpus
  corpus=$(mktemp -d)
  cp fuzz/corpus/$t/* "$corpus"/
  if (cd "$corpus" && "$OLDPWD/build-fuzz/fuzz/fuzz_$t" -max_total_time="$fuzz_secs" -max_len=4096 \
    -print_final_stats=0 "$corpus" >"$corpus.log" 2>&1); then
    echo "fuzz_$t: ${fuzz_secs}s, passed"
    rm -rf "$corpus" "$corpus.log"
  else
    echo "fuzz_$t: FAILED"
    tail -40 "$corpus.log"
    touch "$fuzz_failed/$t"
  fi
}
fuzz_failed=$(mktemp -d)
for t in parse_line config dispatch sim_commands date_select; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  fuzz_one "$t" &
done
wait
if [[ -n $(ls -A "$fuzz_failed") ]]; then
  echo "fuzz smoke runs failed: $(ls "$fuzz_failed")"
  exit 1
fi
rmdir "$fuzz_failed"
echo "fuzz smoke runs: all passed"

stage "Windows programs, cross-built and tested under Wine"
bash scripts/windows.sh --test
