#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
bash scripts/install-deps.sh windows
jobs=$(nproc)
# The Windows programs' libraries, built from Debian's sources into a cache outside the
# clone (a later run builds none again).
windows_libs=$(CORVANE_JOBS=$jobs bash scripts/windows-libs.sh)
# A compiler cache outside the clone, where ccache is there and its cache can be
# written: a later run on this machine compiles only what changed. Paths count
# from the clone, so a clone elsewhere finds the same entries; the depend mode
# takes the headers from the compiler's own list, so a miss costs no extra pass.
if command -v ccache >/dev/null && cache=$(ccache -k cache_dir 2>/dev/null) && [ -n "$cache" ] &&
  [[ $(realpath -m "$cache") != "$PWD"/* ]] && mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ]; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
fi
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON \
  -DCORVANE_WINDOWS_PROGRAMS=ON "-DCORVANE_WINDOWS_LIBS=$windows_libs" \
  "-DCORVANE_WINDOWS_JOBS=$(( jobs > 4 ? jobs / 2 : 2 ))"
cmake --build build-asan -j "$jobs"
# The fuzz targets of every parser of outside input: a clang build of the tree,
# 20 s each, the packet parsers' 30 s (CORVANE_FUZZ_SECONDS), one per core at once.
bash fuzz/run.sh build-fuzz
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The tests' times of the last run on this machine, so that the longest start first.
costs=${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/corvane/CTestCostData.txt
mkdir -p build-asan/Testing/Temporary
[ -f "$costs" ] && cp "$costs" build-asan/Testing/Temporary/CTestCostData.txt
rc=0
ctest --test-dir build-asan --output-on-failure -j "$jobs" || rc=$?
mkdir -p "$(dirname "$costs")" 2>/dev/null && cp build-asan/Testing/Temporary/CTestCostData.txt "$costs" 2>/dev/null || true
exit "$rc"
