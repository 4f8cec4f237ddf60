#!/usr/bin/env bash
# Builds the packet-parser fuzz targets with clang and runs each for a bounded
# time, seeded with the datagrams of real firmware in ../testdata.
# Usage: run.sh [build-dir]   (CORVANE_FUZZ_SECONDS, default 30, per target)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../../build-fuzz-pxe}
secs=${CORVANE_FUZZ_SECONDS:-30}
cxx=$(command -v clang++-14 || command -v clang++)
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
mkdir -p "$build/corpus/dhcp" "$build/corpus/tftp"
python3 - "$here/../testdata" "$build/corpus" <<'PY'
import json, pathlib, sys
src, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
for f in sorted(src.glob("*.jsonl")):
    for i, line in enumerate(f.read_text().splitlines()):
        rec = json.loads(line)
        (out / rec["kind"] / f"{f.stem}-{i}").write_bytes(bytes.fromhex(rec["payload"]))
PY
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in dhcp tftp; do
  echo "fuzzing the $t parser for ${secs}s"
  "$build/${t}_fuzz" -max_total_time="$secs" -max_len=1500 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/${t}-" \
    "$build/corpus/$t" 2>&1 | tail -n 12
done
echo "pxe fuzz targets ran clean"
