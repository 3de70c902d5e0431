#!/usr/bin/env bash
# Cross-builds the Windows programs K418Monitor.exe and tiltbench.exe on
# Debian 12 with MinGW-w64, and assembles the Windows program folder
# build-win/K418Monitor-win/ (the two programs, web/, config.yaml) and its ZIP.
# With --test it also runs the Windows tests under Wine. Run as root.
#
# Everything comes from Debian's packages: the toolchain and Wine as binaries,
# yaml-cpp, libzip and libmosquitto as source packages built here once into
# build-win-deps/. libmosquitto is built without TLS (Debian has no OpenSSL
# for MinGW): the Windows program refuses `tls: true` in its `mqtt` section.
# libcurl (the notifications) uses Windows' own TLS, Schannel. libsodium (the
# logins' password hashes) is built from its source package too.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
run_tests=0
[[ "${1:-}" == "--test" ]] && run_tests=1
# Compiles in parallel: K418_COMPILE_JOBS (default 2: each Beast/coroutine
# unit takes about 1 GB); tests: up to 6 at once.
jobs=${K418_COMPILE_JOBS:-2}
test_jobs=$(($(nproc) < 6 ? $(nproc) : 6))
deps=$src/build-win-deps
prefix=$deps/prefix
out=$src/build-win
triple=x86_64-w64-mingw32
started=$(date +%s)
step() { echo "== $* ($(($(date +%s) - started)) s) =="; }

# -- packages ---------------------------------------------------------------
step "packages"
bash scripts/deps.sh  # cmake, ninja, the header-only libraries, npm for the page
win_pkgs=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev)
# Wine only for the tests (xvfb: a display for the hidden window and the icon).
# The MQTT test publishes to Debian's Linux broker on loopback.
# locales: the French locale the tests of a French Windows run in.
# aiosmtpd and openssl: the notifications' SMTP server with STARTTLS.
((run_tests)) && win_pkgs+=(wine wine64 googletest curl iproute2 xvfb xauth mosquitto mosquitto-clients
  locales python3-aiosmtpd openssl)
missing=()
for p in "${win_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

toolchain=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" -DK418_WIN_DEPS="$prefix"
  -DCMAKE_BUILD_TYPE=Release)
export K418_WIN_DEPS=$prefix

# -- yaml-cpp and libzip from Debian's source packages ------------------------
fetch_sources() {  # source-package/suite...
  # Source packages of the release suite (the security suite has none to give).
  if ! grep -rqsE '^(Types: *deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
      awk 'BEGIN { RS = ""; ORS = "\n\n" } !/security/ { sub(/Types: *deb/, "Types: deb-src"); print }' \
        /etc/apt/sources.list.d/debian.sources >/etc/apt/sources.list.d/k418-deb-src.sources
    else
      grep -E '^deb ' /etc/apt/sources.list | grep -v security | sed 's/^deb /deb-src /' \
        >/etc/apt/sources.list.d/k418-deb-src.list
    fi
    apt-get update -qq
  fi
  mkdir -p "$deps/src"
  (cd "$deps/src" && apt-get source -qq "$@" >/dev/null)
}

