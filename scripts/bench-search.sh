#!/usr/bin/env bash
# One-album text search over 100,000 stored vectors of 512 values, in one run:
#   S  our "/search" over real HTTP on 127.0.0.1 (min_score 0, limit 200), best of 5 warm runs
#   C  our scoring step alone (the cosines of every row read, and the ranking)
#   N  the numpy floor: both SQLite files read with Python's sqlite3, joined by file name, the
#      BLOBs stacked with np.frombuffer, the cosines from one matrix-vector product and the
#      row norms, then sorted and cut to 200; best of 5
#   P  numpy's matrix-vector product and norms alone
# Goals: S <= 1.5 x N and C <= 1.5 x P; the last two lines give both ratios.
#
#   scripts/bench-search.sh
#
# Environment: ROWS (default 100000).
set -euo pipefail
cd "$(dirname "$0")/.."

rows=${ROWS:-100000}
bench_dir=build/bench
work=$bench_dir/search

./scripts/install-deps.sh
# The floor's own packages: numpy over a threaded OpenBLAS.
floor=(python3-numpy libopenblas0-pthread)
missing=()
for p in "${floor[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then missing+=("$p"); fi
done
if [ ${#missing[@]} -ne 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$bench_dir" --target search_bench >/dev/null
out=$("$bench_dir/bench/search_bench" "$work" "$rows" 2>/dev/null | grep -E '^(media_db|vector_db|query|search_ms|score_ms):')
echo "$out"
value() { echo "$out" | sed -n "s/^$1: //p"; }

/usr/bin/python3 - "$(value media_db)" "$(value vector_db)" "$(value query)" "$(value search_ms)" "$(value score_ms)" <<'PY'
import sqlite3
import sys
import time

import numpy as np

media_db, vector_db, query_file, search_ms, score_ms = sys.argv[1:6]
q = np.fromfile(query_file, dtype="<f4")


def pipeline():
    media = sqlite3.connect(media_db)
    rows = {r[0]: r for r in media.execute(
        "SELECT filename, id, media_id, original_name, received_at, original_date_added, duration_ms "
        "FROM backed_up_files")}
    media.close()
    vec = sqlite3.connect(vector_db)
    names, blobs = [], []
    for name, blob in vec.execute("SELECT filename, embedding FROM embeddings"):
        if name in rows:
            names.append(name)
            blobs.append(np.frombuffer(blob, dtype="<f4"))
    vec.close()
    m = np.vstack(blobs)
    t = time.perf_counter()
    scores = (m @ q) / (np.linalg.norm(m, axis=1) * np.linalg.norm(q))
    product = time.perf_counter() - t
    top = np.argsort(-scores)[:200]
    return [(rows[names[i]], float(scores[i])) for i in top], product


best, best_product = 1e18, 1e18
pipeline()
for _ in range(5):
    t0 = time.perf_counter()
    _, product = pipeline()
    best = min(best, time.perf_counter() - t0)
    best_product = min(best_product, product)
n_ms, p_ms = best * 1000, best_product * 1000
print(f"numpy_pipeline_ms: {n_ms:.3f}")
print(f"numpy_product_ms: {p_ms:.3f}")
print(f"search / numpy pipeline: {float(search_ms) / n_ms:.2f} (goal <= 1.5)")
print(f"scoring / numpy product: {float(score_ms) / p_ms:.2f} (goal <= 1.5)")
PY
