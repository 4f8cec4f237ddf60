#!/usr/bin/env bash
# A 64 MiB image downloaded and uploaded over loopback HTTPS, against corvane-server.exe
# under wine and the Linux corvane-server side by side in the same run. Prints each
# time (the best of the rounds, and all of them) and the ratios Windows/Linux.
#   cross_transfer.sh BUILD [LINUX_SERVER] [ROUNDS (5)]
# BUILD is a build folder made with -DCORVANE_WINDOWS_PROGRAMS=ON (its windows/ folder
# holds the .exe); LINUX_SERVER is BUILD's own corvane-server unless given (e.g. a
# Release build's). The wine prefix is BUILD/bench-wine, made at the first run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../.." && pwd)
if [ -z "${WINE_RUN:-}" ]; then
  build=$(cd "${1:?usage: cross_transfer.sh BUILD [LINUX_SERVER] [ROUNDS]}" && pwd)
  linux=$(readlink -f "${2:-$build/cmd/server/corvane-server}")
  export CORVANE_WINE_DIR=$build/bench-wine CORVANE_WINDOWS_BINARY_DIR=$build/windows
  [ -d "$CORVANE_WINE_DIR/prefix" ] || bash "$src/tests/wine/wine-run.sh" --init
  exec bash "$src/tests/wine/wine-run.sh" -- bash "$here/cross_transfer.sh" "$build" "$linux" "${3:-5}"
fi
build=$1 linux=$2 rounds=$3
windows=$build/windows/cmd/server/corvane-server.exe
for p in "$linux" "$windows"; do [ -f "$p" ] || { echo "no $p" >&2; exit 1; }; done
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-cross-XXXXXX")
. "$src/cmd/server/wine/server_drive.sh"
trap 'srv_cleanup; rm -rf "$work"' EXIT
srv_new linux "$linux" "$work/linux-data"
srv_new windows "$windows" "$work/windows-data"
password='a benchmark admin password'

# A WIM of 64 MiB of random data, stored uncompressed so that its size is the payload's.
mkdir -p "$work/src"
head -c $((64 << 20)) /dev/urandom >"$work/src/payload.bin"
wimlib-imagex capture "$work/src" "$work/big.wim" "Big" --compress=none >/dev/null
rm -rf "$work/src"
size=$(stat -c %s "$work/big.wim")
echo "linux:   $linux"
echo "windows: $windows (under $(${WINE:-wine} --version))"
echo "image:   $size bytes; $rounds rounds, each server in turn"

for s in linux windows; do
  srv_start "$s" 1
  on "$s"
  [ "$(api POST /api/v1/auth/setup --data-binary "{\"password\":\"$password\"}")" = 200 ] || fail "$s: set-up"
  [ "$(api POST /api/v1/auth/login --data-binary "{\"password\":\"$password\"}")" = 200 ] || fail "$s: sign-in"
done

# curl's total time for one transfer; checks the status.
timed() { # timed WANT_STATUS curl arguments...
  local want=$1 got
  shift
  got=$(curl -sk --max-time 600 -b "$work/$at.cookies" -w '%{http_code} %{time_total}' "$@") || fail "curl $*" >&2
  [ "${got%% *}" = "$want" ] || fail "$at: status ${got%% *}, want $want" >&2
  echo "${got#* }"
}
declare -A up down image
for r in $(seq 1 "$rounds"); do
  for s in linux windows; do
    on "$s"
    base=https://127.0.0.1:${srv_port[$s]}
    t=$(timed 201 -X POST -o "$work/body" -T "$work/big.wim" "$base/api/v1/images?name=big-$r")
    up[$s]+=" $t"
    image[$s]=$(json 'v["id"]')
    t=$(timed 200 -o /dev/null "$base/api/v1/images/${image[$s]}/file")
    down[$s]+=" $t"
    # The next round's upload finds the same room.
    [ "$(api DELETE "/api/v1/images/${image[$s]}")" = 204 ] || fail "$s: delete"
  done
done
for s in linux windows; do srv_stop "$s"; done

best() { tr ' ' '\n' | grep . | sort -g | head -1; }
mibps() { python3 -c "import sys; print(f'{$size / 1048576 / float(sys.argv[1]):.1f}')" "$1"; }
printf '%-9s %-9s %9s %9s   %s\n' transfer server "best (s)" "MiB/s" "all rounds (s)"
for dir in down up; do
  declare -n times=$dir
  for s in linux windows; do
    b=$(best <<<"${times[$s]}")
    printf '%-9s %-9s %9.3f %9s  %s\n' "$([ $dir = down ] && echo download || echo upload)" "$s" "$b" "$(mibps "$b")" "${times[$s]}"
  done
  ratio=$(python3 -c "import sys; print(f'{float(sys.argv[2]) / float(sys.argv[1]):.2f}')" \
    "$(best <<<"${times[linux]}")" "$(best <<<"${times[windows]}")")
  echo "$([ $dir = down ] && echo download || echo upload) time Windows/Linux: $ratio"
  unset -n times
done
