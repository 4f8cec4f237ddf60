#!/usr/bin/env bash
# The version blocks and manifests of the Windows programs, read under wine as
# Windows reads them. Runs inside tests/wine/wine-run.sh.
#   version_wine_test.sh VERSION
set -euo pipefail
# A command that ends the script says which, since wine itself is quiet (WINEDEBUG=-all).
trap 'echo "${BASH_SOURCE[0]##*/}: line $LINENO: \"$BASH_COMMAND\" failed ($?)" >&2' ERR
version=$1
IFS=. read -r a b c d _ <<<"$version.0.0.0"
fixed="$((10#${a:-0})).$((10#${b:-0})).$((10#${c:-0})).$((10#${d:-0}))"
bin=$CORVANE_WINDOWS_BINARY_DIR
fail=0
check() {  # check EXE DESCRIPTION
  local exe=$1 name
  name=$(basename "$exe" .exe)
  local want got
  want=$(printf '%s\n' "ProductName: Corvane Kelm" "FileDescription: $2" "FileVersion: $version" \
    "ProductVersion: $version" "OriginalFilename: $name.exe" "fixed: $fixed" "utf-8 code page: yes" "long paths: yes")
  got=$("$WINE" "$bin/tests/wine/version_probe.exe" "$(winepath -w "$exe")" | tr -d '\r') || true
  if [ "$got" = "$want" ]; then
    echo "ok: $name"
  else
    echo "FAIL: $name:"; diff <(echo "$want") <(echo "$got") || true
    fail=1
  fi
}
check "$bin/cmd/tray/corvane-tray.exe" "Corvane tray icon"
check "$bin/internal/platform/stop_request_helper.exe" "Corvane stop request test helper"
# The server, once the Windows build makes it.
if [ -f "$bin/cmd/server/corvane-server.exe" ]; then
  check "$bin/cmd/server/corvane-server.exe" "Corvane Kelm server (console program and Windows service)"
else
  echo "note: no corvane-server.exe in this build"
fi
[ $fail = 0 ] && echo PASS || { echo FAIL; exit 1; }
