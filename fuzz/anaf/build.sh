#!/bin/sh
# Builds the ANAF answer fuzz target with clang 19 (see fuzz/README.md). Not
# part of the normal build.
# Usage: fuzz/anaf/build.sh [output-dir]   (default: build-fuzz)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-fuzz}
sh "$root/fuzz/install-deps.sh"
mkdir -p "$out"
# token_key.cc uses OpenSSL's RSA_METHOD, deprecated in OpenSSL 3 (as in the
# normal build, that file alone is compiled with the 1.1.1 interface).
clang++-19 -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DOPENSSL_API_COMPAT=0x10101000L -Wno-deprecated-declarations \
  -I"$root/src" \
  "$root/fuzz/anaf/fuzz_anaf_answers.cc" \
  "$root"/src/anaf/*.cc \
  "$root"/src/common/*.cc \
  -lssl -lcrypto -lfmt -o "$out/fuzz_anaf_answers"
echo "$out/fuzz_anaf_answers"
