#!/usr/bin/env bash
# corvane-server.exe as the Windows service under wine's service manager, driven with its
# own sub-commands (install, stop, start, uninstall): the real server behind it answers
# ping over loopback while it runs and not once it is stopped, writes corvane.log (LF
# line ends) in its data folder, keeps the admin password and an uploaded image from one
# start to the next; and corvane-tray sees the service running, then stopped.
# Runs inside tests/wine/wine-run.sh; ends with 77 when the server is not built yet.
set -euo pipefail
bin="$CORVANE_WINDOWS_BINARY_DIR/cmd/server"
if [ ! -f "$bin/corvane-server.exe" ]; then
  echo "SKIP: $bin/corvane-server.exe is not built"
  exit 77
fi
work="$CORVANE_WINE_DIR/server-as-service"
shots="$CORVANE_WINE_DIR/screenshots"
limit_s=300
rm -rf "$work"
# A program folder and a data folder whose names hold blanks, as under Program Files.
mkdir -p "$work/Corvane Kelm" "$work/kelm data" "$shots"
cp "$bin/corvane-server.exe" "$work/Corvane Kelm/"
cp "$CORVANE_WINDOWS_BINARY_DIR/cmd/tray/corvane-tray.exe" "$work/Corvane Kelm/"
exe="$work/Corvane Kelm/corvane-server.exe"
tray_exe="$work/Corvane Kelm/corvane-tray.exe"
data=$(winepath -w "$work/kelm data")
log="$work/kelm data/corvane.log"
password='a service admin password'
. "$(dirname "${BASH_SOURCE[0]}")/server_drive.sh"
# shellcheck source=../../tray/wine/tray_test_lib.sh
. "$CORVANE_SOURCE_DIR/cmd/tray/wine/tray_test_lib.sh"
# The service's requests go to the server the service runs; its port is known once
# it has started.
srv_new svc "$exe" "$work/kelm data"
on svc
jar="$work/svc.cookies"

fail() {
  echo "FAIL: $*"
  [ -f "$log" ] && { echo "--- corvane.log:"; tr -d '\r' <"$log" | tail -40; }
  exit 1
}
# The status of a ping, 000 when nothing answers on the port.
ping_status() { curl -sk -o /dev/null -w '%{http_code}' --max-time 10 "https://127.0.0.1:$port/api/v1/ping" || true; }
kelm() { "$WINE" "$exe" "$@" 2>&1 | tr -d '\r'; }
sdriver() { "$WINE" "$bin/service_driver.exe" "$@" | tr -d '\r'; }
cleanup() {
  kelm stop >/dev/null 2>&1 || true
  kelm uninstall >/dev/null 2>&1 || true
}
trap cleanup EXIT

. "$CORVANE_SOURCE_DIR/tests/wine/wait_until.sh"
console_lines() { grep -c ' web console: https://127\.0\.0\.1:[0-9]*$' "$log" 2>/dev/null || true; }
has_console_line() { [ "$(console_lines)" -ge "$1" ]; }
answers() { [ "$(ping_status)" = 200 ]; }

# Waits for start N's console line in the log, takes its port and waits for ping.
await_serving() {
  wait_until "start $1's console line" has_console_line "$1"
  port=$(sed -n 's|.* web console: https://127\.0\.0\.1:\([0-9][0-9]*\)$|\1|p' "$log" | sed -n "$1p")
  [ -n "$port" ] || fail "start $1: no port on the console line"
  srv_port[svc]=$port
  wait_until "start $1 to answer ping" answers
  echo "ok: start $1 answers ping on port $port"
}

# The service has stopped in order: stopped with exit code 0, its process gone, its
# stop logged, nothing on its port any more.
expect_stopped() {
  sdriver wait-state 1 || fail "the service did not stop"
  sdriver expect-exit 0 0 || fail "the service's exit codes"
  [ "$(grep -c 'Kelm stopped$' "$log")" = "$1" ] || fail "stop $1 is not in the log"
  expect "$(ping_status)" 000 "nothing answers once stopped"
}

# A real WIM: one image of a folder with random content.
mkdir -p "$work/src/Windows/System32"
head -c $((3 << 20)) /dev/urandom >"$work/src/Windows/System32/payload.bin"
wimlib-imagex capture "$work/src" "$work/gold.wim" "Gold" >/dev/null
wim_sha=$(sha256sum "$work/gold.wim" | cut -d' ' -f1)

step "install: the service is created and started"
expect "$(kelm install -data "$data" -addr 127.0.0.1:0 -no-discovery -name service-kelm)" \
  'Service "Corvane" installed and started.' "install"
