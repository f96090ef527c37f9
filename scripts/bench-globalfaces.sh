#!/usr/bin/env bash
# Person-store timing on one synthetic phone: a store of 10,000 persons and an album of
# 10,000 local persons of 512 float32 values (seeded; half near a stored person at cosine
# about 0.85, half far from all), in one run:
#   R  ResolveAlbum of the album into the store
#   B  BuildReport on the result
#   N  numpy (float32, OpenBLAS, best of 3): album x store^T, and the Gram product of the
#      persons' centroids after the resolve
# Goal: R / N(album x store^T) <= 2.0; B is reported against the Gram product.
#
#   scripts/bench-globalfaces.sh
#
# Environment: PERSONS (default 10000).
set -euo pipefail
cd "$(dirname "$0")/.."

# numpy's floor on an optimised BLAS, not the reference one.
if ! dpkg -s libopenblas0-pthread >/dev/null 2>&1; then
  apt-get install -y libopenblas0-pthread
fi
./scripts/install-deps.sh

bench_dir=build/bench
work=$bench_dir/globalfaces
cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$bench_dir" --target globalfaces_bench >/dev/null
bin=$bench_dir/bench/globalfaces_bench

rm -rf "$work"
mkdir -p "$work/phone" "$work/vectors"
out=$("$bin" run "$work/phone" "$work/vectors" "${PERSONS:-10000}")
echo "$out" | sed 's/^/bench: /'
get() { echo "$out" | sed -n "s/^$1=\(.*\)/\1/p"; }

read -r product gram < <(/usr/bin/python3 - "$work/vectors" <<'PY'
import sys, time
import numpy as np
d = sys.argv[1]
a = np.fromfile(d + "/album.f32", dtype=np.float32).reshape(-1, 512)
s = np.fromfile(d + "/store.f32", dtype=np.float32).reshape(-1, 512)
p = np.fromfile(d + "/persons.f32", dtype=np.float32).reshape(-1, 512)
def best(f):
    t = []
    for _ in range(3):
        start = time.perf_counter()
        f()
        t.append(time.perf_counter() - start)
    return min(t)
print("%.4f %.4f" % (best(lambda: a @ s.T), best(lambda: p @ p.T)))
PY
)

awk -v r="$(get resolve_seconds)" -v b="$(get report_seconds)" -v n="$product" -v g="$gram" 'BEGIN {
  printf "ResolveAlbum R:                          %9.3f s\n", r
  printf "BuildReport B:                           %9.3f s\n", b
  printf "numpy album x store^T N:                 %9.4f s\n", n
  printf "numpy Gram of the persons G:             %9.4f s\n", g
  printf "ratio R/N: %.2f (goal <= 2.0)   B/G: %.2f\n", r / n, b / g
}'
rm -rf "$work"
