#!/usr/bin/env bash
# Installs the fuzzing toolchain: Debian's clang-19 with its runtime libraries (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer). Only scripts/fuzz.sh needs it; the normal
# build and ./test.sh stay on g++. Idempotent: asks dpkg first.
set -euo pipefail

# llvm-19 brings llvm-symbolizer, which names the frames of a crash report.
packages=(clang-19 libclang-rt-19-dev llvm-19)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "install-fuzz-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
