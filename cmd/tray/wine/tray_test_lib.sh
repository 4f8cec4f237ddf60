# Pieces of the wine tests that drive corvane-tray: sourced inside tests/wine/wine-run.sh,
# with these set first:
#   tray_exe  the tray program to start (a copy in the test's folder)
#   shots     the folder for screenshots
# and fail and wait_until defined by the script.
tray_bin="$CORVANE_WINDOWS_BINARY_DIR/cmd/tray"
# Limits for conditions, far above what a loaded machine needs.
tray_limit_ms=300000
driver() { "$WINE" "$tray_bin/tray_driver.exe" "$@" | tr -d '\r'; }
probe() { "$WINE" "$tray_bin/tray_probe.exe" | tr -d '\r'; }

# The tray's state label, which starts its menu: "Corvane Kelm: STATE".
tray_state_is() { [ "$(probe)" = "Corvane Kelm: $1" ]; }
expect_tray_state() { wait_until "state \"$1\"" tray_state_is "$1"; }

# Starts the tray; sets tray_pid and hwnd once its icon is there.
start_tray() {
  "$WINE" "$tray_exe" &
  tray_pid=$!
  hwnd=$(driver wait-window $tray_limit_ms) || fail "no tray window"
  driver wait-icon "$hwnd" present $tray_limit_ms || fail "the icon was not added"
}

tray_ended() { ! kill -0 "$tray_pid" 2>/dev/null; }

expect_tray_exit_0() {
  wait_until "the tray to exit" tray_ended
  local rc=0
  wait "$tray_pid" || rc=$?
  [ "$rc" = 0 ] || fail "the tray exited with status $rc"
}

# shoot_menu FILE: opens the running tray's menu as a right click beside the notification
# area does and saves the screen once the menu is drawn; the menu stays open.
shoot_menu() {
  # Beside the notification area, as if the user had clicked the icon.
  driver cursor 360 140
  driver post "$hwnd" 517
  read -r left top width height < <(driver wait-menu $tray_limit_ms) || fail "no menu"
  bash "$WINE_RUN" --wait-painted "$1" "$left" "$top" "$width" "$height" || fail "the menu was not drawn"
}

# Starts the tray, shows its menu for a person to look at (the screenshot FILE), closes
# the menu and ends the tray with Exit.
shoot_tray_menu() {
  start_tray
  shoot_menu "$1"
  driver keys escape
  driver wait-no-menu $tray_limit_ms || fail "the menu stayed open"
  driver command "$hwnd" 1002
  expect_tray_exit_0
}
