#!/usr/bin/env bash
# The paged persons route on one synthetic phone: a person store of 10,000 persons (links in
# two albums, 200 manual merges, some names), in one run:
#   R  100 requests of "/api/faces/global/clusters?limit=100&offset=5000" over real HTTP on
#      127.0.0.1, each on a new connection: median and worst answer time
#   Q  the floor: the sqlite3 command (Debian's) reading the same two tables, the persons'
#      columns without centroids and every link in the listing's order, 100 runs: median
#      and worst, the command's start included
# Goal: R's median under 50 ms; the ratio R / Q is reported.
#
#   scripts/bench-persons-route.sh
#
# Environment: PERSONS (default 10000), REQUESTS (default 100).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
if ! dpkg-query -W -f='${Status}' sqlite3 2>/dev/null | grep -q '^install ok installed$'; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends sqlite3
fi

bench_dir=build/bench
work=$bench_dir/persons-route
requests=${REQUESTS:-100}
cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$bench_dir" --target persons_route_bench >/dev/null
out=$("$bench_dir/bench/persons_route_bench" "$work" "${PERSONS:-10000}" "$requests" 2>/dev/null |
  grep -E '^(store_db|answer_bytes|median_ms|worst_ms):')
echo "$out" | sed 's/^/bench: /'
value() { echo "$out" | sed -n "s/^$1: //p"; }

/usr/bin/python3 - "$(value store_db)" "$(value median_ms)" "$(value worst_ms)" "$requests" <<'PY'
import statistics
import subprocess
import sys
import time

db, median_ms, worst_ms, runs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
sql = ("SELECT id, created_at, updated_at, display_name, representative_file_id, representative_face_id, "
       "representative_album_id, representative_local_person_id, source, notes, is_active, last_seen_at "
       "FROM global_persons WHERE is_active = 1 ORDER BY id; "
       "SELECT id, global_person_id, album_id, local_person_id, local_person_size, confidence, link_source, "
       "COALESCE(representative_thumb, ''), created_at, updated_at FROM global_person_album_links "
       "ORDER BY global_person_id, album_id, local_person_id;")
times = []
for _ in range(runs + 1):
    start = time.perf_counter()
    subprocess.run(["sqlite3", "-readonly", db, sql], check=True, stdout=subprocess.DEVNULL)
    times.append((time.perf_counter() - start) * 1000)
times = times[1:]
q_med, q_worst = statistics.median(times), max(times)
print("route R:  median %8.3f ms   worst %8.3f ms" % (median_ms, worst_ms))
print("sqlite3 Q: median %8.3f ms   worst %8.3f ms" % (q_med, q_worst))
print("ratio R/Q (median): %.2f   goal: R median < 50 ms (%s)" % (median_ms / q_med, "met" if median_ms < 50 else "not met"))
PY
rm -rf "$work"
