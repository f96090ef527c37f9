#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need.
# Idempotent: asks dpkg first and runs apt-get only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache
  # libraries
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev
  libgoogle-perftools-dev libcpp-httplib-dev libboost-dev
  libturbojpeg0-dev libpng-dev libexif-dev
  # Unicode tables of the search tokenizer; SentencePiece for the SigLIP2 tokenizer
  libicu-dev libsentencepiece-dev
  # multicast DNS (Avahi client, and its embedded stack when no daemon answers)
  libavahi-client-dev libavahi-core-dev libavahi-common-dev
  # window shell and tray
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # video tools, run as child processes
  ffmpeg
  # the remote link's WebRTC answerer: webrtcbin with DTLS, SRTP and SCTP, ICE through libnice
  gstreamer1.0-plugins-bad gstreamer1.0-nice gstreamer1.0-plugins-good
  libgstreamer-plugins-bad1.0-dev libnice-dev
  # tests and benchmarks: an independent mDNS browser, network namespaces, a display server
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-zeroconf iproute2 xvfb xauth
  # tiny ONNX models for the ONNX Runtime tests, tiny SentencePiece models (spm_train)
  python3-onnx python3-numpy sentencepiece
  # page tests: the real engine driven over WebDriver, and Node's test runner for pure modules
  webkit2gtk-driver python3-selenium nodejs
)
# npm fetches the ONNX Runtime below; Debian's package only when no npm command exists.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$(dirname "$0")/fetch-onnxruntime.sh"

# The web UI's npm parts, exactly as locked; install scripts never run. Done again only when
# the lock changed since the last install.
npm_dir="$(cd "$(dirname "$0")/.." && pwd)/npm"
lock_sum="$(sha256sum "$npm_dir/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$npm_dir/node_modules/.tolvo-lock-sha256" 2>/dev/null)" != "$lock_sum" ]; then
  echo "install-deps: installing the web UI's npm parts"
  (cd "$npm_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" > "$npm_dir/node_modules/.tolvo-lock-sha256"
fi
