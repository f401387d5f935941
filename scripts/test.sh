#!/usr/bin/env bash
# Installs what is needed, builds the agent twice (plain with warnings as
# errors, then with AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# the whole test suite on each build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

# Let compiler-cache hits carry across clones in different folders.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCHIPKEY_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

# Line tables are enough for the backtraces and sanitizer reports of a
# failing test; full debug information costs a third of an optimised build.
lines="-DNDEBUG -O2 -g1"

echo "== build and test =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$lines" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$lines"

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer =="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCHIPKEY_SANITIZE=address,undefined \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
