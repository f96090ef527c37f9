#!/usr/bin/env bash
# Drive thumbnail sync: one Camera Roll sync of 10,000 local thumbnails against the fake
# Google in a process of its own, whose phone folder holds 6,000 of them and 500 stale files.
# The floor of requests is 3 fixed lookups + 65 list pages + 500 x 2 for the deletions
# (lookup and delete) + 4,000 uploads = 5,068. The same requests are then replayed by one
# `curl --config` process (connection reuse on) against a fresh fake. Prints the sync's
# requests against the floor, both wall times and their ratio, and the connections each
# fake accepted.
#
#   scripts/bench-drive-sync.sh
#
# Environment: BENCH_BUILD_DIR (default build/bench). Work files go to
# $BENCH_BUILD_DIR/drive-sync/ (the local thumbnails are made once and reused). Needs the
# curl command-line tool.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_dir=${BENCH_BUILD_DIR:-build/bench}
work=$bench_dir/drive-sync
floor=5068

./scripts/install-deps.sh
if ! command -v curl >/dev/null 2>&1; then
  apt-get install -y -qq --no-install-recommends curl
fi
cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$bench_dir" --target drive_fake_server drive_sync_bench >/dev/null

mkdir -p "$work"
rm -rf "$work/record" "$work/config"
mkdir -p "$work/record"

json() { python3 -c "import json,sys; print(json.loads(sys.argv[1])$2)" "$1"; }
now() { date +%s.%N; }

# Fake A: the program's sync, recorded.
coproc FAKE_A { "$bench_dir/bench/drive_fake_server" --record "$work/record"; }
read -r hello <&"${FAKE_A[0]}"
sync_out=$("$bench_dir/bench/drive_sync_bench" "$work" "$(json "$hello" "['url']")" \
  "$(json "$hello" "['access']")" "$(json "$hello" "['clientConfig']")")
exec {FAKE_A[1]}>&-
read -r stats_a <&"${FAKE_A[0]}"
wait "$FAKE_A_PID" || true

# Fake B, fresh: the same requests from one curl process.
coproc FAKE_B { "$bench_dir/bench/drive_fake_server"; }
read -r hello_b <&"${FAKE_B[0]}"
url_a=$(json "$hello" "['url']")
url_b=$(json "$hello_b" "['url']")
sed "s#$url_a#$url_b#" "$work/record/replay.curl" >"$work/record/replay-b.curl"
t0=$(now)
curl --config "$work/record/replay-b.curl" --silent --show-error
t1=$(now)
exec {FAKE_B[1]}>&-
read -r stats_b <&"${FAKE_B[0]}"
wait "$FAKE_B_PID" || true

sync_s=$(json "$sync_out" "['seconds']")
curl_s=$(awk "BEGIN { printf \"%.6f\", $t1 - $t0 }")
total=$(json "$stats_a" "['total']")
echo "program: $stats_a"
echo "curl:    $stats_b"
awk -v total="$total" -v floor="$floor" -v s="$sync_s" -v c="$curl_s" \
  -v conn_a="$(json "$stats_a" "['connections']")" -v conn_b="$(json "$stats_b" "['connections']")" 'BEGIN {
  printf "requests %d / floor %d = %.2f\n", total, floor, total / floor
  printf "sync %.3f s, curl replay %.3f s, ratio %.2f\n", s, c, s / c
  printf "connections: program %d, curl %d\n", conn_a, conn_b
}'
