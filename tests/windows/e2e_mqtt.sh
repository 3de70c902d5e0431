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
source "$(dirname "$0")/e2e_common.sh"

work=$(mktemp -d /tmp/k418-win-mqtt.XXXXXX)
scratch=$work

stop() {  # n-th start, its Linux pid
  stop_monitor "$(winpid_in_log "$work/K418Monitor.log" "$1")" "$2"
  wait_for 20 port_closed 8000
}

# -- the broker, on a free port ------------------------------------------------
port=$(free_port)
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

program_folder "$work" K418Monitor.exe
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
stand_in_browser "$work"
cd "$work"

# -- publishing ------------------------------------------------------------------
config "" >config.yaml
start_win "$work/K418Monitor.exe" first.out --config config.yaml
first=$last_pid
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
stop 1 "$first"
check "a stop without /F leaves the status offline" wait_for 20 grep -q '^win/status {"state":"offline"' sub.out

# -- TLS asked for: refused, said on /status -----------------------------------------
connections() { grep -c 'New client connected.* as k418-wine' "$work/broker.log"; }
before=$(connections)
config "  tls: true" >config.yaml
start_win "$work/K418Monitor.exe" second.out --config config.yaml
second=$last_pid
check "the monitor answers with tls: true" wait_for 90 serving
status=$(curl -s -m 5 http://127.0.0.1:8000/status)
check "/status says that TLS is not available" \
  grep -q '"last_error":"mqtt: TLS is not available in this build' <<<"$status"
check "nothing connects to the broker" test "$(connections)" -eq "$before"
stop 2 "$second"

if ((failures)); then
  echo "---- /status"
  echo "$status"
fi
finish "$work" sub.out broker.log first.out second.out K418Monitor.log K418Monitor-backend.log
