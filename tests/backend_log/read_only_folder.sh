#!/usr/bin/env bash
# K418Monitor started from a program folder that cannot be written (a
# read-only bind mount in a mount namespace of its own): both log files and
# the default logging folder go to $XDG_STATE_HOME/K418Monitor, the log says
# so, and SIGTERM still ends it with status 0.
#
# read_only_folder.sh PROGRAM_DIR — holds K418Monitor and web/. Port 8000.
set -uo pipefail
programs=$1
if ! unshare -m true 2>/dev/null; then
  echo "no mount namespace here (needs root): skipped"
  exit 0
fi
source "$(dirname "$0")/../support/checks.sh"
top=$(mktemp -d /tmp/k418-ro.XXXXXX)
scratch=$top
prog=$top/prog
state=$top/state
mkdir -p "$prog" "$state" "$top/bin"
cp "$programs/K418Monitor" "$prog/"
cp -r "$programs/web" "$prog/web"
printf 'version: "ro"\nmode: real\nprofiles:\n  real:\n    serial: {mode: raw_tcp, sensors: []}\n' \
  >"$prog/config.yaml"
printf '#!/bin/sh\nexit 0\n' >"$top/bin/xdg-open"
chmod +x "$top/bin/xdg-open"

PATH=$top/bin:$PATH XDG_STATE_HOME=$state unshare -m bash -c '
  mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" || exit 97
  cd "$1" && exec ./K418Monitor --config config.yaml' _ "$prog" >"$top/out" 2>&1 &
pid=$!
started_pids+=("$pid")
check "it serves" wait_for 60 bash -c 'curl -s -m 2 http://127.0.0.1:8000/healthz | grep -q "\"ro\""'
home=$state/K418Monitor
check "the launcher's log went to the user's folder" test -s "$home/K418Monitor.log"
check "the back end's log beside it" test -s "$home/K418Monitor-backend.log"
check "nothing was written in the program folder" \
  test "$(find "$prog" -name '*.log' | wc -l)" -eq 0
check "the log says where" grep -qF "cannot be written: log files go to $home" "$home/K418Monitor.log"
check "the default logging folder is there too" test -d "$home/log"
kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
check "SIGTERM ends it with status 0" test "$rc" -eq 0
if ((failures)); then
  tail -n 30 "$top/out" "$home"/*.log 2>/dev/null
  exit 1
fi
echo "all checks passed"
