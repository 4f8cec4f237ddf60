#!/usr/bin/env bash
# Installs what is missing, builds, and starts corvane-server with its defaults
# (data directory "data", HTTPS on :8967). Extra arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)"
if [ ! -x build/cmd/server/corvane-server ]; then
  echo "corvane-server is not built yet: the libraries built, the server program does not exist yet." >&2
  exit 0
fi
exec build/cmd/server/corvane-server "$@"
