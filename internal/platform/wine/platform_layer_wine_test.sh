#!/usr/bin/env bash
# The Windows side of the platform layer, built with mingw-w64, under wine: sockets,
# UDP, programs, files, host, registry, threads. Runs inside tests/wine/wine-run.sh.
set -euo pipefail
# A command that ends the script says which, since wine itself is quiet (WINEDEBUG=-all).
trap 'echo "${BASH_SOURCE[0]##*/}: line $LINENO: \"$BASH_COMMAND\" failed ($?)" >&2' ERR
work="$CORVANE_WINE_DIR/platform-layer"
rm -rf "$work"
mkdir -p "$work"
"$WINE" "$CORVANE_WINDOWS_BINARY_DIR/internal/platform/platform_layer_wine_test.exe" "$(winepath -w "$work")" | tr -d '\r'
