#!/usr/bin/env bash
# The Windows ZIP as an operator gets it: the two programs, each with its own
# manifest, the operator's notes and a licence notice for each library linked
# into the programs or shipped with the page.
#
# package.sh ZIP
set -uo pipefail
zip=$1
source "$(dirname "$0")/../support/checks.sh"
work=$(mktemp -d /tmp/k418-win-package.XXXXXX)
scratch=$work
unzip -q "$zip" -d "$work" || { echo "FAIL: $zip does not unpack"; exit 1; }
top=$work/K418Monitor-win

# The manifest's identity, as windres stored it (UTF-8 text in the resources).
names_itself() {  # program name
  grep -qaF "<assemblyIdentity type=\"win32\" name=\"$2\"" "$1"
}
check "K418Monitor.exe's manifest names K418Monitor" names_itself "$top/K418Monitor.exe" K418Monitor
check "tiltbench.exe's manifest names tiltbench" names_itself "$top/tiltbench.exe" tiltbench

# Notepad's way: a UTF-8 mark and CRLF line ends, accents intact.
windows_text() {
  [[ $(head -c 3 "$1" | od -An -tx1 | tr -d ' \n') == efbbbf ]] &&
    ! grep -qa $'[^\r]$' <(tail -c +4 "$1") && iconv -f UTF-8 -t UTF-8 "$1" >/dev/null
}
check "LISEZMOI.txt is there, as Notepad reads it" windows_text "$top/LISEZMOI.txt"
for topic in 'Démarrer' 'Quitter' 'Les fichiers' 'data_inclinos_real.csv' 'K418Monitor.log' \
  '%LOCALAPPDATA%\K418Monitor' 'LICENCES'; do
  check "LISEZMOI.txt tells of $topic" grep -qF "$topic" "$top/LISEZMOI.txt"
done
for lib in Boost yaml-cpp libzip zlib libmosquitto spdlog fmt CLI11 nlohmann-json mingw-w64 \
  js-yaml uPlot; do
  f=$top/LICENCES/$lib.txt
  check "LICENCES/$lib.txt holds a notice" bash -c "[[ -s '$f' ]] && grep -qiE 'copyright|licen[cs]e' '$f'"
done

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
