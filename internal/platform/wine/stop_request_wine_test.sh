#!/usr/bin/env bash
# Ctrl+C reaching OnStopRequest's console control handler under wine: wine hands a
# SIGINT of a Windows process to its handlers as CTRL_C_EVENT, as a console does
# with Ctrl+C. The first one stops the helper in order (exit 0); a second one while
# its callback holds ends it at once (exit 130). Runs inside tests/wine/wine-run.sh.
set -euo pipefail
# A command that ends the script says which, since wine itself is quiet (WINEDEBUG=-all).
trap 'echo "${BASH_SOURCE[0]##*/}: line $LINENO: \"$BASH_COMMAND\" failed ($?)" >&2' ERR
helper="$CORVANE_WINDOWS_BINARY_DIR/internal/platform/stop_request_helper.exe"
work="$CORVANE_WINE_DIR/stop-request"
rm -rf "$work"
mkdir -p "$work"
fail=0

# Waits until the helper's output has the line; a limit far above what a loaded machine needs.
wait_line() {
  local end=$((SECONDS + 300))
  until tr -d '\r' <"$1" | grep -qx "$2"; do
    if [ $SECONDS -ge $end ]; then
      echo "FAIL: no line \"$2\" in $1:"; cat "$1"; return 1
    fi
    sleep 0.1
  done
}

run() {  # run MODE SIGNALS EXPECTED-EXIT EXPECTED-OUTPUT
  local out="$work/$1.out" rc=0
  : >"$out"
  "$WINE" "$helper" "$1" >"$out" 2>&1 </dev/null &
  local pid=$!
  wait_line "$out" ready || { kill -KILL $pid; fail=1; return; }
  kill -INT $pid
  if [ "$2" = twice ]; then
    wait_line "$out" "stop requested" || { kill -KILL $pid; fail=1; return; }
    kill -INT $pid
  fi
  wait $pid || rc=$?
  local got
  got=$(tr -d '\r' <"$out" | paste -sd ' ')
  if [ "$rc" != "$3" ] || [ "$got" != "$4" ]; then
    echo "FAIL: $1: exit $rc, output \"$got\"; expected exit $3, output \"$4\""
    fail=1
  else
    echo "ok: $1: exit $rc, output \"$got\""
  fi
}

run orderly once 0 "ready stop requested stopped"
run hold twice 130 "ready stop requested"
[ $fail = 0 ] && echo PASS || { echo FAIL; exit 1; }
