#!/bin/sh
# Builds the pkcs7 fuzz target with clang 19 (libstdc++ 12's std::expected
# needs a newer clang than Debian's default 14). Not part of the normal build.
# Usage: fuzz/pkcs7/build.sh [output-dir]   (default: build-fuzz)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-fuzz}
sh "$root/fuzz/install-deps.sh"
mkdir -p "$out"
clang++-19 -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$root/fuzz/pkcs7/fuzz_pkcs7.cc" \
  "$root"/src/pkcs7/*.cc \
  "$root"/src/common/*.cc \
  -lcrypto -lfmt -o "$out/fuzz_pkcs7"
echo "$out/fuzz_pkcs7"
