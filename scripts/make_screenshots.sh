#!/usr/bin/env bash
# Makes the README's pictures of the client (docs/client-login.png and
# docs/client-canvas.jpg): the fake tracking server program advertises itself
# on this machine, and the real client window, run offscreen, finds it, logs
# in through its own fields and shows the canvas with video and trackers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"${SV_JOBS:-$(nproc)}" --target sv_fake_tracking_server sv_client_screenshots

work=$(mktemp -d)
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$work/home" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/runtime"
export XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software

build/bin/sv_fake_tracking_server --password stage --name "Main Stage" --trackers "Spot 1,Spot 2,Spot 3" &
server_pid=$!
build/bin/sv_client_screenshots --password stage --out docs
