# Shared by the scripts that start the real programs and watch them from
# outside: checks counted as they go, waits with a limit, what the monitor on
# port 8000 answers, and the clean-up of what a script started. Sourced.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() {  # description command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
wait_for() {  # seconds command...
  local limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    (($(date +%s) >= limit)) && return 1
    sleep 0.2
  done
}
healthz() { curl -s -m 2 http://127.0.0.1:8000/healthz; }
serving() { healthz >/dev/null; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_closed() { ! port_open "$1"; }

# Kills the processes in started_pids and the simulator's Windows process
# (sim_winpid), then removes the script's folder (scratch). Set as the EXIT trap.
started_pids=()
sim_winpid=
scratch=
cleanup() {
  for p in "${started_pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  [[ -n $sim_winpid ]] && wine taskkill /F /PID "$sim_winpid" >/dev/null 2>&1
  [[ -n $scratch ]] && rm -rf "$scratch"
}
trap cleanup EXIT
