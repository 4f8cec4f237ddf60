#!/usr/bin/env bash
# The Win32 platform layer, built with mingw-w64, under wine: folder lock between
# processes, path comparison, child jobs, scratch files. Runs inside tests/wine/wine-run.sh.
set -euo pipefail
work="$CORVANE_WINE_DIR/platform"
rm -rf "$work"
mkdir -p "$work"
"$WINE" "$CORVANE_WINDOWS_BINARY_DIR/internal/platform/platform_wine_test.exe" "$(winepath -w "$work")" | tr -d '\r'
