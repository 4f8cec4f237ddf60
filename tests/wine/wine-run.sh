#!/usr/bin/env bash
# Runs Windows programs under wine for the tests, never touching ~/.wine: the prefix, a
# home folder and the screenshots live in $CORVANE_WINE_DIR (a folder in the build tree).
#   wine-run.sh --init              make the prefix afresh and wait until wine has settled
#   wine-run.sh [--] command...     run the command on a fresh Xvfb screen with wine's
#                                   desktop "shell" (taskbar and notification area) up;
#                                   every wine process is ended afterwards
#   wine-run.sh --screenshot FILE   (inside a run) save the screen as PNG
#   wine-run.sh --wait-painted FILE LEFT TOP WIDTH HEIGHT
#                                   (inside a run) save the screen once that rectangle
#                                   shows a drawn window (three colours or more)
# The command sees WINEPREFIX, DISPLAY, WINE (the wine program), WINE_RUN (this script)
# and CORVANE_WINDOWS_BINARY_DIR (the mingw-w64 build, from the environment).
set -euo pipefail
# A command that ends the script says which, since wine itself is quiet (WINEDEBUG=-all).
trap 'echo "${BASH_SOURCE[0]##*/}: line $LINENO: \"$BASH_COMMAND\" failed ($?)" >&2' ERR
: "${CORVANE_WINE_DIR:?CORVANE_WINE_DIR names the folder for the wine prefix}"
self=$(readlink -f "$0")
export WINEPREFIX="$CORVANE_WINE_DIR/prefix"
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export HOME="$CORVANE_WINE_DIR/home" XDG_CACHE_HOME="$CORVANE_WINE_DIR/home/.cache"
export WINE=${WINE:-wine} WINE_RUN="$self"
desktop_size=1024x768
# Wine's first start of a prefix and its start on a loaded machine take long: every wait
# below is for a condition, with limits far above what a slow machine needs.
limit_ms=300000

screen() {
  xvfb-run -a -s "-screen 0 ${desktop_size}x24 -nolisten tcp" "$@"
}

case "${1:-}" in
  --init)
    rm -rf "$WINEPREFIX" "$HOME"
    mkdir -p "$HOME"
    screen sh -c '"$WINE" wineboot --init && wineserver -w'
    test -f "$WINEPREFIX/system.reg"
    exit 0
    ;;
  --screenshot)
    : "${DISPLAY:?--screenshot runs inside wine-run.sh}"
    mkdir -p "$(dirname "$2")"
    xwd -root -silent -display "$DISPLAY" | xwdtopnm 2>/dev/null | pnmtopng > "$2"
    exit 0
    ;;
  --wait-painted)
    : "${DISPLAY:?--wait-painted runs inside wine-run.sh}"
    mkdir -p "$(dirname "$2")"
    end=$((SECONDS + limit_ms / 1000))
    while :; do
      xwd -root -silent -display "$DISPLAY" | xwdtopnm 2>/dev/null | pnmtopng > "$2"
      colours=$(pngtopnm "$2" | pnmcut "$3" "$4" "$5" "$6" | ppmhist -noheader | wc -l)
      [ "$colours" -ge 3 ] && exit 0
      [ $SECONDS -lt $end ] || exit 1
      sleep 0.2
    done
    ;;
  --inside)
    shift
    ;;
  --)
    shift
    test -d "$WINEPREFIX" || { echo "wine-run.sh: no prefix; run --init first" >&2; exit 1; }
    exec bash -c 'xvfb-run -a -s "$1" bash "$2" --inside "${@:3}"' _ \
      "-screen 0 ${desktop_size}x24 -nolisten tcp" "$self" "$@"
    ;;
  *)
    echo "usage: wine-run.sh --init | [--] command... | --screenshot FILE" >&2
    exit 2
    ;;
esac

# Inside the Xvfb screen: a leftover wineserver of this prefix would hold the old display.
wineserver -k 2>/dev/null || true
wineserver -w
# The desktop is up once its notification area exists. A desktop that ended without one
# is started again; its output is shown, so a failure says why.
desktop_log="$CORVANE_WINE_DIR/desktop.log"
desktop_up() {
  local end=$((SECONDS + limit_ms / 1000)) pid
  "$WINE" explorer "/desktop=shell,$desktop_size" >"$desktop_log" 2>&1 &
  pid=$!
  until "$WINE" "$CORVANE_WINDOWS_BINARY_DIR/tests/wine/wait_window.exe" Shell_TrayWnd 2000; do
    if ! kill -0 "$pid" 2>/dev/null || [ $SECONDS -ge $end ]; then
      return 1
    fi
  done
}
tries=0
until desktop_up; do
  tries=$((tries + 1))
  echo "wine-run.sh: wine's desktop did not come up (try $tries); its output:" >&2
  cat "$desktop_log" >&2 || true
  [ $tries -lt 3 ] || exit 1
  wineserver -k 2>/dev/null || true
  wineserver -w
done
rc=0
"$@" || rc=$?
wineserver -k 2>/dev/null || true
wineserver -w
exit "$rc"
