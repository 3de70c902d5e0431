#!/usr/bin/env bash
# K418Monitor.exe under Wine publishing to Debian's Linux broker on loopback:
# readings of every sensor arrive in order under the prefix, the retained
# status says "online", /status and /metrics show the publisher connected, a
# taskkill without /F leaves "state":"offline"; a second start with `tls: true` is
# refused with a clear message on /status (the Windows build has no TLS).
#
# e2e_mqtt.sh PROGRAM_DIR — holds K418Monitor.exe and web/. Needs a display
# (the hidden window); uses the fixed port 8000 and a free port for the broker.
set -uo pipefail
programs=$1
source "$(dirname "$0")/../support/checks.sh"

work=$(mktemp -d /tmp/k418-win-mqtt.XXXXXX)
scratch=$work

winpid_in_log() {  # the launcher's Windows process id, from its n-th start's line
  grep -a 'Window ready (pid=' "$work/K418Monitor.log" | sed -n "${1}s/.*(pid=\([0-9]*\)).*/\1/p"
}
stop_monitor() {  # n-th start, its Linux pid
  local winpid
  winpid=$(winpid_in_log "$1")
  [[ -n $winpid ]] && wine taskkill /PID "$winpid" >/dev/null 2>&1
  wait_for 30 bash -c "! kill -0 $2 2>/dev/null"
  wait_for 20 port_closed 8000
}

# -- the broker, on a free port ------------------------------------------------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/broker.log" 2>&1 &
started_pids+=($!)
listening() { (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; }
check "the broker listens" wait_for 20 listening
# -d: the subscriber says when the broker acknowledged its subscription.
# Line-buffered: the SUBACK line is in the file as soon as it is printed.
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$port" -t 'win/#' -v -d >"$work/sub.out" 2>&1 &
started_pids+=($!)
check "the subscriber is subscribed" wait_for 20 grep -q 'received SUBACK' "$work/sub.out"

cp "$programs/K418Monitor.exe" "$work/"
cp -r "$programs/web" "$work/web"
config() {  # extra lines of the mqtt section
  cat <<YAML
version: "mqtt-e2e"
mode: sim
profiles:
  sim:
    sampling: {period_s: 0.2}
  real:
    sampling: {period_s: 1.0}
    serial: {mode: raw_tcp, sensors: []}
logging: {directory: "log"}
mqtt:
  host: 127.0.0.1
  port: $port
  client_id: k418-wine
  topic_prefix: win
  qos: 1
  retry_min_s: 0.2
  retry_max_s: 1
$1
YAML
}
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$*" >>"%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH=$work/bin:$PATH
cd "$work"

# -- publishing ------------------------------------------------------------------
config "" >config.yaml
wine "$work/K418Monitor.exe" --config config.yaml >first.out 2>&1 &
first=$!
started_pids+=($first)
check "the monitor answers" wait_for 90 serving
readings() { grep -c "^win/$1/reading {" "$work/sub.out"; }
enough() { for s in sensor1 sensor2 sensor3; do (($(readings $s) >= 10)) || return 1; done; }
check "ten readings of every sensor arrive" wait_for 60 enough
check "the retained status says online" grep -q '^win/status {"state":"online"' sub.out
check "a reading has sensor, t, x, y and temp" \
  grep -qE '^win/sensor1/reading \{"sensor":"sensor1","t":[0-9.e+]+,"x":[-0-9.e+]+,"y":[-0-9.e+]+,"temp":[-0-9.e+]+\}$' sub.out
in_order() {  # the times of one sensor's readings only grow
  grep "^win/sensor2/reading " sub.out | sed 's/.*"t":\([^,]*\),.*/\1/' |
    python3 -c 'import sys; t=[float(l) for l in sys.stdin]; sys.exit(0 if t == sorted(t) and len(set(t)) == len(t) else 1)'
}
check "one sensor's readings come once each, in order" in_order
status=$(curl -s -m 5 http://127.0.0.1:8000/status)
check "/status: the publisher is connected" grep -q '"publisher":{"enabled":true,"connected":true' <<<"$status"
check "/metrics: k418_mqtt_connected 1" grep -qx 'k418_mqtt_connected 1' <(curl -s -m 5 http://127.0.0.1:8000/metrics)
stop_monitor 1 "$first"
check "a stop without /F leaves the status offline" wait_for 20 grep -q '^win/status {"state":"offline"' sub.out

# -- TLS asked for: refused, said on /status -----------------------------------------
connections() { grep -c 'New client connected.* as k418-wine' "$work/broker.log"; }
before=$(connections)
config "  tls: true" >config.yaml
wine "$work/K418Monitor.exe" --config config.yaml >second.out 2>&1 &
second=$!
started_pids+=($second)
check "the monitor answers with tls: true" wait_for 90 serving
status=$(curl -s -m 5 http://127.0.0.1:8000/status)
check "/status says that TLS is not available" \
  grep -q '"last_error":"mqtt: TLS is not available in this build' <<<"$status"
check "nothing connects to the broker" test "$(connections)" -eq "$before"
stop_monitor 2 "$second"

if ((failures)); then
  echo "---- /status"
  echo "$status"
  for f in sub.out broker.log first.out second.out K418Monitor.log K418Monitor-backend.log; do
    echo "---- $f"
    tail -n 30 "$work/$f" 2>/dev/null
  done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
