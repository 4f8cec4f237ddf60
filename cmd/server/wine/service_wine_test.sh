#!/usr/bin/env bash
# The service code of corvane-server (service_control, service_main and the Win32
# service manager), built with mingw-w64, against wine's Service Control Manager:
# install, start, query, interrogate, stop, reinstall and uninstall a real service,
# with its states, exit codes, command line and log. Runs inside tests/wine/wine-run.sh.
set -euo pipefail
# A command that ends the script says which, since wine itself is quiet (WINEDEBUG=-all).
trap 'echo "${BASH_SOURCE[0]##*/}: line $LINENO: \"$BASH_COMMAND\" failed ($?)" >&2' ERR
bin="$CORVANE_WINDOWS_BINARY_DIR/cmd/server"
work="$CORVANE_WINE_DIR/server-service"
limit_s=300
rm -rf "$work"
# A program folder and a data folder whose names hold blanks.
mkdir -p "$work/Corvane Kelm" "$work/kelm data"
cp "$bin/corvane_test_service.exe" "$work/Corvane Kelm/"
exe=$(winepath -w "$work/Corvane Kelm/corvane_test_service.exe")
data=$(winepath -w "$work/kelm data")
log="$work/kelm data/corvane.log"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "-- $*"; }
driver() { "$WINE" "$bin/service_driver.exe" "$@" | tr -d '\r'; }
run() { driver "$@" || fail "$*"; }
cleanup() {
  driver stop >/dev/null 2>&1 || true
  driver uninstall >/dev/null 2>&1 || true
}
trap cleanup EXIT

. "$CORVANE_SOURCE_DIR/tests/wine/wait_until.sh"
logged() { grep -qF "$1" "$log" 2>/dev/null; }

step "quoting read back by CommandLineToArgvW"
run quote-check
step "a console program is no service"
[ "$(driver is-service)" = 0 ] || fail "is-service"

step "not installed"
for cmd in start stop uninstall stop-wait; do run expect-error "$cmd" not-installed; done

step "install creates and starts the service"
run install "$exe" "$data" run
run check-config "$exe" "$data" run
run wait-state 4
run check-args "$exe" "$data" run
run interrogate
wait_until "the serving line" logged "Kelm serving on 127.0.0.1:8967 (store: $data\\store, fingerprint: 00:11:22)"
first=$(driver pid)
[ "$first" != 0 ] || fail "no process"

step "install again updates the service and restarts it"
run install "$exe" "$data" run
run wait-state 4
second=$(driver pid)
[ "$second" != 0 ] && [ "$second" != "$first" ] || fail "not restarted ($first, $second)"
[ "$(grep -c 'Kelm stopped' "$log")" = 1 ] || fail "the first run did not stop"

step "stop and wait, start and wait (reset-admin's way)"
run stop-wait
run expect-exit 0 0
run start-wait
run wait-state 4
step "stop (the sub-command's way) ends with exit code 0"
run stop
run expect-exit 0 0

step "a start waits for a data folder that another process holds"
rm -f "$work/kelm data/held" "$work/kelm data/let-go"
driver hold "$data" >"$work/hold.out" 2>&1 &
holder=$!
wait_until "the holder to take the lock" test -f "$work/kelm data/held"
run start
wait_until "the wait line" logged "test: waiting for the data folder"
run expect-state 2
touch "$work/kelm data/let-go"
run wait-state 4
wait "$holder" || fail "the holder: $(cat "$work/hold.out")"

step "a start that waits 20 s for the data folder reports progress, and the controller sees it start"
run stop
run expect-exit 0 0
rm -f "$work/kelm data/held" "$work/kelm data/let-go"
driver hold "$data" >"$work/hold.out" 2>&1 &
holder=$!
wait_until "the holder to take the lock" test -f "$work/kelm data/held"
waits_before=$(grep -c "test: waiting for the data folder" "$log" || true)
# The controller as reset-admin runs it: it gives up on a start that shows no progress.
driver start-wait >"$work/start-wait.out" 2>&1 &
controller=$!
more_waits() { [ "$(grep -c "test: waiting for the data folder" "$log" || true)" -gt "$waits_before" ]; }
wait_until "the wait line" more_waits
began=$SECONDS
changes=0
read -r state last hint <<<"$(driver status)"
first_cp=$last
while [ $((SECONDS - began)) -lt 20 ]; do
  read -r state cp hint <<<"$(driver status)"
  [ "$state" = 2 ] || fail "state $state while the start waits"
  [ "$hint" -gt 0 ] || fail "no wait hint while the start waits"
  [ "$cp" = "$last" ] || changes=$((changes + 1))
  last=$cp
  sleep 0.5
done
echo "checkpoint changes seen in 20 s: $changes (from $first_cp to $last, wait hint $hint ms)"
# Seen advancing during the wait, by one a second at the least.
[ "$changes" -ge 2 ] && [ "$last" -ge $((first_cp + 20)) ] ||
  fail "the checkpoint did not advance while the start waited ($changes changes, from $first_cp to $last)"
touch "$work/kelm data/let-go"
wait "$controller" || fail "the controller: $(tr -d '\r' <"$work/start-wait.out")"
run expect-state 4
wait "$holder" || fail "the holder: $(cat "$work/hold.out")"

step "the service lets go of the data folder before it reports stopped"
touch "$work/kelm data/hold-teardown"
run stop
wait_until "the teardown line" logged "test: taking the server down"
run expect-state 3
run lock "$data" held
rm "$work/kelm data/hold-teardown"
run wait-state 1
run lock "$data" free
run expect-exit 0 0

step "a server that cannot be built: service-specific exit code 1"
run install "$exe" "$data" fail-build
run expect-exit 1066 1
wait_until "the start failure line" logged "service start failed: test: the server cannot be built"

step "serving that ends by itself: exit code 2"
run install "$exe" "$data" serve-ends
run expect-exit 2 0
wait_until "the serving end line" logged "http server exited: listen tcp 127.0.0.1:8967: address in use"

step "uninstall removes a running service once it has stopped"
run install "$exe" "$data" run
run wait-state 4
run uninstall
gone() { driver expect-error start not-installed >/dev/null; }
wait_until "the service to disappear" gone
echo "log of the runs:"
cat "$log"
trap - EXIT
echo "PASS"
