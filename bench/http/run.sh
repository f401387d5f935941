#!/usr/bin/env bash
# Load run of the local API: starts chipkey headless on a fresh demo SoftHSM2
# token on a free loopback port and measures /api/health and /api/sign with
# 1, 8 and 32 concurrent clients. Prints a Markdown table.
#
#   bash bench/http/run.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR must hold chipkey, chipkey-demo-token and bench_http_load
# (default build-run, the run command's Release build; configured here when
# missing).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build-run}
seconds=${2:-10}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHIPKEY_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" chipkey chipkey-demo-token bench_http_load >/dev/null

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

bash "$here/scripts/demo-token.sh" "$work/token" "$build" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

SOFTHSM2_CONF="$work/token/softhsm2.conf" CHIPKEY_PKCS11_MODULES=/usr/lib/softhsm/libsofthsm2.so \
  "$build/src/cmd/chipkey/chipkey" -addr "127.0.0.1:$port" >"$work/chipkey.out" 2>"$work/chipkey.err" &
pid=$!
for _ in $(seq 100); do
  grep -q "(headless)" "$work/chipkey.err" 2>/dev/null && break
  sleep 0.1
done

echo "| path | connection | clients | ok | failed | requests/s | median ms | p99 ms |"
echo "|---|---|---|---|---|---|---|---|"
status=0
for reuse in 1 0; do
  for path in /api/health /api/sign; do
    for clients in 1 8 32; do
      BENCH_PIN=$(cat "$work/token/pin") "$build/bench/http/bench_http_load" --port "$port" --path "$path" \
        --clients "$clients" --seconds "$seconds" --reuse "$reuse" || status=1
    done
  done
done
exit $status
