#!/bin/sh
# Builds the signing-engine fuzz target with clang 19 (libstdc++ 12's
# std::expected needs a newer clang than Debian's default 14). Not part of the
# normal build. Usage: fuzz/sign/build.sh [output-dir]   (default: build-fuzz)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-fuzz}
sh "$root/fuzz/install-deps.sh"
mkdir -p "$out"
fonts="$root/assets/fonts"
# clang instantiates the defaulted virtual destructors of qpdf's JSON helper
# classes while JSON is still incomplete (GCC does not); a copy of that one
# header with out-of-class-style bodies, made here and only for this build,
# sidesteps it without changing any layout.
mkdir -p "$out/shim/qpdf"
sed 's/virtual ~\(JSON_[a-z]*\)() = default;/virtual ~\1() {}/' /usr/include/qpdf/JSON.hh > "$out/shim/qpdf/JSON.hh"
clang++-19 -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DPOINTERHOLDER_TRANSITION=4 -DCHIPKEY_FONT_DIR="\"$fonts\"" -DCHIPKEY_FONT_HASHES="\"fuzz\"" \
  -I"$out/shim" -I"$root/src" $(pkg-config --cflags libqpdf freetype2 harfbuzz-subset) \
  "$root/fuzz/sign/fuzz_sign.cc" \
  "$root"/src/pdfsign/sign/*.cc "$root"/src/pdfsign/revocation/*.cc "$root"/src/pkcs7/*.cc \
  "$root"/src/appearance/*.cc "$root"/src/net/*.cc "$root"/src/common/*.cc \
  $(pkg-config --libs libqpdf freetype2 harfbuzz-subset) -lcurl -lz -lcrypto -lfmt -lpthread -o "$out/fuzz_sign"
echo "$out/fuzz_sign"
