#!/usr/bin/env bash
# K418Monitor.exe and tiltbench.exe under Wine, watched from Linux the way an
# operator's workstation would use them: the windowed program starts and
# answers /healthz, a second start ends with 0 through the named mutex, a
# switch to "sim" starts tiltbench.exe, which outlives K418Monitor.exe and
# keeps no part of its guard; with an admin added by --add-user the next
# start wants a login for an edit. The browser is a stand-in xdg-open.
#
# e2e.sh PROGRAM_DIR OBJDUMP — PROGRAM_DIR holds the two programs and web/.
# Uses the fixed ports 8000, 8765 and 4001-4003.
set -uo pipefail
programs=$1
objdump=$2
source "$(dirname "$0")/e2e_common.sh"

work=$(mktemp -d /tmp/k418-win-e2e.XXXXXX)
scratch=$work

# One poll of the line protocol; prints the reply line.
poll() {
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf '*9900XY\r\n' >&3
  local line
  IFS= read -r -t 5 line <&3
  exec 3>&-
  [[ -n $line ]] && echo "$line"
}
log_count() { grep -s -c -F "$1" "$work/K418Monitor.log" || true; }
# The stand-in browser was called at least N times on the base address.
opened_at_least() { (($(cat "$work/opened" 2>/dev/null | grep -c '^http://127.0.0.1:8000') >= $1)); }

# -- the programs as built ------------------------------------------------------
dlls() { "$objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u; }
system_dlls_only() {
  local d
  for d in $(dlls "$1"); do
    case $d in
      kernel32.dll | user32.dll | advapi32.dll | shell32.dll | ole32.dll | ws2_32.dll | \
        mswsock.dll | bcrypt.dll | msvcrt.dll | crypt32.dll | secur32.dll) ;;
      *) echo "  $1 needs $d"; return 1 ;;
    esac
  done
}
check "K418Monitor.exe is a windowed program" \
  grep -q 'Subsystem.*Windows GUI' <("$objdump" -p "$programs/K418Monitor.exe")
check "tiltbench.exe is a console program" \
  grep -q 'Subsystem.*Windows CUI' <("$objdump" -p "$programs/tiltbench.exe")
check "K418Monitor.exe needs only system DLLs" system_dlls_only "$programs/K418Monitor.exe"
check "tiltbench.exe needs only system DLLs" system_dlls_only "$programs/tiltbench.exe"

# -- a program folder -------------------------------------------------------------
require_free_ports 8000 8765 4001 4002 4003
program_folder "$work" K418Monitor.exe tiltbench.exe
three_sensors_config e2e ./log >"$work/config.yaml"
stand_in_browser "$work"
cd "$work"
start() { start_win "$work/K418Monitor.exe" "$@"; }  # output-file arguments...

# -- first start ----------------------------------------------------------------------
start first.out --config config.yaml
first=$last_pid
check "/healthz answers from Linux" wait_for 90 serving
check "/healthz gives the configuration's version" \
  test "$(healthz)" = '{"ok":true,"version":"e2e"}'
check "the browser call reached xdg-open" wait_for 30 opened_at_least 1

# -- second start ---------------------------------------------------------------------
timeout 90 wine "$work/K418Monitor.exe" >second.out 2>&1
check "a second start ends with status 0" test $? -eq 0
check "the second start says why" \
  test "$(log_count 'INFO root: Another instance seems to be running. Exiting this launcher.')" -eq 1
check "the second start opened the browser on the first" wait_for 30 opened_at_least 2
check "the mutex served: port 8765 was never bound" bash -c '! (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null'
check "the first instance still serves" test "$(healthz)" = '{"ok":true,"version":"e2e"}'

# The Windows ping, run without a shell, its report decoded.
answer=$(curl -s -m 20 'http://127.0.0.1:8000/diag/ping?host=127.0.0.1')
check "/diag/ping runs the Windows ping" grep -q '"platform":"windows".*"stdout":".*127\.0\.0\.1' <<<"$answer"

# -- switch to sim --------------------------------------------------------------------
answer=$(curl -s -m 10 -X POST http://127.0.0.1:8000/mode/sim)
check "POST /mode/sim answers ok" grep -q '"ok":true' <<<"$answer"
check "tiltbench.exe serves ports 4001-4003" wait_for 60 bash -c \
  '(exec 3<>/dev/tcp/127.0.0.1/4001 && exec 4<>/dev/tcp/127.0.0.1/4002 && exec 5<>/dev/tcp/127.0.0.1/4003) 2>/dev/null'
# Wine shows the folder as Z:\tmp\k418-win-e2e.XXXXXX.
started_line=$(grep -F '[sim] started simulator EXE: ' first.out | head -1)
sim_winpid=$(sed -n 's/.*(pid=\([0-9]*\)).*/\1/p' <<<"$started_line")
check "the starter started tiltbench.exe of the program folder" \
  grep -qF "$(basename "$work")\\tiltbench.exe (pid=" <<<"$started_line"
check "tiltbench.exe answers a poll" poll 4001
check "the readings reach the back end" wait_for 30 bash -c \
  'curl -s -m 2 http://127.0.0.1:8000/status | grep -q "\"online\": *true"'

# -- K418Monitor.exe ends, tiltbench.exe goes on ---------------------------------------
kill -9 "$first"
wait "$first" 2>/dev/null
check "K418Monitor.exe has ended" wait_for 20 bash -c '! (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null'
check "tiltbench.exe outlives K418Monitor.exe" poll 4001

# An admin added from the command line (the password twice on standard
# input, not a console): the next start wants a login for changes.
printf 'ada-win-pw-4Hs\nada-win-pw-4Hs\n' |
  timeout 90 wine "$work/K418Monitor.exe" -c config.yaml --add-user ada --role admin >add.out 2>&1
check "--add-user writes an Argon2id hash" grep -q 'argon2id' config.yaml

# The simulator kept no handle on the guard: a new start takes it.
start third.out --config config.yaml
check "a new start after the first ended serves again" wait_for 90 serving
check "and did not take itself for another instance" \
  test "$(log_count 'Another instance seems to be running')" -eq 1
sampling() { curl -s -o /dev/null -w '%{http_code}' -m 10 -H 'Content-Type: application/json' \
  -d '{"period_s": 2}' "$@" http://127.0.0.1:8000/config/sampling; }
check "an edit without a login is refused" test "$(sampling)" = 401
cookie=$(curl -s -m 30 -D - -o /dev/null -H 'Content-Type: application/json' \
  -d '{"name": "ada", "password": "ada-win-pw-4Hs"}' http://127.0.0.1:8000/login |
  sed -n 's/^Set-Cookie: \(k418_session=[0-9a-f]*\).*/\1/ip')
check "the admin signs in" test -n "$cookie"
check "and edits" test "$(sampling -H "Cookie: $cookie")" = 200

finish "$work" first.out second.out add.out third.out K418Monitor.log
