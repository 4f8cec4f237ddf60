#!/usr/bin/env bash
# Builds the fuzz targets with clang (a configuration of the whole tree with
# CORVANE_FUZZ=ON): those of this folder and the packet parsers' of
# internal/pxe/fuzz. Makes their seeds with real tools (seeds.py) and runs each for
# a bounded time, as many at once as there are cores. The corpus each run grows
# stays in <build>/corpus.
# Usage: run.sh [build-dir] [target...]
#   CORVANE_FUZZ_SECONDS  seconds per target (default 20; 30 for the packet parsers)
#   CORVANE_FUZZ_JOBS     targets built and run at once (default: the cores)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:-$repo/build-fuzz}
shift || true
all=(wim driverpack cab restore json http bootreport events captures wsus dhcp tftp)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
jobs=${CORVANE_FUZZ_JOBS:-$(nproc)}
cxx=$(command -v clang++-16)
cc=$(command -v clang-16)
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF \
  -DCORVANE_WINDOWS_PROGRAMS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzz}"
rm -rf "$build/seeds"
python3 "$here/seeds.py" "$repo" "$build/seeds"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer

# One target's run; its own log's last lines tell executions and speed. A finding
# stops the run with its input written to <build>/<target>-crash-*.
fuzz() {
  local t=$1 max_len=65536 secs=${CORVANE_FUZZ_SECONDS:-20}
  case $t in
    wim | restore | driverpack | cab) max_len=262144 ;;
    http) max_len=16384 ;;
    dhcp | tftp) max_len=1500 secs=${CORVANE_FUZZ_SECONDS:-30} ;;
  esac
  mkdir -p "$build/corpus/$t"
  if ! "$build/fuzz/${t}_fuzz" -max_total_time="$secs" -max_len="$max_len" -rss_limit_mb=2048 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$build/$t-" "$build/corpus/$t" "$build/seeds/$t" \
    >"$build/$t.log" 2>&1; then
    tail -n 60 "$build/$t.log"
    echo "fuzz target $t failed" >&2
    return 1
  fi
  echo "fuzzed $t for ${secs}s: $(grep -E '^stat::number_of_executed_units|^stat::average_exec_per_sec|^#[0-9]+.*DONE' \
    "$build/$t.log" | tr '\n' ' ')"
}

failed=0 running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" -eq 0 ] || exit 1
echo "fuzz targets ran clean: ${targets[*]}"
