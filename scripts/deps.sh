#!/usr/bin/env bash
# Installs, from Debian's packages only, what is missing to build K418Monitor
# (and, with --test, to run its tests). Run as root on Debian 12.
set -euo pipefail

build_pkgs=(cmake ninja-build g++ libboost1.81-dev nlohmann-json3-dev libyaml-cpp-dev libzip-dev
  libcli11-dev libspdlog-dev libfmt-dev iputils-ping libmosquitto-dev libcurl4-openssl-dev)
test_pkgs=(libgtest-dev libgmock-dev chromium clang-14 libclang-rt-14-dev clang-format-14 wrk
  nginx-light curl unzip python3 python3-yaml xdg-utils iproute2 mosquitto python3-prometheus-client
  python3-aiosmtpd openssl influxdb)

pkgs=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then pkgs+=("${test_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The page's libraries come from npm at build time; a machine may already
# have Node.js from elsewhere, with npm inside it.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
