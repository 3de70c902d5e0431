#!/bin/sh
# netns.sh PROGRAM ARGS... — runs a test in a network namespace of its own
# with loopback up, so that the fixed ports (8000, 8765, 4001-4003) and every
# port it picks are its own. As root a plain namespace; otherwise one inside
# a user namespace where the system allows those. Where it refuses both (or
# `ip` is missing), the test runs on the machine's network and says so;
# CMake then serialises such tests with a lock (netns.sh --check tells it).
set -u
ns=
if command -v ip >/dev/null 2>&1; then
  if unshare -n true 2>/dev/null; then
    ns="unshare -n"
  elif unshare -rn true 2>/dev/null; then
    ns="unshare -rn"
  fi
fi
if [ "${1:-}" = --check ]; then
  [ -n "$ns" ]
  exit
fi
if [ -n "$ns" ]; then
  exec $ns sh -c 'ip link set lo up && exec "$@"' netns.sh "$@"
fi
echo "netns.sh: no network namespace on this system (needs root or user namespaces, and iproute2):" \
  "running on the machine's ports" >&2
exec "$@"
