#!/usr/bin/env bash
# The server's components built for Windows (components_test.cpp) under wine, with a
# WIM made by wimlib-imagex. Runs inside tests/wine/wine-run.sh.
set -euo pipefail
# A command that ends the script says which, since wine itself is quiet (WINEDEBUG=-all).
trap 'echo "${BASH_SOURCE[0]##*/}: line $LINENO: \"$BASH_COMMAND\" failed ($?)" >&2' ERR
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/sub"
echo "hello" >"$work/tree/a.txt"
head -c 100000 /dev/urandom >"$work/tree/sub/b.bin"
wimlib-imagex capture "$work/tree" "$work/one.wim" components --compress=LZX >/dev/null
CORVANE_TEST_WIM=$("$WINE" winepath -w "$work/one.wim" 2>/dev/null | tr -d '\r') \
  WINEDEBUG=-all "$WINE" "$CORVANE_WINDOWS_BINARY_DIR/tests/wine/components_test.exe" | tr -d '\r'
