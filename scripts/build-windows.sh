#!/usr/bin/env bash
# Builds the Windows programs for x86_64-w64-mingw32 into build-windows/: installs what is
# missing, builds the libraries from Debian's sources into the cache outside the clone
# (scripts/windows-libs.sh; a second run builds none again), then this tree with the
# mingw-w64 toolchain against them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows
jobs=${CORVANE_JOBS:-$(nproc)}

echo "build-windows: the libraries" >&2
libs=$(CORVANE_JOBS=$jobs bash scripts/windows-libs.sh)

echo "build-windows: the programs" >&2
# The compiler cache of scripts/test.sh, where there is one.
if command -v ccache >/dev/null && cache=$(ccache -k cache_dir 2>/dev/null) && [ -n "$cache" ] &&
  [[ $(realpath -m "$cache") != "$PWD"/* ]] && mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ]; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
fi
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake "-DCORVANE_WINDOWS_LIBS=$libs"
cmake --build build-windows -j "$jobs"
echo "build-windows: the programs are in build-windows/" >&2
