#!/usr/bin/env bash
# The Windows build's libraries (windows_libs_test.cpp) under wine. Runs inside
# tests/wine/wine-run.sh.
set -euo pipefail
"$WINE" "$CORVANE_WINDOWS_BINARY_DIR/tests/wine/windows_libs_test.exe" | tr -d '\r'