sdriver wait-state 4 || fail "the service did not reach running"
await_serving 1
grep -q 'Corvane Kelm .* starting as a Windows service$' "$log" || fail "no service start in the log"
# Wine's service manager hands a service neither this environment nor one set in the
# registry, so CORVANE_UPDATE_URL=off cannot reach it: the build must name no update address.
grep -q 'update checking is not set up in this build' "$log" ||
  fail "the service would check for updates outside loopback: test a build that names no update address"
# Either separator names the same folder to Windows.
store=$(sed -n 's/.* Kelm serving on 127\.0\.0\.1:0 (store: \(.*\), fingerprint: .*/\1/p;T;q' "$log" | tr / '\\')
expect "$store" "$data\\store" "the store is in the data folder given to install"

step "first run and an upload through the service"
expect "$(api GET /api/v1/auth)" 200 "auth state before set-up"
expect "$(body)" '{"setup_required":true,"authenticated":false}' "set-up required on a fresh folder"
expect "$(api POST /api/v1/auth/setup -H 'Content-Type: application/json' \
  --data-binary "{\"password\":\"$password\"}")" 200 "first run from 127.0.0.1 sets the password"
expect "$(api POST '/api/v1/images?name=Gold%20image' -T "$work/gold.wim")" 201 "upload of the WIM"
id=$(json 'v["id"]')
expect "$(json 'v["sha256"]')" "$wim_sha" "the upload's digest"

step "the tray sees the service running"
expect_tray_state running
shoot_tray_menu "$shots/tray-menu-kelm-service.png"
echo "screenshot: $shots/tray-menu-kelm-service.png"

step "stop, with a download still going out to a slow client"
# At this pace the image takes minutes; the server has written it all into the
# sockets' buffers long before, so the stop waits for nothing but the close.
curl -sk -b "$jar" --limit-rate 20k -o "$work/slow.wim" "https://127.0.0.1:$port/api/v1/images/$id/file" &
slow=$!
began() { [ -s "$work/slow.wim" ]; }
wait_until "the slow download to begin" began
expect "$(kelm stop)" 'Service "Corvane" stopped.' "stop"
expect_stopped 1
kill -0 "$slow" 2>/dev/null || fail "the stop waited until the slow client had taken the whole reply"
echo "ok: stopped while the slow client was still taking its reply"
kill "$slow" 2>/dev/null || true
wait "$slow" 2>/dev/null || true
cmp -s -n "$(stat -c %s "$work/slow.wim")" "$work/slow.wim" "$work/gold.wim" || fail "the slow client got other bytes"
expect_tray_state stopped

step "started again on the same data folder"
expect "$(kelm start)" 'Service "Corvane" started.' "start"
sdriver wait-state 4 || fail "the service did not reach running again"
await_serving 2
expect_tray_state running
signed_out
expect "$(api GET /api/v1/auth)" 200 "auth state after the second start"
expect "$(body)" '{"setup_required":false,"authenticated":false}' "the password is still set"
expect "$(api POST /api/v1/auth/login --data-binary "{\"password\":\"$password\"}")" 200 "sign-in"
expect "$(api GET /api/v1/images)" 200 "the list after the second start"
expect "$(json '[(i["id"], i["name"], i["sha256"]) for i in v]')" "[('$id', 'Gold image', '$wim_sha')]" \
  "the image is still there"
expect "$(out=$work/again.wim api GET "/api/v1/images/$id/file")" 200 "download after the second start"
expect "$(sha256sum "$work/again.wim" | cut -d' ' -f1)" "$wim_sha" "the image's bytes"

step "stop and uninstall"
expect "$(kelm stop)" 'Service "Corvane" stopped.' "the second stop"
expect_stopped 2
expect "$(kelm uninstall)" 'Service "Corvane" removed.' "uninstall"
gone() { sdriver expect-error start not-installed >/dev/null; }
wait_until "the service to disappear" gone
expect_tray_state "not installed"

step "the log"
if grep -q $'\r' "$log"; then fail "corvane.log holds CR characters"; fi
echo "ok: corvane.log has LF line ends only"
# The service starts in the system folder: nothing of the server's may land there.
sys32="$WINEPREFIX/drive_c/windows/system32"
for f in corvane.log data auth.json; do
  [ ! -e "$sys32/$f" ] || fail "the service wrote $f into the system folder"
done
echo "log of the runs:"
cat "$log"
trap - EXIT
echo PASS
