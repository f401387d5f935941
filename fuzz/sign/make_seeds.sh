#!/bin/sh
# Writes the engine tests' input documents (classic and stream cross-reference
# sections, incremental, linearized, forms, annotations, nested pages,
# encrypted) into a corpus directory, using the fixture writer built with the
# tests. Usage: fuzz/sign/make_seeds.sh BUILD_DIR CORPUS_DIR
set -eu
build=$1
corpus=$2
mkdir -p "$corpus"
"$build/tests/support/pdfs/chipkey-write-fixtures" "$corpus"
ls "$corpus" | wc -l
