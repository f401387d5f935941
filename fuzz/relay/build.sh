#!/bin/sh
# Builds the relay frame fuzz target with clang 19 (see fuzz/README.md). Not
# part of the normal build.
# Usage: fuzz/relay/build.sh [output-dir]   (default: build-fuzz)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-fuzz}
sh "$root/fuzz/install-deps.sh"
mkdir -p "$out"
clang++-19 -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$root/fuzz/relay/fuzz_relay_frames.cc" \
  "$root/src/relay/frame.cc" "$root/src/relay/json_util.cc" "$root/src/relay/signer.cc" \
  "$root/src/relay/payloads.cc" "$root/src/relay/anaf_request.cc" \
  "$root"/src/common/*.cc \
  -lcrypto -lfmt -o "$out/fuzz_relay_frames"
echo "$out/fuzz_relay_frames"
