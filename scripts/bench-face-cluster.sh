#!/usr/bin/env bash
# Face re-cluster timing on one synthetic album of 100,000 faces of 512 values (5,000
# identities with 20 members each), in one run:
#   P  ReclusterAllWithProgress with the Buffalo_L gate, read to commit, and its in-memory part
#   F  the floor: each face scored against at most 512 running centroids (the most recent),
#      the same cosine and centroid update, no token index and no database; plain (one
#      candidate at a time) and batched (eight side by side, as the pass scores)
#   N  numpy (float64, batched): the floor's 100,000 x 512 cosines on the same vectors
# Goal: P / F <= 1.3.
#
#   scripts/bench-face-cluster.sh
#
# Environment: IDENTITIES (default 5000), MEMBERS (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."

bench_dir=build/bench
work=$bench_dir/face-cluster
album=$work/album

./scripts/install-deps.sh
cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$bench_dir" --target face_cluster_bench >/dev/null
bin=$bench_dir/bench/face_cluster_bench

rm -rf "$work"
mkdir -p "$album"
"$bin" generate "$album" "${IDENTITIES:-5000}" "${MEMBERS:-20}" | sed 's/^/bench: /'
out=$("$bin" run "$album" "$work/vectors.f32")
echo "$out" | sed 's/^/bench: /'
get() { echo "$out" | sed -n "s/^$1=\(.*\)/\1/p"; }

numpy=$(/usr/bin/python3 - "$work/vectors.f32" <<'PY'
import sys, time
import numpy as np
v = np.fromfile(sys.argv[1], dtype=np.float32).reshape(-1, 512).astype(np.float64)
c = v[:512].copy()
start = time.perf_counter()
vn = v / np.linalg.norm(v, axis=1, keepdims=True)
cn = c / np.linalg.norm(c, axis=1, keepdims=True)
for i in range(0, len(vn), 10000):
    (vn[i:i + 10000] @ cn.T).max(axis=1)
print("%.3f" % (time.perf_counter() - start))
PY
)

awk -v p="$(get pass_seconds)" -v m="$(get pass_memory_seconds)" -v fp="$(get floor_plain_seconds)" \
    -v fb="$(get floor_batched_seconds)" -v n="$numpy" 'BEGIN {
  printf "pass P (read to commit):                  %8.3f s\n", p
  printf "pass, in-memory part:                     %8.3f s\n", m
  printf "floor F, plain:                           %8.3f s\n", fp
  printf "floor F, batched as the pass scores:      %8.3f s\n", fb
  printf "numpy, 100,000 x 512 cosines (float64):   %8.3f s\n", n
  printf "ratio P/F (batched floor): %.2f   in-memory/F: %.2f\n", p / fb, m / fb
  printf "ratio P/F (plain floor):   %.2f   in-memory/F: %.2f\n", p / fp, m / fp
}'
rm -rf "$work"
