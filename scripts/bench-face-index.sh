#!/usr/bin/env bash
# Album face indexing against the bare work on the same photos, in one run over 200
# generated 4000 x 3000 JPEGs (gradients and noise) in a scratch album:
#   (a) the Buffalo_L family on the tiny models of the engine tests (one face per photo, so
#       crops, embeddings, inserts, re-clustering and person copies all run): IndexAlbum
#       with 1 worker into an empty face database, per photo including the final pass,
#       against the bare work on this thread (decode once, detect, embed each face); also
#       IndexAlbum with 3 workers
#   (b) the default family, the real cascade (no faces, so both scans run): IndexAlbum with
#       1 worker against bare decode plus detection
# Goal for both: pipeline / bare <= 1.10.
#
#   scripts/bench-face-index.sh
#
# Environment: PHOTOS (default 200).
set -euo pipefail
cd "$(dirname "$0")/.."

bench_dir=build/bench
work=$bench_dir/face-index
album=$work/album
models=$work/models

./scripts/install-deps.sh
cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$bench_dir" --target face_index_bench >/dev/null
bin=$bench_dir/bench/face_index_bench

rm -rf "$work"
mkdir -p "$album" "$models"
/usr/bin/python3 tests/face/make_face_models.py "$models" >/dev/null
"$bin" generate "$album" "${PHOTOS:-200}" | sed 's/^/bench: /'
# Each figure is shown as it comes: the default family's run alone takes several minutes.
{ "$bin" buffalo_l "$models" "$album" 1 3; "$bin" default "$models" "$album"; } | tee "$work/out.txt" |
  sed 's/^/bench: /'
out=$(cat "$work/out.txt")
get() { echo "$out" | sed -n "s/^$1=\(.*\)/\1/p"; }

awk -v bb="$(get buffalo_l_bare_seconds)" -v b1="$(get buffalo_l_pipeline_1_seconds)" \
    -v b3="$(get buffalo_l_pipeline_3_seconds)" -v db="$(get default_bare_seconds)" \
    -v d1="$(get default_pipeline_1_seconds)" 'BEGIN {
  printf "(a) Buffalo_L bare (decode, detect, embed):  %8.4f s/photo\n", bb
  printf "(a) Buffalo_L IndexAlbum, 1 worker:          %8.4f s/photo   ratio %.2f\n", b1, b1 / bb
  printf "(a) Buffalo_L IndexAlbum, 3 workers:         %8.4f s/photo   ratio %.2f\n", b3, b3 / bb
  printf "(b) default bare (decode, detect):           %8.4f s/photo\n", db
  printf "(b) default IndexAlbum, 1 worker:            %8.4f s/photo   ratio %.2f\n", d1, d1 / db
  printf "goal: 1-worker ratios <= 1.10\n"
}'
rm -rf "$work"
