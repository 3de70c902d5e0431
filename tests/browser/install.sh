#!/bin/bash
# Makes sure Chromium and this folder's npm packages are there; the browser
# tests and the page benchmark run it. npm ci runs again only when the
# lock file changed since the last install. install.sh DIR installs the
# packages into DIR/node_modules instead (the page benchmark's build folder).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The browser tests start side by side: one install at a time (apt and npm
# ci in one folder do not run twice at once).
exec 9>"${TMPDIR:-/tmp}/k418-browser-install.lock"
flock 9

if [ ! -x /usr/bin/chromium ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing chromium (Debian package)"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends chromium >/dev/null ||
      { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends chromium >/dev/null; }
  else
    echo "chromium is missing: apt-get install chromium" >&2
    exit 1
  fi
fi

dest="${1:-$here}"
mkdir -p "$dest"
if [ "$dest" != "$here" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$dest/"
fi
stamp="$dest/node_modules/.k418-installed-lock"
if ! cmp -s "$here/package-lock.json" "$stamp" 2>/dev/null; then
  (cd "$dest" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  cp "$here/package-lock.json" "$stamp"
fi
