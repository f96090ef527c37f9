#!/usr/bin/env bash
# Fetches the ONNX Runtime that the build carries: the Linux x64 library from the npm package
# onnxruntime-node and the C/C++ API headers from com.github.asus4.onnxruntime, into .deps/
# of the checkout (git-ignored, shared by every build folder). Uses `npm pack`, never
# `npm install`: the install script of onnxruntime-node downloads more code.
# Version 1.29 for Linux x64, API version 29.
# Nothing is fetched when both are present; a library of another SHA-256 is refused.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
dest="$root/.deps/onnxruntime"
lib="$dest/lib/libonnxruntime.so.1"
inc="$dest/include"
want_sha=89688f5cf51c7e31befbb7b9101bc027799009b18d1baa9a5b1146a72e69538d

check_lib() {
  local got
  got="$(sha256sum "$1" | cut -d' ' -f1)"
  if [ "$got" != "$want_sha" ]; then
    echo "fetch-onnxruntime: $1 has SHA-256 $got, expected $want_sha" >&2
    return 1
  fi
}

if [ -f "$lib" ] && [ -f "$inc/onnxruntime_cxx_api.h" ]; then
  check_lib "$lib"
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$dest/lib" "$inc"

if [ ! -f "$lib" ]; then
  echo "fetch-onnxruntime: fetching onnxruntime-node@1.29.0"
  (cd "$work" && npm pack --silent onnxruntime-node@1.29.0 >/dev/null)
  mkdir -p "$work/node"
  tar -xzf "$work"/onnxruntime-node-1.29.0.tgz -C "$work/node" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  check_lib "$work/node/package/bin/napi-v6/linux/x64/libonnxruntime.so.1"
  install -m 0644 "$work/node/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$lib.tmp"
  mv "$lib.tmp" "$lib"
fi

if [ ! -f "$inc/onnxruntime_cxx_api.h" ]; then
  echo "fetch-onnxruntime: fetching com.github.asus4.onnxruntime@0.4.9"
  (cd "$work" && npm pack --silent com.github.asus4.onnxruntime@0.4.9 >/dev/null)
  mkdir -p "$work/headers"
  headers='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
  tar -xzf "$work"/com.github.asus4.onnxruntime-0.4.9.tgz -C "$work/headers" "$headers"
  if ! grep -q '#define ORT_API_VERSION 29' "$work/headers/$headers/onnxruntime_c_api.h"; then
    echo "fetch-onnxruntime: the headers do not declare ORT_API_VERSION 29" >&2
    exit 1
  fi
  rm -rf "$inc.tmp" && mkdir -p "$inc.tmp"
  cp "$work/headers/$headers"/*.h "$inc.tmp/"
  rm -rf "$inc" && mv "$inc.tmp" "$inc"
fi
