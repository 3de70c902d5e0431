#!/usr/bin/env bash
# The CSV open in a spreadsheet: another Windows program holds the recording
# file open without sharing for 10 s. The rows of those seconds wait, the
# status says that recording is held up, and once the file is free every row
# is in it: none dropped, as many rows in the file as the writer wrote.
#
# e2e_csv_hold.sh PROGRAM_DIR HOLD_FILE_EXE — PROGRAM_DIR holds the two
# programs and web/. Uses the fixed ports 8000, 8765 and 4001-4003.
set -uo pipefail
programs=$1
holder_exe=$2
source "$(dirname "$0")/e2e_common.sh"
export LC_ALL=C.UTF-8

work=$(mktemp -d /tmp/k418-win-hold.XXXXXX)
scratch=$work
# One member of /status's "recording", as Python prints it.
recording() {
  curl -s -m 3 http://127.0.0.1:8000/status |
    python3 -c "import json,sys; print(json.load(sys.stdin)['recording']['$1'])" 2>/dev/null
}

program_folder "$work" K418Monitor.exe tiltbench.exe "$holder_exe"
three_sensors_config hold ./log >"$work/config.yaml"
stand_in_browser "$work"
cd "$work"

start_win "$work/K418Monitor.exe" monitor.out --config config.yaml
check "/healthz answers" wait_for 90 serving
curl -s -m 10 -X POST http://127.0.0.1:8000/mode/sim >/dev/null
# The file the writer appends to, as /status names it (Windows or relative).
sim_file() { [[ $(recording file) == *data_inclinos_sim.csv ]]; }
check "the status names the sim file" wait_for 60 sim_file
file_win=$(recording file)
if [[ $file_win =~ ^[A-Za-z]: ]]; then csv=$(winepath -u "$file_win" 2>/dev/null); else csv=$work/${file_win//\\//}; fi
rows() { [[ -f $csv ]] && (($(wc -l <"$csv") >= $1)); }
check "rows are recorded" wait_for 60 rows 5
sim_winpid=$(sed -n 's/.*started simulator EXE: .*(pid=\([0-9]*\)).*/\1/p' "$work/K418Monitor-backend.log" | head -1)

# -- the file held without sharing for 10 s ---------------------------------------------
start_win "$work/hold_file.exe" hold.out "$file_win" 10000
holder=$last_pid
check "the other program holds the file" wait_for 20 grep -q '^held' hold.out
held_up() { [[ $(recording held_up) == True ]]; }
check "the status says recording is held up" wait_for 9 held_up
check "the status says why" test "$(recording reason)" != None
rows_wait() { (($(recording rows_queued) > 0)); }
check "rows wait in the queue meanwhile" wait_for 8 rows_wait
wait "$holder"
check "the other program let the file go" test $? -eq 0

# -- after: every row written ---------------------------------------------------------------
drained() { [[ $(recording held_up) == False && $(recording rows_queued) == 0 ]]; }
check "the waiting rows reach the file" wait_for 30 drained
check "no row dropped" test "$(recording rows_dropped)" -eq 0
written=$(recording rows_written)
in_file=$(($(wc -l <"$csv") - 1))
check "the file holds every row written ($in_file of $written)" test "$in_file" -ge "$written"

if ((failures)); then
  curl -s -m 3 http://127.0.0.1:8000/status
  echo "file: $file_win -> $csv"
  ls -la "$work" "$work/log"
fi
finish "$work" monitor.out hold.out K418Monitor.log
