#!/usr/bin/env bash
# Fuzzes every target of fuzz/ with libFuzzer for SECONDS each (default 600) and prints per
# target: executions, coverage (edges and features), crashes.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Installs clang-19 first (scripts/install-fuzz-deps.sh), builds build/fuzz with
# -DTOLVO_FUZZ=ON, and runs at most FUZZ_JOBS targets at once (default 3) under nice.
# Each run starts from the checked-in corpus (fuzz/corpus/<name>) and grows a working copy
# in build/fuzz/work/<name>; crash inputs land in build/fuzz/crashes/<name>. A crash that
# is fixed gets its input checked in under fuzz/regressions/<name>, where the test suite
# replays it. The checked-in corpus itself changes only by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-600}
shift || true
jobs=${FUZZ_JOBS:-3}
build=$root/build/fuzz

./scripts/install-fuzz-deps.sh

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=($(sed -n '/^set(TOLVO_FUZZ_TARGETS/,/)/p' fuzz/CMakeLists.txt | tr '() ' '\n\n\n' | grep -v -e '^set$' -e '^TOLVO_FUZZ_TARGETS$' -e '^$'))
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-19 -DTOLVO_FUZZ=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
fi
exes=()
for t in "${targets[@]}"; do exes+=("fuzz_$t"); done
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-4}" --target "${exes[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Boost.Asio's per-thread handler cache, misreported when the leak check skips a live thread
# (the file says why).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/fuzz/lsan_suppressions.txt}

run_one() {
  local t=$1
  local work=$build/work/$t crashes=$build/crashes/$t log=$build/logs/$t.log
  mkdir -p "$work" "$crashes" "$(dirname "$log")"
  # Inputs: the largest a reader meets in one piece here is a photo header or a request
  # head; 64 KiB leaves room for bodies and EXIF blocks. A single allocation above
  # 512 MiB is a failure; for the image decoder, whose target caps pictures at 4 megapixels
  # (16 MiB of pixels), above 64 MiB: a declared size past the cap must be refused before
  # its pixels are allocated.
  local malloc_limit=512
  if [ "$t" = image_decode ]; then malloc_limit=64; fi
  # The signaling client keeps its connection threads running between inputs, and the leak
  # check that libFuzzer makes after an input sometimes skips one of them ("Thread N not
  # found in registry" with LSAN_OPTIONS=verbosity=1:log_threads=1): whatever only that
  # thread's stack refers to (Boost.Asio's handler cache, the promise of the call it is
  # completing) is then reported as leaked. Its leaks are checked once, at the end of the
  # run, and the client's shutdown by the signaling tests under AddressSanitizer.
  local leaks=()
  if [ "$t" = signaling_message ]; then leaks=(-detect_leaks=0); fi
  nice -n 10 "$build/fuzz/fuzz_$t" "$work" "$root/fuzz/corpus/$t" \
    -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb="$malloc_limit" \
    "${leaks[@]}" -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1 || true
}

# The file-reading targets' scratch folders; libFuzzer's timed end skips their clean-up.
scratch_base=/dev/shm
[ -d "$scratch_base" ] || scratch_base=${TMPDIR:-/tmp}
TOLVO_FUZZ_SCRATCH=$(mktemp -d "$scratch_base/tolvo-fuzz-run-XXXXXX")
export TOLVO_FUZZ_SCRATCH
trap 'rm -rf "$TOLVO_FUZZ_SCRATCH"' EXIT

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

# The name column as wide as the longest target name.
width=6
for t in "${targets[@]}"; do if [ ${#t} -gt "$width" ]; then width=${#t}; fi; done
printf '%-*s %12s %8s %8s %8s\n' "$width" target executions edges features crashes
status=0
for t in "${targets[@]}"; do
  log=$build/logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE|INITED).*cov:' "$log" | tail -1 || true)
  edges=$(echo "$done_line" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  features=$(echo "$done_line" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
  crashes=$(find "$build/crashes/$t" -type f | wc -l)
  printf '%-*s %12s %8s %8s %8s\n' "$width" "$t" "${execs:-?}" "${edges:-?}" "${features:-?}" "$crashes"
  if [ "$crashes" -ne 0 ] || [ -z "$execs" ]; then status=1; fi
done
exit $status
