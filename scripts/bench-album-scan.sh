#!/usr/bin/env bash
# Folder scan timing on a generated tree of 10,000 small media files in 100 folders (some
# nested, some hidden), warm page cache, best of 3:
#   F  find DIR -type f | wc -l (reads no entry information)
#   W  the scan's tree walk (collectAlbumScanSources), which reads that of every media file
#   P  the proposal phase of a whole scan for a phone without albums, with a recording
#      window: from "albumScanStart" to the last "albumScanProgress" (walk, reviews, albums
#      added); the re-syncs are not run
# Goal: W <= 2 x F; the last line gives the ratio.
#
#   scripts/bench-album-scan.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build/bench (a Release build with the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."

bench_dir=${1:-build/bench}
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvo-bench-album-scan-XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ "$bench_dir" = build/bench ]; then
  ./scripts/install-deps.sh
  cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$bench_dir" --target album_scan_bench >/dev/null
bin=$bench_dir/bench/album_scan_bench

"$bin" generate "$work/tree" >/dev/null
find "$work/tree" -type f | wc -l | awk '{print "bench: " $1 " files (hidden ones included)"}'
find "$work/tree" -type f -print0 | xargs -0 cat >/dev/null  # warm the cache

best=
for _ in 1 2 3; do
  t0=$(date +%s.%N)
  find "$work/tree" -type f | wc -l >/dev/null
  t=$(echo "$(date +%s.%N) - $t0" | bc -l)
  if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
done
read -r walk proposals < <("$bin" walk "$work/tree")
read -r phase done found < <("$bin" scan "$work/tree" "$work/library")
printf 'F find:          %.4f s\n' "$best"
printf 'W scan walk:     %.4f s (%s proposals)\n' "$walk" "$proposals"
printf 'P proposals:     %.4f s (%s handled, %s albums added)\n' "$phase" "$done" "$found"
printf 'W / F:           %.2f (goal <= 2)\n' "$(echo "$walk / $best" | bc -l)"
