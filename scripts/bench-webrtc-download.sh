#!/usr/bin/env bash
# Download throughput over the remote link: a file (100 MiB by default) fetched from the
# real local server through the signaling client, the WebRTC answerer, the data channel and
# the relay, decoded frame by frame by a second webrtcbin playing the phone, against the same
# file fetched by plain HTTP on 127.0.0.1; both in a network namespace holding only
# loopback. Prints both speeds, their ratio, and the rise of resident memory during the
# channel download (the send buffer's bound keeps it far below the file's size).
#
#   scripts/bench-webrtc-download.sh
#
# Environment: SIZE_MIB (default 100), BENCH_BUILD_DIR (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${SIZE_MIB:-100}
bench_dir=${BENCH_BUILD_DIR:-build/bench}

./scripts/install-deps.sh
cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$bench_dir" --target webrtc_download >/dev/null
"$bench_dir/bench/webrtc_download" "$bench_dir/webrtc-download" "$size_mib"
