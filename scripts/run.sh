#!/usr/bin/env bash
# Installs what is needed, builds the console agent and starts it serving the
# local API on 127.0.0.1:5184 (arguments are passed to chipkey, e.g.
# -addr 127.0.0.1:5185).
#
# With no real token module on this machine (and CHIPKEY_PKCS11_MODULES
# unset), the agent runs on a demo SoftHSM2 token kept under ./demo/: a
# certificate chain (root, intermediate, signer) made with openssl and the
# signer's key on the token. The token is created once, with a random PIN
# stored in demo/pin (readable by you only) and printed at each start.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-run"
demo="$here/demo"
softhsm_module=/usr/lib/softhsm/libsofthsm2.so
token_label="Chipkey Demo"

bash "$here/scripts/install-deps.sh"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHIPKEY_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" chipkey chipkey-demo-token

# A real token module is any vendor module other than SoftHSM2.
real_module_present() {
  local m
  for m in /usr/lib/libeToken.so /usr/lib64/libeToken.so \
           /usr/lib/libIDPrimePKCS11.so /usr/lib/x86_64-linux-gnu/libIDPrimePKCS11.so \
           /usr/lib/bit4id/libbit4xpki.so /usr/lib/libbit4xpki.so \
           /usr/lib/bit4id/libbit4ipki.so /usr/lib/libbit4ipki.so \
           /usr/lib/libASEP11.so /usr/local/lib/libASEP11.so \
           /usr/lib/libcastle.so.1.0.0 /usr/local/lib/libcastle.so.1.0.0 \
           /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so /usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so \
           /usr/lib/opensc-pkcs11.so /usr/local/lib/opensc-pkcs11.so; do
    [ -e "$m" ] && return 0
  done
  return 1
}

if [ -z "${CHIPKEY_PKCS11_MODULES:-}" ] && ! real_module_present; then
  if [ ! -f "$demo/.ready" ]; then
    echo "No token module found: creating a demo SoftHSM2 token under $demo" >&2
    bash "$here/scripts/demo-token.sh" "$demo" "$build"
  fi
  export SOFTHSM2_CONF="$demo/softhsm2.conf"
  export CHIPKEY_PKCS11_MODULES="$softhsm_module"
  echo "Demo token \"$token_label\" (SoftHSM2), PIN: $(cat "$demo/pin")" >&2
  echo "Certificate chain: $demo/pki/chain.pem" >&2
fi

exec "$build/src/cmd/chipkey/chipkey" "$@"
