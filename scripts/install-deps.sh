#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and is missing.
# Usage: scripts/install-deps.sh [run|test]
set -euo pipefail
mode=${1:-test}

build_pkgs=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libicu-dev libssl-dev libcurl4-openssl-dev libpugixml-dev libzip-dev zlib1g-dev libre2-dev
  libspdlog-dev libfmt-dev
  openssl wimtools cabextract netbase
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # A compiler cache: scripts/test.sh keeps one outside the clone, for the next run.
  ccache
  # The fuzz targets: clang 16 builds the tree with libFuzzer.
  clang-16 libclang-rt-16-dev
  curl gcab zip unzip python3 python3-cryptography
  # Crash tests kill the server at a chosen system call.
  strace
  # bench/server/slowhttptest.sh: slow headers, bodies and reads from another program.
  slowhttptest
  nginx wakeonlan iproute2 ipxe tftp-hpa atftp tftpd-hpa procps
  # Local-time tests of the daily schedulers use a named time zone.
  tzdata
  # The Windows programs: built with mingw-w64, run under wine on an Xvfb screen.
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 xvfb xauth x11-apps netpbm
  # The web console's browser tests.
  chromium
  # Real firmware booting from the network boot service.
  qemu-system-x86 ovmf seabios ipxe-qemu dnsmasq-base
)

pkgs=("${build_pkgs[@]}")
[ "$mode" = test ] && pkgs+=("${test_pkgs[@]}")
# The browser tests run under the machine's Node.js; Debian's is taken only where there is none.
if [ "$mode" = test ] && ! command -v node >/dev/null; then pkgs+=(nodejs npm); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# The test suite starts its own nginx and tftpd on loopback; the packaged services stay off.
if [ "$mode" = test ]; then
  for s in nginx tftpd-hpa; do
    $SUDO service "$s" stop >/dev/null 2>&1 || true
  done
fi
