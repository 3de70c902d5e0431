#!/usr/bin/env bash
# GET /healthz of K418Monitor over 50 keep-alive connections with wrk, side
# by side in one run with nginx (one worker process) serving a 2 KB static
# file. Prints both rates and their ratio (goal: at least 0.8).
# Usage: bench/http/healthz_vs_nginx.sh [build-folder] [seconds]
set -euo pipefail
build=$(realpath "${1:-build}")
secs=${2:-10}
work=$(mktemp -d)
trap 'kill $mon $ngx 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

# nginx, one worker, on a free port.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/ngx"
head -c 2048 /dev/zero | tr '\0' 'x' > "$work/www/file.json"
cat > "$work/ngx/nginx.conf" <<CONF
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
nginx -c "$work/ngx/nginx.conf" -p "$work/ngx" &
ngx=$!

# K418Monitor on the shipped configuration, in a scratch folder.
cp "$(dirname "$0")/../../config.yaml" "$work/config.yaml"
(cd "$work" && NO_AUTO_OPEN=1 PATH="/nonexistent:$PATH" exec "$build/K418Monitor" -c config.yaml > "$work/mon.out" 2>&1) &
mon=$!
for _ in $(seq 100); do curl -sf http://127.0.0.1:8000/healthz >/dev/null && break; sleep 0.1; done
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/file.json" >/dev/null && break; sleep 0.1; done

rate() { wrk -t2 -c50 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
ours=$(rate http://127.0.0.1:8000/healthz)
theirs=$(rate "http://127.0.0.1:$port/file.json")
printf 'K418Monitor /healthz: %s req/s\nnginx 2 KB file:     %s req/s\nratio: %.2f (goal >= 0.8)\n' \
  "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
