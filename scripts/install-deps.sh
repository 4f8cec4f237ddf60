#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and is missing.
# Usage: scripts/install-deps.sh [run|test|windows]
#   windows: what scripts/build-windows.sh needs: mingw-w64, the Linux build's packages (their
#   versions name the sources to build), dpkg-dev and a deb-src entry for `apt-get source`.
set -euo pipefail
mode=${1:-test}
case "$mode" in run|test|windows) ;; *) echo "usage: install-deps.sh [run|test|windows]" >&2; exit 2 ;; esac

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

windows_pkgs=(
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 libz-mingw-w64-dev
  dpkg-dev make perl python3
  # RE2's tables are generated from it, as Debian's build does.
  unicode-data
  # Its source is in /usr/src/googletest: the Windows test programs build it.
  googletest
)

SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

# A deb-src entry beside each deb entry that has none, with the same archive, suites and
# keyring, in a file of its own: apt-get source then checks each source package against
# the archive's signed index, as it does for the binary packages.
deb_src_list=/etc/apt/sources.list.d/corvane-deb-src.sources
add_deb_src() {
  local have entries
  have=$(apt-get indextargets --format '$(SITE) $(RELEASE)' 'Created-By: Sources' | sort -u)
  entries=$(
    {
      for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        # One-line form: deb [options] URI suite component...
        sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?/\1/p' "$f" |
          awk '{ o = ""; i = 1; if ($1 ~ /^\[/) { o = $1; while ($i !~ /\]$/) { i++; o = o " " $i } ; i++ }
                 sb = o; gsub(/^\[|\]$/, "", sb); key = ""; n = split(sb, kv, " ")
                 for (k = 1; k <= n; k++) if (kv[k] ~ /^signed-by=/) key = substr(kv[k], 11)
                 comps = ""; for (k = i + 2; k <= NF; k++) comps = comps " " $k
                 printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n", $i, $(i + 1), comps
                 if (key != "") printf "Signed-By: %s\n", key
                 printf "\n" }'
      done
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && [ "$f" != "$deb_src_list" ] || continue
        # Each stanza whose Types has deb and not deb-src, copied as deb-src.
        awk 'function flush() { if (types ~ /(^| )deb( |$)/ && types !~ /deb-src/ && enabled !~ /^no$/) {
               printf "Types: deb-src\n%s\n", body } types = ""; enabled = ""; body = "" }
             /^[[:space:]]*#/ { next }
             /^[[:space:]]*$/ { flush(); next }
             /^Types:/ { types = $0; sub(/^Types:[[:space:]]*/, "", types); next }
             /^Enabled:/ { enabled = $2 }
             { body = body $0 "\n" }
             END { flush() }' "$f"
      done
    } | awk -v have="$have" '
      BEGIN { n = split(have, h, "\n"); for (k = 1; k <= n; k++) seen[h[k]] = 1; RS = ""; FS = "\n" }
      { uri = ""; suites = ""
        for (k = 1; k <= NF; k++) {
          if ($k ~ /^URIs:/) { uri = $k; sub(/^URIs:[[:space:]]*/, "", uri); sub(/\/+$/, "", uri) }
          if ($k ~ /^Suites:/) { suites = $k; sub(/^Suites:[[:space:]]*/, "", suites) } }
        ns = split(suites, s, " "); need = 0
        for (k = 1; k <= ns; k++) if (!((uri " " s[k]) in seen)) need = 1
        if (need) printf "%s\n\n", $0 }'
  )
  [ -n "$entries" ] || return 0
  if [ -f "$deb_src_list" ]; then
    echo "install-deps.sh: $deb_src_list is there, yet apt has no sources index; apt-get update runs" >&2
  else
    printf '# Written by scripts/install-deps.sh windows: the sources of the deb entries.\n%s\n' "$entries" |
      $SUDO tee "$deb_src_list.tmp" >/dev/null
    $SUDO mv "$deb_src_list.tmp" "$deb_src_list"
  fi
  $SUDO apt-get update -q
  updated=1
}

case "$mode" in
  run) pkgs=("${build_pkgs[@]}") ;;
  test) pkgs=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  windows) pkgs=("${build_pkgs[@]}" "${windows_pkgs[@]}") ;;
esac
# The browser tests run under the machine's Node.js; Debian's is taken only where there is none.
if [ "$mode" = test ] && ! command -v node >/dev/null; then pkgs+=(nodejs npm); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
updated=
[ "$mode" != windows ] || add_deb_src
[ ${#missing[@]} -eq 0 ] && exit 0

[ -n "$updated" ] || $SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# The test suite starts its own nginx and tftpd on loopback; the packaged services stay off.
if [ "$mode" = test ]; then
  for s in nginx tftpd-hpa; do
    $SUDO service "$s" stop >/dev/null 2>&1 || true
  done
fi
