#!/usr/bin/env bash
# K418Monitor.exe on a French Windows (code page 1252, French system
# messages), watched from Linux: with port 8000 taken by another program the
# message box says so in French, what to do, and the record below; once the
# port is free, a sensor that refuses the connection is reported with the
# system's "Connexion refusée" in /debug/log as UTF-8, not in the ANSI code
# page.
#
# e2e_texts.sh PROGRAM_DIR READ_BOX — PROGRAM_DIR holds the two programs and
# web/; READ_BOX the box reader. Needs a display and the French locale in the
# environment (LC_ALL, LOCPATH); uses the fixed port 8000.
set -uo pipefail
programs=$1
read_box=$2
source "$(dirname "$0")/e2e_common.sh"

work=$(mktemp -d /tmp/k418-win-texts.XXXXXX)
scratch=$work
valid_utf8() { iconv -f UTF-8 -t UTF-8 "$1" >/dev/null 2>&1; }

require_free_ports 8000
program_folder "$work" K418Monitor.exe
# A sensor on a port nobody listens on: each connection is refused.
cat >"$work/config.yaml" <<'YAML'
version: "texts"
mode: real
profiles:
  real:
    sampling: {period_s: 0.5}
    serial:
      mode: raw_tcp
      sensors:
        - {name: s1, address: "127.0.0.1:4009", format: SIM}
logging: {directory: ./log}
YAML
cd "$work"

# -- port 8000 taken ---------------------------------------------------------------
python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the TIME_WAIT of the test before
s.bind(("0.0.0.0", 8000))
s.listen()
print("ready", flush=True)
time.sleep(600)' >holder.out &
holder=$!
started_pids+=($holder)
if ! wait_for 20 grep -q ready holder.out; then
  echo "FAIL: could not hold port 8000"
  exit 1
fi
start_win "$work/K418Monitor.exe" first.out
first=$last_pid
timeout 120 wine "$read_box" >box.txt 2>/dev/null
check "a message box came" test $? -eq 0
check "the box says the port is taken and what to do" \
  grep -qF 'Le port 8000 est déjà utilisé par un autre programme (' box.txt
check "and how" grep -qF ' : fermez-le ou ' box.txt
check "the record below it" \
  grep -qF 'Détail technique : The server could not start: cannot listen on 0.0.0.0:8000: ' box.txt
check "the box's text is UTF-8" valid_utf8 box.txt
if wait_for 60 bash -c "! kill -0 $first 2>/dev/null"; then
  wait "$first"
  check "the start ended with status 2 once the box was closed" test $? -eq 2
else
  fail "the start still runs after its box was closed"
  kill -9 "$first"
fi
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null

# -- a refused connection, in French -----------------------------------------------------
start_win "$work/K418Monitor.exe" second.out
check "/healthz answers" wait_for 90 serving
refused() {
  curl -s -m 2 'http://127.0.0.1:8000/debug/log?n=200' >debug.json
  grep -qF '127.0.0.1:4009 (Connexion refusée)' debug.json
}
check "/debug/log names the refused connection in French" wait_for 60 refused
check "/debug/log is UTF-8" valid_utf8 debug.json

finish "$work" box.txt first.out second.out debug.json K418Monitor.log