build_dep() {  # name source-dir cmake-options...
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$deps/build-$name" "${toolchain[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >"$deps/build-$name.log"
  cmake --build "$deps/build-$name" -j "$jobs" >>"$deps/build-$name.log"
  cmake --install "$deps/build-$name" >>"$deps/build-$name.log"
}

# The header-only libraries straight from Debian's Linux packages, through a
# folder that holds only them: the Linux include folder itself must never be
# on the MinGW include path. Each gets a small CMake package of its own.
header_packages() {
  local inc=$prefix/include-linux
  mkdir -p "$inc"
  for d in boost nlohmann CLI spdlog fmt; do ln -sfn "/usr/include/$d" "$inc/$d"; done
  local boost_v
  boost_v=$(sed -n 's/^#define BOOST_LIB_VERSION "\([0-9]*\)_\([0-9]*\)".*/\1.\2.0/p' \
    /usr/include/boost/version.hpp)
  shim() {  # package version target [compile definitions]
    local d=$prefix/lib/cmake/$1
    mkdir -p "$d"
    cat >"$d/$1Config.cmake" <<EOF
if(NOT TARGET $3)
  add_library($3 INTERFACE IMPORTED)
  set_target_properties($3 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "$inc"
    INTERFACE_COMPILE_DEFINITIONS "${4:-}")
endif()
EOF
    cat >"$d/$1ConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION $2)
if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
  set(PACKAGE_VERSION_EXACT TRUE)
endif()
if(NOT PACKAGE_FIND_VERSION OR (PACKAGE_FIND_VERSION_MAJOR EQUAL "$(cut -d. -f1 <<<"$2")"
    AND PACKAGE_FIND_VERSION VERSION_LESS_EQUAL PACKAGE_VERSION))
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF
  }
  shim Boost "$boost_v" Boost::headers
  shim nlohmann_json "$(dpkg-query -W -f='${Version}' nlohmann-json3-dev | cut -d- -f1)" \
    nlohmann_json::nlohmann_json
  shim CLI11 "$(dpkg-query -W -f='${Version}' libcli11-dev | cut -d- -f1 | cut -d+ -f1)" CLI11::CLI11
  # Debian's spdlog wants an external fmt: both header-only here. Wide file
  # names: a log file's path is opened as the wide path it is, not through
  # the ANSI code page.
  shim spdlog "$(dpkg-query -W -f='${Version}' libspdlog-dev | cut -d: -f2 | cut -d- -f1)" \
    spdlog::spdlog "SPDLOG_HEADER_ONLY;FMT_HEADER_ONLY;SPDLOG_WCHAR_FILENAMES"
}

stamp=$deps/prefix.stamp
if [[ ! -f $stamp ]]; then
  step "yaml-cpp and libzip for MinGW"
  rm -rf "$deps"
  mkdir -p "$deps"
  fetch_sources yaml-cpp/bookworm libzip/bookworm
  build_dep yaml-cpp "$(ls -d "$deps"/src/yaml-cpp-*/ | head -1)" -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
  build_dep libzip "$(ls -d "$deps"/src/libzip-*/ | head -1)" -DBUILD_TOOLS=OFF \
    -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF
  touch "$stamp"
fi
if [[ ! -f $deps/mosquitto.stamp ]]; then
  # The client library alone, static, on its own thread model (the publisher
  # drives it from its own thread): no broker, clients, plugins, TLS or SOCKS.
  # Only the static target is built (the shared one wants a GNU version script).
  step "libmosquitto for MinGW"
  fetch_sources mosquitto/bookworm
  mdir=$(ls -d "$deps"/src/mosquitto-*/ | head -1)
  cmake -S "$mdir" -B "$deps/build-mosquitto" "${toolchain[@]}" -DWITH_STATIC_LIBRARIES=ON \
    -DWITH_TLS=OFF -DWITH_TLS_PSK=OFF -DWITH_EC=OFF -DWITH_THREADING=OFF -DWITH_SOCKS=OFF \
    -DWITH_CJSON=OFF -DWITH_CLIENTS=OFF -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_PLUGINS=OFF \
    -DWITH_LIB_CPP=OFF -DDOCUMENTATION=OFF >"$deps/build-mosquitto.log"
  cmake --build "$deps/build-mosquitto" -j "$jobs" --target libmosquitto_static \
    >>"$deps/build-mosquitto.log"
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$deps/build-mosquitto/lib/libmosquitto_static.a" "$prefix/lib/"
  cp "$mdir/include/mosquitto.h" "$mdir/include/mqtt_protocol.h" "$prefix/include/"
  touch "$deps/mosquitto.stamp"
fi
if [[ ! -f $deps/curl.stamp ]]; then
  # The notifications' sender: HTTP, HTTPS, SMTP and SMTPS only, on Schannel
  # (the system's TLS and certificates), static. Built with curl's own
  # makefile for GCC-like toolchains and its Windows configuration header:
  # no configure step, whose checks would each run the cross-compiler.
  step "libcurl for MinGW"
  fetch_sources curl/bookworm
  cdir=$(ls -d "$deps"/src/curl-*/ | head -1)
  off=""
  for p in DICT FILE FTP GOPHER IMAP LDAP LDAPS MQTT POP3 RTSP SMB TELNET TFTP; do
    off+=" -DCURL_DISABLE_$p"
  done
  mkdir -p "$cdir/lib/$triple" "$prefix/lib/cmake/CURL" "$prefix/include/curl"
  CPPFLAGS="$off" CFLAGS="-O2" make -C "$cdir/lib" -f Makefile.mk -j "$(nproc)" \
    CFG=-schannel-sspi-ipv6 CROSSPREFIX="$triple-" libcurl.a >"$deps/build-curl.log" 2>&1 ||
    { tail -n 30 "$deps/build-curl.log"; exit 1; }
  cp "$cdir/lib/libcurl.a" "$prefix/lib/"
  cp "$cdir"/include/curl/*.h "$prefix/include/curl/"
  cat >"$prefix/lib/cmake/CURL/CURLConfig.cmake" <<EOF
if(NOT TARGET CURL::libcurl)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION "$prefix/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "$prefix/include" INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;secur32;bcrypt;advapi32")
endif()
set(CURL_VERSION "$(sed -n 's/^#define LIBCURL_VERSION "\(.*\)"/\1/p' "$cdir/include/curl/curlver.h")")
EOF
  touch "$deps/curl.stamp"
fi
if [[ ! -f $deps/sodium.stamp ]]; then
  # The logins' Argon2id and token hashes, static. Compiled file by file like
  # libcurl, without its configure step (whose checks each run the
  # cross-compiler, and which Debian's source leaves to autoreconf): the
  # portable code only, randomness from Windows' RtlGenRandom.
  step "libsodium for MinGW"
  fetch_sources libsodium/bookworm
  sdir=$(ls -d "$deps"/src/libsodium-*/ | head -1)
  sinc=$sdir/src/libsodium/include
  sver=$(sed -n 's/^AC_INIT(\[libsodium\],\[\([0-9.]*\)\].*/\1/p' "$sdir/configure.ac")
  sed -e "s/@VERSION@/$sver/" \
    -e "s/@SODIUM_LIBRARY_VERSION_MAJOR@/$(sed -n 's/^SODIUM_LIBRARY_VERSION_MAJOR=//p' "$sdir/configure.ac")/" \
    -e "s/@SODIUM_LIBRARY_VERSION_MINOR@/$(sed -n 's/^SODIUM_LIBRARY_VERSION_MINOR=//p' "$sdir/configure.ac")/" \
    -e 's/@SODIUM_LIBRARY_MINIMAL_DEF@//' "$sinc/sodium/version.h.in" >"$sinc/sodium/version.h"
  rm -rf "$deps/build-sodium"
  mkdir -p "$deps/build-sodium" "$prefix/lib" "$prefix/include"
  (cd "$sdir/src/libsodium" && find . -name '*.c' -printf '%P\n' | sort) |
    xargs -P "$(nproc)" -n 1 sh -c '"$0" -O2 -DCONFIGURED=1 -DSODIUM_STATIC=1 \
      -DNATIVE_LITTLE_ENDIAN=1 -DTLS=__thread -I"$1" -I"$1/sodium" -c "$2/$4" \
      -o "$3/$(echo "$4" | tr / _).o"' "$triple-gcc-posix" "$sinc" "$sdir/src/libsodium" \
      "$deps/build-sodium" >"$deps/build-sodium.log" 2>&1 ||
    { tail -n 30 "$deps/build-sodium.log"; exit 1; }
  rm -f "$prefix/lib/libsodium.a"
  "$triple-ar" rcs "$prefix/lib/libsodium.a" "$deps"/build-sodium/*.o
  cp -r "$sinc/sodium.h" "$sinc/sodium" "$prefix/include/"
  touch "$deps/sodium.stamp"
fi
header_packages  # cheap: written each time, so that a change here takes effect
if ((run_tests)) && [[ ! -f $deps/gtest.stamp ]]; then
  step "GoogleTest for MinGW"
  build_dep gtest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  touch "$deps/gtest.stamp"
fi

# -- the programs -------------------------------------------------------------
step "cross-build"
# MQTT and notifications named: a folder configured before their libraries
# were built keeps them off otherwise.
cmake -S . -B "$out" "${toolchain[@]}" -DK418_BUILD_TESTS=$( ((run_tests)) && echo ON || echo OFF) \
  -DK418_BUILD_BENCH=OFF -DK418_MQTT=ON -DK418_NOTIFY=ON -DK418_PCH=ON -DK418_WERROR=ON >"$deps/configure.log" || { cat "$deps/configure.log"; exit 1; }
targets=(K418Monitor tiltbench k418_web)
((run_tests)) && targets+=(k418_windows_tests)
cmake --build "$out" -j "$jobs" --target "${targets[@]}"

step "program folder"
folder=$out/K418Monitor-win
rm -rf "$folder" "$folder.zip"
mkdir -p "$folder"
cp "$out/K418Monitor.exe" "$out/tiltbench.exe" config.yaml "$folder/"
cp -r "$out/web" "$folder/web"
# web/ of the build folder is also CMake's folder for web/: its files stay out.
rm -rf "$folder/web/CMakeFiles" "$folder/web/cmake_install.cmake" "$folder/web/CTestTestfile.cmake"
# Source maps are for the page's developers, not for an operator's folder.
find "$folder/web" -name '*.map' -delete
# The operator's notes, and the licence notice of each library linked into
# the programs or shipped with the page: Debian's copyright files of the
# packages the build took them from. Text files as Notepad reads them
# everywhere: UTF-8 with its mark, CRLF line ends.
windows_text() { printf '\xef\xbb\xbf'; sed 's/\r*$/\r/' "$1"; }
windows_text win/LISEZMOI.txt >"$folder/LISEZMOI.txt"
mkdir -p "$folder/LICENCES"
package_copyright() {  # a file of the package
  local pkg
  pkg=$(dpkg-query -S "$1" | head -1 | cut -d: -f1)
  echo "/usr/share/doc/$pkg/copyright"
}
source_copyright() { ls "$deps"/src/"$1"-*/debian/copyright | head -1; }
notices=(
  "Boost:$(package_copyright /usr/include/boost/version.hpp)"
  "yaml-cpp:$(source_copyright yaml-cpp)"
  "libzip:$(source_copyright libzip)"
  "zlib:$(package_copyright "/usr/$triple/lib/libz.a")"
  "libmosquitto:$(source_copyright mosquitto)"
  "libcurl:$(source_copyright curl)"
  "libsodium:$(source_copyright libsodium)"
  "spdlog:$(package_copyright /usr/include/spdlog/spdlog.h)"
  "fmt:$(package_copyright /usr/include/fmt/format.h)"
  "CLI11:$(package_copyright /usr/include/CLI/CLI.hpp)"
  "nlohmann-json:$(package_copyright /usr/include/nlohmann/json.hpp)"
  # The MinGW-w64 runtime and its thread library, linked in statically.
  "mingw-w64:$(package_copyright "/usr/$triple/lib/libwinpthread.a")"
  # The page's script libraries, from the npm registry.
  "js-yaml:$out/npm-web/node_modules/js-yaml/LICENSE"
  "uPlot:$out/npm-web/node_modules/uplot/LICENSE"
)
for n in "${notices[@]}"; do
  name=${n%%:*} file=${n#*:}
  [[ -s $file ]] || { echo "no licence notice for $name ($file)"; exit 1; }
  windows_text "$file" >"$folder/LICENCES/$name.txt"
done
"$triple-strip" "$folder/K418Monitor.exe" "$folder/tiltbench.exe"
(cd "$out" && cmake -E tar cf K418Monitor-win.zip --format=zip K418Monitor-win)
ls -l "$folder" "$out/K418Monitor-win.zip"

# -- tests under Wine ----------------------------------------------------------
if ((run_tests)); then
  step "tests under Wine"
  export WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # Never a real browser: Wine hands http addresses to xdg-open.
  fake_bin=$out/fake-bin
  mkdir -p "$fake_bin"
  printf '#!/bin/sh\necho "$*" >>"%s/xdg-open.calls"\n' "$out" >"$fake_bin/xdg-open"
  chmod +x "$fake_bin/xdg-open"
  export PATH=$fake_bin:$PATH
  # fr_FR.UTF-8 in the build folder (LOCPATH), not in the system's list:
  # Wine takes code page 1252 and French messages from it.
  if [[ ! -f $out/locale/fr_FR.UTF-8/LC_CTYPE ]]; then
    mkdir -p "$out/locale"
    localedef -i fr_FR -f UTF-8 "$out/locale/fr_FR.UTF-8" || [[ -f $out/locale/fr_FR.UTF-8/LC_CTYPE ]]
  fi
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wineboot -i >/dev/null 2>&1
    # Wine's crash dialog would let a crashing program end with status 0.
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
      /t REG_SZ /d 'C:\no-such-debugger.exe' /f >/dev/null 2>&1
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto \
      /t REG_SZ /d 1 /f >/dev/null 2>&1
  fi
  # The tests run in a network namespace of their own (root only), where they
  # meet neither the Linux tests nor anything else on this machine. Wine's
  # sockets live in its server, so the server is started inside, one for the
  # unit tests (a start then costs well under a second instead of 3 s). The
  # scripts that start the programs on their fixed ports each run in a
  # namespace, on a prefix and server, of their own (tests/windows/e2e_common.sh),
  # linked from a copy of this prefix taken before any test runs in it.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$out/wineprefix-template"
  cp -al "$WINEPREFIX" "$out/wineprefix-template" 2>/dev/null || cp -a "$WINEPREFIX" "$out/wineprefix-template"
  isolate=()
  unshare -n true 2>/dev/null && isolate=(unshare -n)
  # A display of its own (Xvfb) for the hidden window and the notification
  # icon; -a takes a free display number.
  "${isolate[@]}" xvfb-run -a bash -c "
    ip link set lo up 2>/dev/null
    wineserver -p
    # Wine's own services start with the first program and keep its output
    # open: let them start here, on /dev/null, not on a test's pipe.
    wine cmd /c exit </dev/null >/dev/null 2>&1
    CTEST_OUTPUT_ON_FAILURE=1 ctest --test-dir '$out' -L windows -j $test_jobs --timeout 600
    rc=\$?
    wineserver -k
    exit \$rc"
fi
step "done"
