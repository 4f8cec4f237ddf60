# shellcheck shell=bash
# Sourced by the scripts that drive corvane-server from outside over loopback with curl
# and openssl: a Linux build's corvane-server, or a corvane-server.exe run with $WINE
# (inside tests/wine/wine-run.sh) and given Windows paths. Several servers may run at once,
# each under a name of the script's choosing:
#   srv_new NAME PROGRAM DATA   a server and its data folder
#   srv_start NAME RUN          starts it (its log: $work/NAME-RUN.log) and waits for ping
#   srv_stop NAME RUN           ends it as Ctrl+C does and checks that it ended in order
#   on NAME                     api, tech and the fingerprints go to that server
# The caller sets work (the folder for the files) before it sources this.
: "${work:?work names the folder for the files}"
# Every wait is for a condition; the limit is far above what a loaded machine needs.
limit_s=${limit_s:-300}
declare -A srv_prog srv_data srv_pid srv_port srv_run
at=

fail() {
  echo "FAIL: $*"
  for f in "$work"/*-[0-9]*.log; do
    [ -f "$f" ] && { echo "--- $(basename "$f"):"; tr -d '\r' <"$f" | tail -40; }
  done
  exit 1
}
step() { echo "-- $*"; }
srv_cleanup() {
  local n
  for n in "${!srv_pid[@]}"; do
    local p=${srv_pid[$n]}
    if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then kill -KILL "$p" 2>/dev/null || true; fi
  done
}
trap srv_cleanup EXIT

srv_new() {
  srv_prog[$1]=$2
  srv_data[$1]=$3
  srv_pid[$1]=
  srv_port[$1]=
}
srv_is_wine() { case "${srv_prog[$1]}" in *.exe) return 0 ;; esac; return 1; }
# A path as server NAME takes it.
srv_path() { if srv_is_wine "$1"; then winepath -w "$2"; else printf '%s\n' "$2"; fi; }
srv_log() { tr -d '\r' <"$work/$1-$2.log"; }

# Whether the server process is still there (an ended child that is not waited for
# yet stays a zombie, which kill -0 still finds).
srv_running() {
  local p=${srv_pid[$1]}
  [ -e "/proc/$p" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$p/stat" 2>/dev/null
}

srv_start() {
  local n=$1 run=$2 logf="$work/$1-$2.log"
  : >"$logf"
  local cmd=("${srv_prog[$n]}")
  srv_is_wine "$n" && cmd=("${WINE:-wine}" "${srv_prog[$n]}")
  # The version check stays on loopback: off.
  CORVANE_UPDATE_URL=off "${cmd[@]}" -data "$(srv_path "$n" "${srv_data[$n]}")" -addr 127.0.0.1:0 \
    -no-discovery -name "$n-kelm" >"$logf" 2>&1 </dev/null &
  srv_pid[$n]=$!
  srv_run[$n]=$run
  local end=$((SECONDS + limit_s))
  # The fingerprint line comes after the console line, which is then whole.
  until srv_log "$n" "$run" | grep -q 'TLS fingerprint: '; do
    srv_running "$n" || fail "$n run $run: the server ended at start"
    [ $SECONDS -lt $end ] || fail "$n run $run: no console line"
    sleep 0.2
  done
  local p
  p=$(srv_log "$n" "$run" | sed -n 's|.* web console: https://127\.0\.0\.1:\([0-9][0-9]*\)$|\1|p' | head -1)
  [ -n "$p" ] || fail "$n run $run: no port on the console line"
  srv_port[$n]=$p
  until [ "$(curl -sk -o /dev/null -w '%{http_code}' --max-time 10 "https://127.0.0.1:$p/api/v1/ping")" = 200 ]; do
    srv_running "$n" || fail "$n run $run: the server ended before answering"
    [ $SECONDS -lt $end ] || fail "$n run $run: no answer to ping"
    sleep 0.2
  done
}

# Wine hands SIGINT to the console handler as CTRL_C_EVENT.
srv_stop() {
  local n=$1 run=${srv_run[$1]} rc=0 end=$((SECONDS + limit_s))
  kill -INT "${srv_pid[$n]}"
  while srv_running "$n"; do
    [ $SECONDS -lt $end ] || fail "$n run $run: still running after Ctrl+C"
    sleep 0.2
  done
  wait "${srv_pid[$n]}" || rc=$?
  srv_pid[$n]=
  [ $rc = 0 ] || fail "$n run $run: ended with $rc after Ctrl+C"
  srv_log "$n" "$run" | grep -qx '.*Kelm stopped' || fail "$n run $run: no \"Kelm stopped\" in its log"
}

on() { at=$1; }
# api METHOD PATH [curl arguments...]: the reply's status; its body in $work/body (or
# the file named by $out) and its headers in $work/headers. The admin's cookies of the
# server come along.
api() {
  local method=$1 path=$2
  shift 2
  curl -sk --max-time 300 -o "${out:-$work/body}" -D "$work/headers" -w '%{http_code}' \
    -b "$work/$at.cookies" -c "$work/$at.cookies" -X "$method" "$@" "https://127.0.0.1:${srv_port[$at]}$path"
}
# tech CODE PATH [curl arguments...]: as api, a GET with the technician code instead.
tech() {
  local code=$1 path=$2
  shift 2
  curl -sk --max-time 300 -o "${out:-$work/body}" -D "$work/headers" -w '%{http_code}' \
    -H "Authorization: Bearer $code" "$@" "https://127.0.0.1:${srv_port[$at]}$path"
}
signed_out() { rm -f "$work/$at.cookies"; }
body() { cat "$work/body"; }
header() { tr -d '\r' <"$work/headers" | sed -n "s/^$1: //Ip" | tail -1; }
# A field of the JSON body: json EXPR, EXPR in Python over the parsed value v.
json() { python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$work/body" "$1"; }
expect() {  # expect GOT WANT WHAT
  [ "$1" = "$2" ] || fail "$3: got \"$1\", want \"$2\"$([ -s "$work/body" ] && printf '; body: %s' "$(head -c 400 "$work/body")")"
  echo "ok: $3"
}
# The SHA-256 fingerprint of the certificate served by the current server, as the server writes it.
served_fingerprint() {
  openssl s_client -connect "127.0.0.1:${srv_port[$at]}" -servername localhost </dev/null 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256 | sed 's/^[^=]*=//'
}
# The fingerprint that the current server printed at its start.
printed_fingerprint() { srv_log "$at" "${srv_run[$at]}" | sed -n 's/.*TLS fingerprint: //p' | head -1; }
