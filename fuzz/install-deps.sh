#!/bin/sh
# Installs the compiler the fuzz targets need (clang 19 with its libFuzzer
# runtime). Kept apart from scripts/install-deps.sh: the normal build and the
# test suite do not need it.
set -eu
if ! command -v clang++-19 >/dev/null 2>&1 || ! dpkg-query -W -f='${Status}' libclang-rt-19-dev 2>/dev/null | grep -q "install ok installed"; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev
fi
