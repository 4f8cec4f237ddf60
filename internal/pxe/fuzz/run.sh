#!/usr/bin/env bash
# Builds and runs the packet-parser fuzz targets, seeded with the datagrams of real
# firmware in ../testdata: they are built in the fuzz tree of fuzz/run.sh.
# Usage: run.sh [build-dir]   (CORVANE_FUZZ_SECONDS, default 30, per target)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../../.." && pwd)
exec bash "$repo/fuzz/run.sh" "${1:-$repo/build-fuzz}" dhcp tftp
