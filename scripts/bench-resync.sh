#!/usr/bin/env bash
# Album re-sync timing: a first re-sync of a generated album of small JPEGs (rows, dates,
# hashes, thumbnails and micro thumbnails for every file), then an unchanged second run,
# against the floor of hashing the same files: find DIR -type f -print0 | xargs -0 sha256sum.
#
#   scripts/bench-resync.sh [WORKERS]
#
# WORKERS (thumbnail workers, 1 to 10) defaults to the product's own choice (half the
# logical processors). Environment: COUNT (photos, default 10000).
# Every figure is taken with a warm page cache: the files are read once before the floor.
set -euo pipefail
cd "$(dirname "$0")/.."

workers=${1:-0}
count=${COUNT:-10000}
bench_dir=build/bench
work=$bench_dir/resync
album=$work/album

./scripts/install-deps.sh
cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$bench_dir" --target resync_bench >/dev/null
bin=$bench_dir/bench/resync_bench

rm -rf "$work"
mkdir -p "$work"
echo "bench: generating $count JPEGs in $album"
"$bin" generate "$album" "$count"
du -sh "$album" | awk '{print "bench: album size " $1}'

find "$album" -type f -print0 | xargs -0 cat >/dev/null
start=$(date +%s.%N)
find "$album" -type f -print0 | xargs -0 sha256sum >/dev/null
end=$(date +%s.%N)
floor=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')

out=$("$bin" run "$album" "$workers")
echo "$out" | sed 's/^/bench: /'
first=$(echo "$out" | sed -n 's/^first_seconds=\([0-9.]*\).*/\1/p')
second=$(echo "$out" | sed -n 's/^second_seconds=\([0-9.]*\).*/\1/p')

awk -v f="$floor" -v a="$first" -v b="$second" -v n="$count" 'BEGIN {
  printf "floor (sha256sum over the same files): %8.3f s  %7.0f files/s\n", f, n / f
  printf "first re-sync:                         %8.3f s  %7.0f files/s  %.1fx the floor\n", a, n / a, a / f
  printf "second re-sync (unchanged):            %8.3f s  %7.0f files/s  %.3f of the first\n", b, n / b, b / a
}'
