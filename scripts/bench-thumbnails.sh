#!/usr/bin/env bash
# Side-by-side thumbnail throughput: our in-process thumbnailer (bench/thumbnail_throughput)
# against vipsthumbnail and ImageMagick's convert over the same 12 MP photos, every tool with
# the same number of workers. Prints wall time and photos/s per tool and our speed ratios.
#
#   scripts/bench-thumbnails.sh [WORKERS]
#
# WORKERS defaults to nproc. Environment: PHOTOS (how many test photos, default 120),
# RUNS (runs per tool, the best counts; default 3), VIPS_BATCH (photos per vipsthumbnail
# process in its batched run, default 8).
#
# Every worker is single-threaded (VIPS_CONCURRENCY=1, MAGICK_THREAD_LIMIT=1), so N workers
# means N busy cores for every tool. vips and convert make only the 400 x 400 thumbnail;
# ours is timed without and with the 48 x 48 micro thumbnail that the album scan also makes.
set -euo pipefail
cd "$(dirname "$0")/.."

workers=${1:-${WORKERS:-$(nproc)}}
photo_count=${PHOTOS:-120}
runs=${RUNS:-3}
vips_batch=${VIPS_BATCH:-8}
bench_dir=build/bench
photo_dir=$bench_dir/photos
out_root=$bench_dir/out
# The real ImageMagick, not whatever else calls itself convert earlier on PATH.
convert_bin=/usr/bin/convert

install_tools() {
  ./scripts/install-deps.sh
  local missing=()
  for p in libvips-tools imagemagick; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "bench: installing ${missing[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {
  cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTOLVO_BUILD_BENCH=ON -DTOLVO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$bench_dir" --target thumbnail_throughput >/dev/null
}

# Puts an EXIF block holding only the orientation tag right after SOI (after JFIF's APP0
# when there is one); standard library only.
set_orientation() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
path, orientation = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
assert data[:2] == b"\xff\xd8", "not a JPEG"
tiff = b"MM\x00\x2a" + struct.pack(">I", 8) + struct.pack(">H", 1)
tiff += struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack(">I", 0)
payload = b"Exif\x00\x00" + tiff
app1 = b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload
pos = 2
if data[2:4] == b"\xff\xe0":
    pos = 4 + struct.unpack(">H", data[4:6])[0]
open(path, "wb").write(data[:pos] + app1 + data[pos:])
PY
}

# One photo: a fractal plasma (large soft shapes with fine detail) over a colour gradient,
# with sensor-like noise, saved at quality 90: about 5 MB, like a phone's 12 MP JPEG.
make_photo() {
  local i=$1 out=$2
  local colours=('#4060a0-#d0a060' '#203020-#a0c0e0' '#804020-#f0e0c0' '#102040-#60a060')
  "$convert_bin" -size 4000x3000 -seed "$i" plasma:fractal -blur 0x2 \
    \( -size 4000x3000 "gradient:${colours[i % 4]}" \) -compose overlay -composite \
    -attenuate 0.4 +noise Gaussian -quality 90 "$out.tmp.jpg"
  # Every fifth photo is stored sideways (6) and every fifth after it the other way (8),
  # as a phone held upright writes them.
  case $((i % 5)) in
    1) set_orientation "$out.tmp.jpg" 6 ;;
    2) set_orientation "$out.tmp.jpg" 8 ;;
  esac
  mv "$out.tmp.jpg" "$out"
}

make_photos() {
  local stamp="$photo_dir/.made-$photo_count"
  [ -f "$stamp" ] && return 0
  echo "bench: making $photo_count photos of 4000x3000 in $photo_dir (once)"
  rm -rf "$photo_dir"
  mkdir -p "$photo_dir"
  export -f make_photo set_orientation
  export convert_bin
  seq -w 1 "$photo_count" | xargs -P "$(nproc)" -I{} bash -c 'make_photo $((10#{})) "$0/photo-{}.jpg"' "$photo_dir"
  touch "$stamp"
}

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

