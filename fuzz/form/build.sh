#!/bin/sh
# Builds the form-reader fuzz target with clang 19 (see fuzz/README.md).
# Not part of the normal build. Usage: fuzz/form/build.sh [output-dir]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-fuzz}
sh "$root/fuzz/install-deps.sh"
mkdir -p "$out"
clang++-19 -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" $(pkg-config --cflags cpp-httplib) \
  "$root/fuzz/form/fuzz_form.cc" "$root/src/web/form.cc" "$root/src/common/text.cc" "$root/src/common/utf8.cc" \
  $(pkg-config --libs cpp-httplib) -lfmt -o "$out/fuzz_form"
echo "$out/fuzz_form"
