#!/usr/bin/env bash
# The Win32 platform layer, built with mingw-w64, under wine: folder lock between
# processes, path comparison, child jobs, scratch files. Runs inside tests/wine/wine-run.sh.
set -euo pipefail
# A command that ends the script says which, since wine itself is quiet (WINEDEBUG=-all).
trap 'echo "${BASH_SOURCE[0]##*/}: line $LINENO: \"$BASH_COMMAND\" failed ($?)" >&2' ERR
work="$CORVANE_WINE_DIR/platform"
rm -rf "$work"
mkdir -p "$work"
"$WINE" "$CORVANE_WINDOWS_BINARY_DIR/internal/platform/platform_wine_test.exe" "$(winepath -w "$work")" | tr -d '\r'
