# What the scripts that run the Windows programs under Wine share (sourced
# after they set `programs`): the checks of tests/support/checks.sh; a Wine
# prefix and server of the script's own, started here, in the network
# namespace the script runs in (netns.sh), so that the fixed ports are its
# own; a program folder with a stand-in browser; starting and ending
# K418Monitor.exe; and the closing report.
#
# Environment: WINEPREFIX, the script's own prefix (made anew here from
# K418_WINE_TEMPLATE, a prefix set up once by scripts/windows.sh).
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

# -- the prefix and its server --------------------------------------------------
# Linked from the template rather than copied: its 700 MB are read, never
# written. The registry files are what Wine rewrites (a new file over the old),
# and the server's lock file is written in place: those are the script's own.
own_wine_prefix() {
  local template=${K418_WINE_TEMPLATE:-}
  if [[ -z $template || ! -f $template/system.reg ]]; then
    echo "FAIL: no Wine prefix to start from at '$template' (scripts/windows.sh --test sets it up)"
    exit 1
  fi
  if [[ -z ${WINEPREFIX:-} || $WINEPREFIX -ef $template ]]; then
    echo "FAIL: WINEPREFIX must name the script's own prefix, not the template"
    exit 1
  fi
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  local f
  for f in "$template"/* "$template"/.update-timestamp; do
    case ${f##*/} in
      wineserver) ;;
      *.reg | .update-timestamp) cp -p "$f" "$WINEPREFIX/" ;;
      *) cp -al "$f" "$WINEPREFIX/" 2>/dev/null || cp -a "$f" "$WINEPREFIX/" ;;
    esac
  done
  # A server that stays up between the script's programs (each start then
  # costs well under a second instead of 3 s). Wine's sockets live in the
  # server: started here, it is in this script's namespace.
  wineserver -p
  # Wine's own services start with the first program and keep its output
  # open: let them start here, on /dev/null, not on a check's pipe.
  wine cmd /c exit </dev/null >/dev/null 2>&1
}
wine_cleanup() {
  cleanup
  # Ends whatever still runs on the prefix, then the server itself.
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf "$WINEPREFIX"
}
own_wine_prefix
trap wine_cleanup EXIT

# -- a program folder --------------------------------------------------------------
# Exits when one of the ports is served already: the checks would see another program.
require_free_ports() {
  local p
  for p in "$@"; do
    if port_open "$p"; then
      echo "FAIL: port $p is taken by another program; nothing to test"
      exit 1
    fi
  done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# program_folder DIR FILE... — DIR gets web/ and the named files of the
# program folder (K418Monitor.exe, tiltbench.exe) or other paths.
program_folder() {
  local dir=$1 f
  shift
  mkdir -p "$dir"
  for f in "$@"; do
    [[ $f == */* ]] || f=$programs/$f
    cp "$f" "$dir/"
  done
  cp -r "$programs/web" "$dir/web"
}

# stand_in_browser DIR — an xdg-open first on PATH (Wine hands it the addresses
# the launcher opens) that notes each call's arguments in DIR/opened.
stand_in_browser() {
  mkdir -p "$1/bin"
  printf '#!/bin/sh\necho "$*" >>"%s/opened"\n' "$1" >"$1/bin/xdg-open"
  chmod +x "$1/bin/xdg-open"
  export PATH=$1/bin:$PATH
}

# three_sensors_config VERSION LOGGING_FOLDER — a configuration whose "sim"
# profile polls tiltbench.exe's three sensors on ports 4001-4003, started in "real".
three_sensors_config() {
  cat <<YAML
version: "$1"
mode: real
profiles:
  sim:
    sampling: {period_s: 0.5}
    serial:
      mode: raw_tcp
      sensors:
        - {name: sensor1, address: "127.0.0.1:4001", format: SIM}
        - {name: sensor2, address: "127.0.0.1:4002", format: XDR}
        - {name: sensor3, address: "127.0.0.1:4003", format: TCM}
    simulator: {delay_mode: network, delay_s: 0.0}
  real:
    sampling: {period_s: 1.0}
    serial: {mode: raw_tcp, sensors: []}
logging: {directory: $2}
YAML
}

# -- the program ---------------------------------------------------------------------
# start_win EXE OUTPUT ARGS... — a Windows program in the background, its
# output in OUTPUT; its Linux pid in last_pid (ended by the clean-up).
start_win() {
  local exe=$1 out=$2
  shift 2
  wine "$exe" "$@" >"$out" 2>&1 &
  last_pid=$!
  started_pids+=("$last_pid")
}
# winpid_in_log LOG N — the launcher's Windows process id, from its n-th start's line.
winpid_in_log() {
  grep -a 'Window ready (pid=' "$1" | sed -n "${2}s/.*(pid=\([0-9]*\)).*/\1/p"
}
# stop_monitor WINPID PID — taskkill without /F, as an operator would end it;
# gives the program's exit status, or 1 when it still runs after 30 s.
stop_monitor() {
  [[ -n $1 ]] && wine taskkill /PID "$1" >/dev/null 2>&1
  wait_for 30 bash -c "! kill -0 $2 2>/dev/null" || return 1
  wait "$2"
}

# -- the report --------------------------------------------------------------------
# finish DIR FILE... — on a failed check the end of each file of DIR, and exit 1.
finish() {
  local dir=$1 f
  shift
  if ((failures)); then
    for f in "$@"; do
      echo "---- $f"
      tail -n 40 "$dir/$f" 2>/dev/null
    done
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
