#!/usr/bin/env bash
# The cache of scripts/windows-libs.sh, with apt and dpkg stood in for by a source package of
# one small library ("fmt") whose version, failure or stall the test chooses: a second run
# builds nothing, a new version builds a prefix of its own, and a failed or cut build leaves
# no prefix that looks done.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CORVANE_WINDOWS_LIBS_CACHE=$work/cache CORVANE_WINDOWS_LIBS_ONLY=fmt CORVANE_JOBS=2
export FAKE_DIR=$work/fake
mkdir -p "$work/bin" "$FAKE_DIR"

cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
case "$*" in
  *'${source:Package}'*) echo fmtlib ;;
  *'${source:Version}'*) cat "$FAKE_DIR/version" ;;
  *) echo 1 ;;
esac
EOF
cat >"$work/bin/apt-cache" <<'EOF'
#!/bin/sh
printf 'Package: fmtlib\nVersion: %s\n\n' "$(cat "$FAKE_DIR/version")"
EOF
# "apt-get source -q fmtlib=<version>": a CMake project that installs a header naming its
# version; $FAKE_DIR/mode makes it fail to compile, or stall in its configuration.
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
ver=${3#*=}
dir=fmtlib-$ver
mkdir -p "$dir"
mode=$(cat "$FAKE_DIR/mode" 2>/dev/null || true)
{
  echo 'cmake_minimum_required(VERSION 3.25)'
  echo 'project(fake CXX)'
  [ "$mode" != stall ] || echo "execute_process(COMMAND sh -c \"touch '$FAKE_DIR/started'; cat '$FAKE_DIR/fifo'\")"
  echo 'add_library(fmt STATIC fmt.cpp)'
  echo 'install(TARGETS fmt ARCHIVE DESTINATION lib)'
  echo 'install(FILES version.h DESTINATION include)'
} >"$dir/CMakeLists.txt"
echo "#define FAKE_VERSION \"$ver\"" >"$dir/version.h"
if [ "$mode" = fail ]; then echo '#error the build fails' >"$dir/fmt.cpp"; else echo 'int fake() { return 1; }' >"$dir/fmt.cpp"; fi
EOF
chmod +x "$work/bin"/*
export PATH=$work/bin:$PATH
cache=$CORVANE_WINDOWS_LIBS_CACHE

fail() { echo "FAIL: $*" >&2; exit 1; }
run() { # runs the script; its stderr into $work/err, the list's path into $work/list
  bash "$repo/scripts/windows-libs.sh" >"$work/list" 2>"$work/err"
}
prefixes() { find "$cache" -mindepth 1 -maxdepth 1 -name 'fmt-*' -printf '%f\n' | LC_ALL=C sort | tr '\n' ' '; }

echo 1.0-1 >"$FAKE_DIR/version"
run || fail "the first run failed: $(cat "$work/err")"
grep -q 'fmt-1.0-1: building' "$work/err" || fail "the first run built nothing"
grep -q 'FAKE_VERSION "1.0-1"' "$cache/fmt-1.0-1/include/version.h" || fail "the prefix lacks its header"
[ -f "$cache/fmt-1.0-1/lib/libfmt.a" ] || fail "the prefix lacks its library"
[ "$(cat "$(cat "$work/list")")" = "$cache/fmt-1.0-1" ] || fail "the list names: $(cat "$(cat "$work/list")")"

# A second run builds nothing and lists the same prefix.
first_list=$(cat "$work/list")
touch -d '2000-01-01' "$cache/fmt-1.0-1/lib/libfmt.a"
run || fail "the second run failed: $(cat "$work/err")"
grep -q 'fmt-1.0-1: built already' "$work/err" || fail "the second run: $(cat "$work/err")"
! grep -q building "$work/err" || fail "the second run built again"
[ "$(stat -c %Y "$cache/fmt-1.0-1/lib/libfmt.a")" = "$(date -d 2000-01-01 +%s)" ] || fail "the prefix was replaced"
[ "$(cat "$work/list")" = "$first_list" ] || fail "the second run wrote another list"

# A new version builds a prefix of its own; the old one stays for a clone that still has it.
echo 1:1.1-1 >"$FAKE_DIR/version"
run || fail "the run of the new version failed: $(cat "$work/err")"
grep -q 'fmt-1_1.1-1: building' "$work/err" || fail "the new version was not built: $(cat "$work/err")"
[ "$(cat "$(cat "$work/list")")" = "$cache/fmt-1_1.1-1" ] || fail "the list does not name the new version"
[ "$(prefixes)" = "fmt-1.0-1 fmt-1_1.1-1 " ] || fail "prefixes: $(prefixes)"

# A failed build fails the run and leaves no prefix.
echo 1.2-1 >"$FAKE_DIR/version"
echo fail >"$FAKE_DIR/mode"
if run; then fail "a failed build passed"; fi
grep -q 'fmt-1.2-1: the build failed' "$work/err" || fail "the failure is not named: $(cat "$work/err")"
[ "$(prefixes)" = "fmt-1.0-1 fmt-1_1.1-1 " ] || fail "a failed build left: $(prefixes)"

# A build cut in the middle leaves no prefix either, and the next run builds it whole.
echo stall >"$FAKE_DIR/mode"
mkfifo "$FAKE_DIR/fifo"
setsid bash "$repo/scripts/windows-libs.sh" >/dev/null 2>"$work/err" &
pid=$!
until [ -e "$FAKE_DIR/started" ]; do
  kill -0 "$pid" 2>/dev/null || fail "the stalled build ended: $(cat "$work/err")"
  sleep 0.1
done
kill -KILL -- "-$pid"
wait "$pid" 2>/dev/null || true
[ "$(prefixes)" = "fmt-1.0-1 fmt-1_1.1-1 " ] || fail "a cut build left: $(prefixes)"
echo ok >"$FAKE_DIR/mode"
run || fail "the run after the cut one failed: $(cat "$work/err")"
grep -q 'fmt-1.2-1: building' "$work/err" || fail "the run after the cut one built nothing"
[ "$(prefixes)" = "fmt-1.0-1 fmt-1.2-1 fmt-1_1.1-1 " ] || fail "prefixes: $(prefixes)"
[ -z "$(ls -A "$cache/.tmp")" ] || fail "the cut build's folder is still there: $(ls -A "$cache/.tmp")"
echo "windows-libs cache: ok"
