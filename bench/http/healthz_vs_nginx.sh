#!/usr/bin/env bash
# GET /healthz of K418Monitor over 50 keep-alive connections with wrk, side
# by side in one run with nginx (one worker process) serving a 2 KB static
# file. Prints for each server the requests per second, the CPU seconds it
# used (utime + stime from /proc, its child processes included) and the
# requests per CPU-second; then the same with each server pinned to one CPU
# (taskset; wrk kept off that CPU). Goal, pinned: /healthz >= 1.0x nginx.
# Usage: bench/http/healthz_vs_nginx.sh [build-folder] [seconds] [cpu-to-pin]
set -euo pipefail
build=$(realpath "${1:-build}")
secs=${2:-10}
# The CPUs this script was given (taskset -c 12-14 ... keeps every process
# within them), one a line.
allowed=$(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
pin=${3:-$(tail -1 <<<"$allowed")}
others=$(grep -vx "$pin" <<<"$allowed" | paste -sd, -)
[ -n "$others" ] || others=$pin
work=$(mktemp -d)
mon='' ngx=''
stop() {
  for p in $mon $ngx; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  mon='' ngx=''
}
trap 'stop; rm -rf "$work"' EXIT
tck=$(getconf CLK_TCK)

# CPU ticks of a process and of its direct children (nginx's worker).
ticks() {
  local total=0 f p
  for f in /proc/[0-9]*/stat; do
    # Fields after the command name: state is 3, ppid 4, utime 14, stime 15.
    read -r -a a <<<"$(sed 's/^.*) //' "$f" 2>/dev/null)" || continue
    p=${f#/proc/}
    p=${p%/stat}
    if [ "$p" = "$1" ] || [ "${a[1]:-}" = "$1" ]; then
      total=$((total + a[11] + a[12]))
    fi
  done 2>/dev/null
  echo "$total"
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/ngx"
head -c 2048 /dev/zero | tr '\0' 'x' >"$work/www/file.json"
cat >"$work/ngx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/ngx/nginx.pid;
error_log $work/ngx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/ngx; proxy_temp_path $work/ngx; fastcgi_temp_path $work/ngx;
  uwsgi_temp_path $work/ngx; scgi_temp_path $work/ngx;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
cp "$(dirname "$0")/../../config.yaml" "$work/config.yaml"

# start PREFIX...: both servers, each under the command prefix given.
start() {
  "$@" nginx -c "$work/ngx/nginx.conf" -p "$work/ngx" &
  ngx=$!
  (cd "$work" && NO_AUTO_OPEN=1 PATH="/nonexistent:$PATH" exec "$@" "$build/K418Monitor" -c config.yaml >"$work/mon.out" 2>&1) &
  mon=$!
  for _ in $(seq 100); do curl -sf http://127.0.0.1:8000/healthz >/dev/null && break; sleep 0.1; done
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/file.json" >/dev/null && break; sleep 0.1; done
}

# measure PID URL WRK-PREFIX...: prints "requests/s cpu-seconds".
measure() {
  local pid=$1 url=$2 t0 t1 rps
  shift 2
  t0=$(ticks "$pid")
  rps=$("$@" wrk -t2 -c50 -d"${secs}s" "$url" | awk '/Requests\/sec/ {print $2}')
  t1=$(ticks "$pid")
  echo "$rps $(echo "($t1 - $t0) / $tck" | bc -l)"
}

report() {
  local label=$1 o=($2) t=($3)
  local ours_per theirs_per
  ours_per=$(echo "${o[0]} * $secs / ${o[1]}" | bc -l)
  theirs_per=$(echo "${t[0]} * $secs / ${t[1]}" | bc -l)
  echo "$label"
  printf '  K418Monitor /healthz: %10.0f req/s  %6.2f CPU-s  %8.0f req per CPU-s\n' "${o[0]}" "${o[1]}" "$ours_per"
  printf '  nginx 2 KB file:      %10.0f req/s  %6.2f CPU-s  %8.0f req per CPU-s\n' "${t[0]}" "${t[1]}" "$theirs_per"
  printf '  ratio: %.2f req/s, %.2f per CPU-second\n' "$(echo "${o[0]} / ${t[0]}" | bc -l)" \
    "$(echo "$ours_per / $theirs_per" | bc -l)"
}

echo "load average before: $(uptime | sed 's/.*load average: //'); CPUs $(paste -sd, <<<"$allowed")"
start
ours=$(measure "$mon" http://127.0.0.1:8000/healthz)
theirs=$(measure "$ngx" "http://127.0.0.1:$port/file.json")
stop
report "free to use every CPU (wrk -t2 -c50 -d${secs}s):" "$ours" "$theirs"

start taskset -c "$pin"
ours=$(measure "$mon" http://127.0.0.1:8000/healthz taskset -c "$others")
theirs=$(measure "$ngx" "http://127.0.0.1:$port/file.json" taskset -c "$others")
stop
report "each server pinned to CPU $pin, wrk on the others (goal >= 1.0 pinned):" "$ours" "$theirs"
echo "load average after: $(uptime | sed 's/.*load average: //')"
