#!/usr/bin/env bash
# HTTP upload throughput: a 1 GiB random file sent by curl over loopback to "/upload" of the
# phone routes (multipart, streamed into the staged file while hashed, flushed, committed
# into the phone's media database), against the floor of sha256sum plus cp of the same file,
# and that floor with the copy flushed (the server flushes the staged file before it commits).
# Prints seconds and MB/s of each and the ratios upload / floor.
#
#   scripts/bench-http-upload.sh
#
# Environment: SIZE_MIB (body size, default 1024), RUNS (runs per path, the best counts;
# default 3), BENCH_BUILD_DIR (default build/bench). The body is made once under
# $BENCH_BUILD_DIR/http-upload/ and reused; the library and the copy sit beside it, on the
# same file system. The file is sent as ".heic" random bytes, so no preview is made. Needs
# the curl command-line tool.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}
bench_dir=${BENCH_BUILD_DIR:-build/bench}
work_dir=$bench_dir/http-upload
body=$work_dir/body-${size_mib}MiB.bin
phone=bench-phone

build() {
  ./scripts/install-deps.sh
  # The benchmark's client is the curl command-line tool.
  if ! command -v curl >/dev/null 2>&1; then
    apt-get install -y -qq --no-install-recommends curl
  fi
  cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$bench_dir" --target phone_upload_server >/dev/null
}

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
elapsed() { calc "$2 - $1"; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
mbps() { calc "$size_mib * 1.048576 / $1"; }

make_body() {
  mkdir -p "$work_dir"
  if [[ ! -s $body ]]; then
    head -c $((size_mib << 20)) /dev/urandom >"$body"
  fi
  cat "$body" >/dev/null  # every path reads the body from the page cache
}

floor_runs() {
  local copy=$work_dir/copy.bin t0 t1 t2
  floor=() floor_sync=()
  for ((i = 0; i < runs; i++)); do
    rm -f "$copy"
    t0=$(now)
    sha256sum "$body" >/dev/null
    cp "$body" "$copy"
    t1=$(now)
    sync "$copy"
    t2=$(now)
    floor+=("$(elapsed "$t0" "$t1")")
    floor_sync+=("$(elapsed "$t0" "$t2")")
  done
  rm -f "$copy"
}

start_server() {
  local port_file=$work_dir/port
  rm -rf "$work_dir/config" "$work_dir/library" "$port_file"
  "$bench_dir/bench/phone_upload_server" "$work_dir/config" "$work_dir/library" "$port_file" \
    >"$work_dir/server.log" 2>&1 &
  server_pid=$!
  trap 'kill "$server_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 1 500); do
    [[ -s $port_file ]] && break
    sleep 0.01
  done
  port=$(cat "$port_file")
}

upload_runs() {
  local hash t0 t1 code name
  hash=$(sha256sum "$body" | cut -d' ' -f1)
  upload=()
  for ((i = 0; i < runs; i++)); do
    t0=$(now)
    code=$(curl -sS -o "$work_dir/answer.json" -w '%{http_code}' \
      -H "X-Tolvo-Device-Id: $phone" -H 'X-Tolvo-Device: bench' \
      -F "sha256=$hash" -F "media_id=$((i + 1))" -F "file=@$body;filename=bench.heic" \
      "http://127.0.0.1:$port/upload")
    t1=$(now)
    if [[ $code != 200 ]]; then
      echo "upload failed: HTTP $code: $(cat "$work_dir/answer.json")" >&2
      exit 1
    fi
    upload+=("$(elapsed "$t0" "$t1")")
    name=$(sed -n 's/.*"filename":"\([^"]*\)".*/\1/p' "$work_dir/answer.json")
    rm -f "$work_dir/library/$phone/$name"  # keeps one body's worth of disk in use
  done
}

report() {
  local f fs u
  f=$(best "${floor[@]}")
  fs=$(best "${floor_sync[@]}")
  u=$(best "${upload[@]}")
  printf '%-34s %8.2f s %8.1f MB/s\n' "sha256sum + cp" "$f" "$(mbps "$f")"
  printf '%-34s %8.2f s %8.1f MB/s\n' "sha256sum + cp + flush" "$fs" "$(mbps "$fs")"
  printf '%-34s %8.2f s %8.1f MB/s\n' "curl -F upload (HTTP, loopback)" "$u" "$(mbps "$u")"
  printf 'ratio upload / (sha256sum + cp):         %.2f\n' "$(calc "$u / $f")"
  printf 'ratio upload / (sha256sum + cp + flush): %.2f\n' "$(calc "$u / $fs")"
}

main() {
  build
  make_body
  echo "bench: $(nproc) cores; ${size_mib} MiB; file system of $work_dir: $(df -PT "$work_dir" | awk 'NR == 2 { print $1, $2 }')"
  floor_runs
  start_server
  upload_runs
  report
}

main
