#!/usr/bin/env bash
# Soak: K418Monitor polling tiltbench over TCP at 0.1 s for a while (default
# 600 s), a fault injected every 30 s (simulator killed and restarted, a
# reconnect request, a period edit). Prints resident memory over time, the
# faults recovered and the rows recorded.
# Usage: bench/soak/soak.sh [build-folder] [seconds]
set -euo pipefail
build=$(realpath "${1:-build}")
secs=${2:-600}
work=$(mktemp -d)
sim=""
trap 'kill $mon $sim 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
cat > config.yaml <<CONF
mode: real
profiles:
  real:
    sampling: {period_s: 0.1}
    serial:
      sensors:
      - {name: s1, address: '127.0.0.1:4001', format: SIM}
      - {name: s2, address: '127.0.0.1:4002', format: XDR}
      - {name: s3, address: '127.0.0.1:4003', format: TCM}
logging: {directory: ./log, skew_tol_s: 0.03, flush_margin_s: 0.02}
CONF
start_sim() { "$build/tiltbench" --delay-mode none > sim.out 2>&1 & sim=$!; }
start_sim
NO_AUTO_OPEN=1 PATH="/nonexistent:$PATH" "$build/K418Monitor" -c config.yaml > mon.out 2>&1 &
mon=$!
for _ in $(seq 100); do curl -sf http://127.0.0.1:8000/healthz >/dev/null && break; sleep 0.1; done
online() { curl -sf http://127.0.0.1:8000/status | python3 -c 'import json,sys; print(sum(s["online"] for s in json.load(sys.stdin)["sensors"]))'; }
rss() { awk '/VmRSS/ {print $2}' /proc/$mon/status; }
echo "t_s rss_kb online"
start=$(date +%s); next_fault=30; faults=0; recovered=0; k=0
while (( $(date +%s) - start < secs )); do
  sleep 10
  t=$(( $(date +%s) - start ))
  echo "$t $(rss) $(online)"
  if (( t >= next_fault )); then
    case $((k % 3)) in
      0) kill -9 $sim; wait $sim 2>/dev/null || true; sleep 3; start_sim ;;
      1) for s in s1 s2 s3; do curl -sf -X POST http://127.0.0.1:8000/sensor/$s/reconnect >/dev/null; done ;;
      2) curl -sf -X POST -H 'Content-Type: application/json' -d '{"period_s": 0.1}' http://127.0.0.1:8000/config/sampling >/dev/null ;;
    esac
    faults=$((faults + 1)); k=$((k + 1)); next_fault=$((next_fault + 30))
    for _ in $(seq 150); do [[ "$(online)" == 3 ]] && { recovered=$((recovered + 1)); break; }; sleep 0.1; done
  fi
done
kill -0 $mon && alive=yes || alive=no
rows=$(($(wc -l < log/data_inclinos_real.csv) - 1))
torn=$(python3 - <<'PY'
lines=open("log/data_inclinos_real.csv","rb").read().split(b"\r\n")
n=len(lines[0].split(b","))
print(sum(1 for l in lines[1:] if l and len(l.split(b","))!=n))
PY
)
echo "monitor alive: $alive; faults injected: $faults, recovered (3 sensors online within 15 s): $recovered; rows: $rows; torn rows: $torn"