# Runs one tool once into a fresh output folder, checks that it made a thumbnail of every
# photo, and prints its wall time. $1: tool name (its output folder), $2: the function that runs it.
time_once() {
  local name=$1 fn=$2 t0 t1 made
  out="$PWD/$out_root/$name"
  rm -rf "$out" && mkdir -p "$out"
  t0=$(now)
  "$fn" >/dev/null
  t1=$(now)
  made=$(find "$out" -type f -size +0 -not -name '.tmp-*' -path "$(thumb_glob "$name")" | wc -l)
  if [ "$made" -ne "$photo_count" ]; then
    echo "bench: $name made $made of $photo_count thumbnails" >&2
    return 1
  fi
  calc "$t1 - $t0"
}

# The 400 x 400 outputs of each tool (ours also writes micro thumbnails next to them).
thumb_glob() { case $1 in ours*) echo '*/.thumbnails/*' ;; *) echo '*' ;; esac; }

list_photos() { (cd "$photo_dir" && ls -1 photo-*.jpg); }

run_ours_thumb() { "$bench_dir/bench/thumbnail_throughput" --no-micro "$photo_dir" "$out" "$workers" >/dev/null; }
run_ours_full() { "$bench_dir/bench/thumbnail_throughput" "$photo_dir" "$out" "$workers" >/dev/null; }
# vipsthumbnail one photo per process, and (as it is meant to be used on many files) a
# batch of photos per process, which spares its start-up per photo.
vips_over() {
  list_photos | (cd "$photo_dir" && VIPS_CONCURRENCY=1 xargs -P "$workers" -n "$1" \
    vipsthumbnail -s 400x400 -m centre -o "$out/%s.jpg[Q=85,strip]")
}
run_vips() { vips_over 1; }
run_vips_batch() { vips_over "$vips_batch"; }
# -auto-orient after the crop turns the 400 x 400 square upright like the other tools do; a
# centre crop and a quarter turn commute, so it costs only a 400 x 400 rotation.
run_convert() {
  list_photos | (cd "$photo_dir" && MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 xargs -P "$workers" -I{} \
    "$convert_bin" {} -thumbnail '400x400^' -gravity center -extent 400x400 -auto-orient -quality 85 "$out/{}")
}
# The same with the decoder told the target size, so libjpeg scales in the DCT as ours does.
run_convert_hint() {
  list_photos | (cd "$photo_dir" && MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 xargs -P "$workers" -I{} \
    "$convert_bin" -define jpeg:size=800x800 {} -thumbnail '400x400^' -gravity center -extent 400x400 \
    -auto-orient -quality 85 "$out/{}")
}

main() {
  install_tools
  build
  make_photos
  cat "$photo_dir"/photo-*.jpg >/dev/null  # every tool reads from the page cache

  echo "bench: $photo_count photos of 4000x3000, $workers workers, best of $runs runs, $(nproc) cores"
  local names=(ours_thumb ours_full vips vips_batch convert convert_hint)
  local labels=("ours, thumbnail only" "ours, thumbnail+micro" "vipsthumbnail"
    "vipsthumbnail, $vips_batch/process" "convert" "convert -define jpeg:size")
  local fns=(run_ours_thumb run_ours_full run_vips run_vips_batch run_convert run_convert_hint)
  declare -A secs pps
  # The tools take turns run by run, so a busy moment of the machine falls on all of them
  # alike; the best run of each counts.
  local run i t
  for run in $(seq 1 "$runs"); do
    for i in "${!names[@]}"; do
      t=$(time_once "${names[i]}" "${fns[i]}")
      if [ -z "${secs[${names[i]}]:-}" ] || [ "$(calc "$t < ${secs[${names[i]}]}")" -eq 1 ]; then
        secs[${names[i]}]=$t
      fi
    done
  done
  for i in "${!names[@]}"; do pps[${names[i]}]=$(calc "$photo_count / ${secs[${names[i]}]}"); done

  printf '\n%-28s %10s %10s\n' tool seconds photos/s
  for i in "${!names[@]}"; do
    printf '%-28s %10.3f %10.2f\n' "${labels[i]}" "${secs[${names[i]}]}" "${pps[${names[i]}]}"
  done
  printf '\nspeed ratios (photos/s of ours over theirs; above 1 means ours is faster)\n'
  for ours in ours_thumb ours_full; do
    for other in vips vips_batch convert convert_hint; do
      printf '%-28s %6.2f\n' "$ours / $other" "$(calc "${pps[$ours]} / ${pps[$other]}")"
    done
  done
}

main
