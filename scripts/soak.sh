#!/usr/bin/env bash
# The soak run: PHONES phones (default 24) against the real server for MINUTES minutes
# (default 10), then every row's hash, the staged files, and the server's descriptors and
# memory against their level after the first minute (the memory less what SQLite's page
# caches grew by since then: they fill up to a fixed cap per connection as the databases
# grow). Prints the figures; exits 1 when a check fails.
#
#   scripts/soak.sh
#
# Environment: PHONES, MINUTES, PACE_MS (a phone's pause between requests, default 100),
# BENCH_BUILD_DIR (default build/bench; an existing build folder is only switched to build
# the benchmarks), SOAK_DIR (the run's library, default $BENCH_BUILD_DIR/soak, removed at
# the end unless KEEP=1).
set -euo pipefail
cd "$(dirname "$0")/.."

bench_dir=${BENCH_BUILD_DIR:-build/bench}
soak_dir=${SOAK_DIR:-$bench_dir/soak}

./scripts/install-deps.sh
if [ -f "$bench_dir/build.ninja" ]; then
  cmake -S . -B "$bench_dir" -DTOLVO_BUILD_BENCH=ON >/dev/null
else
  cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$bench_dir" -j "${BUILD_JOBS:-4}" --target soak >/dev/null

status=0
"$bench_dir/bench/soak" --phones "${PHONES:-24}" --minutes "${MINUTES:-10}" --pace "${PACE_MS:-100}" \
  --work "$soak_dir" || status=$?
if [ "${KEEP:-0}" != 1 ]; then rm -rf "$soak_dir"; fi
exit $status
