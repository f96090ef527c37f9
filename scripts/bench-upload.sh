#!/usr/bin/env bash
# Verified-upload throughput: a 1 GiB random body staged (copied while hashed, then flushed)
# into an album folder and committed into a fresh media database, against sha256sum of the
# same file, and a plain copy with the same flush as the disk's floor. Prints seconds and
# MB/s of each and the ratio ours / sha256sum (the goal is at least 0.9).
#
#   scripts/bench-upload.sh
#
# Environment: SIZE_MIB (body size, default 1024), RUNS (runs per path, the best counts;
# default 3). The body is made once under build/bench/upload/ and reused; the album folders
# sit beside it, on the same file system.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}
bench_dir=build/bench
work_dir=$bench_dir/upload

build() {
  ./scripts/install-deps.sh
  cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$bench_dir" --target upload_bench >/dev/null
}

main() {
  build
  mkdir -p "$work_dir"
  echo "bench: $(nproc) cores; file system of $work_dir: $(df -PT "$work_dir" | awk 'NR == 2 { print $1, $2 }')"
  "$bench_dir/bench/upload_bench" --size-mib "$size_mib" --runs "$runs" "$work_dir"
}

main
