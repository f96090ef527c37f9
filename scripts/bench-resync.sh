#!/usr/bin/env bash
# Album re-sync timing on one generated album of small JPEGs, in one run:
#   H  the hashing floor: find DIR -type f -print0 | xargs -0 sha256sum
#   T  our thumbnailer alone (bench/thumbnail_throughput): thumbnail and micro thumbnail of
#      every photo with the re-sync's worker count, no database, previews written as the
#      product writes them; and, for comparison, the same with a sync per preview file
#   F  the first re-sync (rows, dates, hashes, thumbnails and micro thumbnails for every file)
#   S  the unchanged second re-sync
# Goals: F <= 1.15 x (H + T) and S <= 0.05 x F; the last two lines give both ratios.
#
#   scripts/bench-resync.sh [WORKERS]
#
# WORKERS (thumbnail workers, 1 to 10) defaults to the product's own choice (half the
# logical processors). Environment: COUNT (photos, default 10000).
# Every figure is taken with a warm page cache: the files are read once before the floor.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${COUNT:-10000}
bench_dir=build/bench
work=$bench_dir/resync
album=$work/album

./scripts/install-deps.sh
cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$bench_dir" --target resync_bench thumbnail_throughput >/dev/null
bin=$bench_dir/bench/resync_bench
thumbs_bin=$bench_dir/bench/thumbnail_throughput
workers=$("$bin" workers "${1:-0}")

rm -rf "$work"
mkdir -p "$work"
echo "bench: generating $count JPEGs in $album"
"$bin" generate "$album" "$count"
du -sh "$album" | awk '{print "bench: album size " $1}'
echo "bench: workers $workers"

seconds_of() { sed -n 's/^seconds: \([0-9.]*\).*/\1/p'; }

find "$album" -type f -print0 | xargs -0 cat >/dev/null
start=$(date +%s.%N)
find "$album" -type f -print0 | xargs -0 sha256sum >/dev/null
end=$(date +%s.%N)
floor=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')

rm -rf "$work/thumbs"
thumbs=$("$thumbs_bin" "$album" "$work/thumbs" "$workers" | seconds_of)
rm -rf "$work/thumbs-sync"
thumbs_sync=$("$thumbs_bin" --sync "$album" "$work/thumbs-sync" "$workers" | seconds_of)
rm -rf "$work/thumbs" "$work/thumbs-sync"

out=$("$bin" run "$album" "$workers")
echo "$out" | sed 's/^/bench: /'
first=$(echo "$out" | sed -n 's/^first_seconds=\([0-9.]*\).*/\1/p')
second=$(echo "$out" | sed -n 's/^second_seconds=\([0-9.]*\).*/\1/p')

awk -v h="$floor" -v t="$thumbs" -v ts="$thumbs_sync" -v f="$first" -v s="$second" -v n="$count" 'BEGIN {
  printf "hash floor H (sha256sum over the same files): %8.3f s  %7.0f files/s\n", h, n / h
  printf "thumbnailer alone T:                          %8.3f s  %7.0f files/s\n", t, n / t
  printf "thumbnailer with a sync per preview file:     %8.3f s  %7.0f files/s\n", ts, n / ts
  printf "first re-sync F:                              %8.3f s  %7.0f files/s\n", f, n / f
  printf "second re-sync S (unchanged):                 %8.3f s  %7.0f files/s\n", s, n / s
  printf "ratio first/(hash+thumbs): %.2f\n", f / (h + t)
  printf "ratio second/first: %.3f\n", s / f
}'
