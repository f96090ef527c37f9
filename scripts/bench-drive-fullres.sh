#!/usr/bin/env bash
# Drive full-resolution request: one request for a 1 GiB video served against the fake
# Google in a process of its own (a resumable upload in chunks read from disk, then the
# request rewritten), and as the floor, in the same run, one `curl -T` PUT of the same file
# into a resumable session of the fake. Goals: time <= 1.3 x curl's, and the bench's peak
# resident memory grows by under 64 MiB.
#
#   scripts/bench-drive-fullres.sh [MIB]
#
# Environment: BENCH_BUILD_DIR (default build/bench). Work files go to
# $BENCH_BUILD_DIR/drive-fullres/ (the video is made once and reused). Needs the curl
# command-line tool.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_dir=${BENCH_BUILD_DIR:-build/bench}
work=$bench_dir/drive-fullres
mib=${1:-1024}

./scripts/install-deps.sh
if ! command -v curl >/dev/null 2>&1; then
  apt-get install -y -qq --no-install-recommends curl
fi
cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$bench_dir" --target drive_fake_server drive_fullres_bench >/dev/null

mkdir -p "$work"
rm -rf "$work/config"

json() { python3 -c "import json,sys; print(json.loads(sys.argv[1])$2)" "$1"; }

coproc FAKE { "$bench_dir/bench/drive_fake_server"; }
read -r hello <&"${FAKE[0]}"
out=$("$bench_dir/bench/drive_fullres_bench" "$work" "$(json "$hello" "['url']")" \
  "$(json "$hello" "['access']")" "$(json "$hello" "['clientConfig']")" "$mib")
exec {FAKE[1]}>&-
read -r _ <&"${FAKE[0]}" || true
wait "$FAKE_PID" || true

echo "$out"
python3 - "$out" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
print(f"served request {r['seconds']:.3f} s, curl -T {r['curlSeconds']:.3f} s, ratio {r['ratio']:.2f} (goal <= 1.3)")
print(f"peak resident memory growth {r['rssGrowthMiB']:.1f} MiB (goal < 64)")
PY
