#!/usr/bin/env bash
# Sets up the machine, builds the client and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"${SV_JOBS:-$(nproc)}"
exec build/bin/skelvardyn-client "$@"
