#!/usr/bin/env bash
# The Windows build's libraries (windows_libs_test.cpp) under wine. Runs inside
# tests/wine/wine-run.sh.
set -euo pipefail
# A command that ends the script says which, since wine itself is quiet (WINEDEBUG=-all).
trap 'echo "${BASH_SOURCE[0]##*/}: line $LINENO: \"$BASH_COMMAND\" failed ($?)" >&2' ERR
"$WINE" "$CORVANE_WINDOWS_BINARY_DIR/tests/wine/windows_libs_test.exe" | tr -d '\r'
