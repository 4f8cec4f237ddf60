#!/usr/bin/env bash
# corvane-tray under wine, driven by tray_driver through window messages. Runs inside
# tests/wine/wine-run.sh (wine's desktop with its notification area on Xvfb):
#   tray_wine_test.sh instance|console|service|menu
set -euo pipefail
# A command that ends the script says which, since wine itself is quiet (WINEDEBUG=-all).
trap 'echo "${BASH_SOURCE[0]##*/}: line $LINENO: \"$BASH_COMMAND\" failed ($?)" >&2' ERR
scenario=${1:?scenario}
bin="$CORVANE_WINDOWS_BINARY_DIR/cmd/tray"
work="$CORVANE_WINE_DIR/tray-$scenario"
shots="$CORVANE_WINE_DIR/screenshots"
# Limits for conditions, far above what a loaded machine needs.
limit_ms=300000
limit_s=300
tray_exe="$work/corvane-tray.exe"
# shellcheck source=tray_test_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/tray_test_lib.sh"
rm -rf "$work"
mkdir -p "$work" "$shots"
cp "$bin/corvane-tray.exe" "$work/"

fail() {
  echo "FAIL ($scenario): $*" >&2
  exit 1
}
step() { echo "-- $*"; }

. "$CORVANE_SOURCE_DIR/tests/wine/wait_until.sh"

case "$scenario" in
  instance)
    step "the program carries its description and icon"
    exe=$(winepath -w "$work/corvane-tray.exe")
    got=$(driver resources "$exe") || fail "resources of $exe: exit $?, output: $got"
    [ "$got" = "$(printf 'Corvane tray icon\n1')" ] || fail "resources of $exe: $got"

    step "a start adds the icon"
    start_tray
    first=$hwnd

    step "a second instance ends at once with status 0 and leaves one window"
    rc=0
    timeout $limit_s "$WINE" "$work/corvane-tray.exe" || rc=$?
    [ "$rc" = 0 ] || fail "the second instance exited with status $rc"
    [ "$(driver count-windows)" = 1 ] || fail "more than one tray window"
    kill -0 "$tray_pid" || fail "the first instance ended"

    step "a taskbar restart brings the icon back"
    driver delete-icon "$first" || fail "could not remove the icon"
    driver wait-icon "$first" absent $limit_ms || fail "the icon stayed"
    driver taskbar-created "$first"
    driver wait-icon "$first" present 0 || fail "no icon after TaskbarCreated"

    step "a window closed another way ends the program with status 0"
    driver close "$first"
    expect_tray_exit_0
    # That way leaves the icon to the shell, which may keep it for a while.
    driver delete-icon "$first" || true

    step "an icon.ico that is not an icon: the tray starts all the same"
    echo "not an icon" > "$work/icon.ico"
    start_tray

    step "Exit removes the icon before the program ends with status 0"
    driver command "$hwnd" 1002
    expect_tray_exit_0
    driver wait-icon "$hwnd" absent 0 || fail "the icon was left behind by Exit"
    ;;

  console)
    # A fake xdg-open first on PATH records each address that wine's browser hands it.
    mkdir -p "$work/bin"
    printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/opened"\n' "$work" > "$work/bin/xdg-open"
    chmod +x "$work/bin/xdg-open"
    export PATH="$work/bin:$PATH"
    opened() { if [ -f "$work/opened" ]; then wc -l < "$work/opened"; else echo 0; fi; }
    opened_reaches() { [ "$(opened)" -ge "$1" ]; }
    # Wine's browser and the fake xdg-open of this prefix still at work.
    openers_running() {
      local pid
      pgrep -f "$work/bin/xdg-open" >/dev/null && return 0
      for pid in $(pgrep -f winebrowser || true); do
        # Read whole first: grep -q ends early, and under pipefail tr's broken pipe reads as no match.
        env_of=$(tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null || true)
        grep -qxF "WINEPREFIX=$WINEPREFIX" <<<"$env_of" && return 0
      done
      return 1
    }

    start_tray
    step "a left click opens the console"
    driver send "$hwnd" 514
    wait_until "the first opening" opened_reaches 1

    step "a double click (up, double-click, up) opens it once more"
    driver send "$hwnd" 514 515 514
    wait_until "the double click's opening" opened_reaches 2

    step "the next click opens it again"
    driver send "$hwnd" 514
    wait_until "the third opening" opened_reaches 3

    step "the menu's Open Web Console, chosen with the keyboard, opens it"
    driver cursor 360 140
    driver post "$hwnd" 123
    driver wait-menu $limit_ms > /dev/null || fail "no menu on the context-menu event"
    driver keys down down return
    wait_until "the menu's opening" opened_reaches 4
    driver wait-no-menu $limit_ms || fail "the menu stayed open"

    driver command "$hwnd" 1002
    expect_tray_exit_0
    wait_until "wine's browser to finish" eval '! openers_running'
    echo "opened:"
    cat "$work/opened"
    [ "$(opened)" = 4 ] || fail "expected 4 openings, got $(opened)"
    # Wine's browser adds the root path to the address the tray hands the shell.
    if grep -vxE 'https://localhost:8967/?' "$work/opened"; then
      fail "an address other than https://localhost:8967 was opened"
    fi
    ;;

  service)
    expect_state() { expect_tray_state "$1"; }
    remove_service() {
      driver service stop >/dev/null 2>&1 || true
      driver service delete >/dev/null 2>&1 || true
    }
    trap remove_service EXIT

    step "no service: not installed"
    expect_state "not installed"
    driver service create "$(winepath -w "$bin/tray_test_service.exe")" || fail "create"
    step "installed: stopped"
    expect_state "stopped"
    driver service start || fail "start"
    step "started: running"
    expect_state "running"

    # The running tray's menu repeats the state, for a person to look at.
    shoot_tray_menu "$shots/tray-menu-running.png"

    driver service pause || fail "pause"
    step "paused: paused"
    expect_state "paused"
    driver service continue || fail "continue"
    expect_state "running"
    driver service stop || fail "stop"
    step "stopped: stopped"
    expect_state "stopped"
    driver service delete || fail "delete"
    step "removed: not installed"
    expect_state "not installed"
    ;;

  menu)
    cp "$CORVANE_SOURCE_DIR/cmd/tray/resources/corvane-tray.ico" "$work/icon.ico"
    start_tray
    step "a right-button release opens the menu"
    shoot_menu "$shots/tray-menu.png"
    echo "screenshot: $shots/tray-menu.png"

    step "the menu's Exit, chosen with the keyboard, ends the program with status 0"
    driver keys up return
    expect_tray_exit_0
    driver wait-icon "$hwnd" absent 0 || fail "the icon was left behind by Exit"
    ;;

  *)
    fail "unknown scenario"
    ;;
esac
echo "PASS ($scenario)"
