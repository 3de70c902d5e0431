#!/usr/bin/env bash
# K418Monitor.exe under Wine from a program folder, a configuration path and a
# logging folder named with accents, Cyrillic and CJK letters and blanks: the
# configuration is the one given (--config, and K418_CONFIG, which the launcher
# hands to the back end), the logs lie
# beside the program, the rows land in the named folder, the simulator starts
# from the folder, and taskkill without /F ends the program with status 0 and
# leaves the guard free for the next start.
#
# e2e_utf8.sh PROGRAM_DIR — holds the two programs and web/. Needs a display
# (the hidden window); uses the fixed ports 8000, 8765 and 4001-4003.
set -uo pipefail
programs=$1
source "$(dirname "$0")/e2e_common.sh"
# Wine reads the Linux environment and file names through the locale.
export LC_ALL=C.UTF-8

top=$(mktemp -d /tmp/k418-win-utf8.XXXXXX)
app="$top/Jérôme Дом 東京 app"
scratch=$top

log=$app/K418Monitor.log

program_folder "$app" K418Monitor.exe tiltbench.exe
mkdir -p "$app/Réglages"
three_sensors_config utf8-e2e '"Mesures été Данные 測定"' >"$app/Réglages/config été.yaml"
stand_in_browser "$top"
cd "$app"

# -- first start: a relative --config ----------------------------------------------
start_win "$app/K418Monitor.exe" first.out --config 'Réglages\config été.yaml'
first=$last_pid
check "/healthz answers with the given configuration's version" \
  wait_for 90 bash -c '[[ $(curl -s -m 2 http://127.0.0.1:8000/healthz) == "{\"ok\":true,\"version\":\"utf8-e2e\"}" ]]'
check "the launcher's log lies beside the program" test -s "$app/K418Monitor.log"
check "the log names the configuration file" \
  grep -qaF 'Using config file: ' <(grep -aF 'Réglages\config été.yaml' "$app/K418Monitor.log")
check "the back end's log lies beside it" test -s "$app/K418Monitor-backend.log"
check "/debug/log shows the back end reading that file" \
  grep -qF "[cfg] loaded: " <(curl -s -m 5 'http://127.0.0.1:8000/debug/log?n=500' | grep -F 'config été.yaml')
answer=$(curl -s -m 10 -X POST http://127.0.0.1:8000/mode/sim)
check "POST /mode/sim answers ok" grep -q '"ok":true' <<<"$answer"
sim_started() { grep -qaF '[sim] started simulator EXE: ' "$app/K418Monitor-backend.log"; }
wait_for 60 sim_started
started_line=$(grep -aF '[sim] started simulator EXE: ' "$app/K418Monitor-backend.log" | head -1)
sim_winpid=$(sed -n 's/.*(pid=\([0-9]*\)).*/\1/p' <<<"$started_line")
check "tiltbench.exe started from the program folder" \
  grep -qF 'Jérôme Дом 東京 app\tiltbench.exe (pid=' <<<"$started_line"
check "rows are recorded in the named logging folder" wait_for 60 bash -c "(( \$(cat '$app/Mesures été Данные 測定'/*.csv 2>/dev/null | wc -l) >= 3 ))"
check "no folder with a garbled name appeared" \
  test "$(find "$app" -maxdepth 1 -type d -name '*Ã*' | wc -l)" -eq 0

# -- taskkill without /F -------------------------------------------------------------
pid1=$(winpid_in_log "$log" 1)
check "the hidden window is up" test -n "$pid1"
stop_monitor "$pid1" "$first"
check "taskkill without /F ends it with status 0" test $? -eq 0
check "its back end ended before it did" grep -qaF 'HTTP server stopped' "$app/K418Monitor.log"
check "with nothing left past the stop's bound" \
  bash -c "! grep -qaF 'did not end within' '$app/K418Monitor.log'"
check "the port is free again" wait_for 20 port_closed 8000

# -- second start: the attached form, which reaches the back end through -----------
# K418_CONFIG (the launcher sets it to the absolute path)
start_win "$app/K418Monitor.exe" second.out '--config=Réglages\config été.yaml'
second=$last_pid
check "K418_CONFIG names the same file" \
  wait_for 90 bash -c '[[ $(curl -s -m 2 http://127.0.0.1:8000/healthz) == "{\"ok\":true,\"version\":\"utf8-e2e\"}" ]]'
check "the back end read the absolute path K418_CONFIG gave" \
  grep -qaF 'Réglages\config été.yaml' <(grep -aF '[cfg] loaded: Z:\' "$app/K418Monitor-backend.log")
check "the guard was free: no other instance seen" \
  test "$(grep -ac 'Another instance seems to be running' "$app/K418Monitor.log")" -eq 0
stop_monitor "$(winpid_in_log "$log" 2)" "$second"
check "the second start ends with status 0 as well" test $? -eq 0

finish "$app" first.out second.out K418Monitor.log K418Monitor-backend.log
