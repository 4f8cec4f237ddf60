#!/usr/bin/env bash
# Debian's slowhttptest against the real corvane-server program: slow headers
# (-H), slow bodies (-B) and slow reads (-X), 1,100 connections each over HTTPS
# from a network namespace, while the admin signs in and asks GET /api/v1/whoami
# every 250 ms from another address (bench_server_slowbody --attack=command runs
# the server, the namespaces and the probes). Exits 1 when in a mode either
# succeeded less than 99 % of the time.
# Usage (as root): bench/server/slowhttptest.sh <build dir> [seconds=60]
set -euo pipefail
build=${1:?usage: slowhttptest.sh <build dir> [seconds]}
seconds=${2:-60}
bench="$build/bench/server/bench_server_slowbody"
command -v slowhttptest >/dev/null || {
  echo "slowhttptest is missing: scripts/install-deps.sh test" >&2
  exit 2
}
# It outlasts the probes, and starts again when the server has closed all its
# connections: the benchmark ends it when the probes are done.
common="-c 1100 -r 1000 -l $((seconds + 60)) -p 5"
status=0
for mode in H B X; do
  case $mode in
    H) args="-H -i 10 -u \$CORVANE_BENCH_URL/api/v1/whoami" ;;
    B) args="-B -i 10 -s 16000 -u \$CORVANE_BENCH_URL/api/v1/auth/login" ;;
    X) args="-X -k 10 -n 1 -w 32 -y 512 -z 32 -u \$CORVANE_BENCH_URL/" ;;
  esac
  echo "== slowhttptest -$mode"
  rc=0
  "$bench" 1 1 "$seconds" --attack=command --run="while slowhttptest $common $args; do :; done" --check || rc=$?
  case $rc in
    0) ;;
    77) echo "skipped: network namespaces cannot be made here" ;;
    *) status=1 ;;
  esac
done
exit $status
