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

random_digits() {
  # Eight decimal digits from the system's random source.
  od -An -N8 -tu8 /dev/urandom | tr -d ' \n' | tail -c 8
}

make_chain() {
  local d="$demo/pki"
  mkdir -p "$d"
  cat >"$d/ext.cnf" <<'CNF'
[root_ext]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[intermediate_ext]
basicConstraints = critical,CA:true,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[signer_ext]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
  openssl req -x509 -new -newkey rsa:3072 -nodes -sha256 -days 3650 \
    -subj "/C=RO/O=Chipkey Demo/CN=Chipkey Demo Root CA" \
    -keyout "$d/root.key" -out "$d/root.pem" -extensions root_ext -config <(cat /etc/ssl/openssl.cnf "$d/ext.cnf") 2>/dev/null
  openssl req -new -newkey rsa:3072 -nodes -subj "/C=RO/O=Chipkey Demo/CN=Chipkey Demo Issuing CA" \
    -keyout "$d/intermediate.key" -out "$d/intermediate.csr" 2>/dev/null
  openssl x509 -req -in "$d/intermediate.csr" -CA "$d/root.pem" -CAkey "$d/root.key" -CAcreateserial \
    -sha256 -days 1825 -extfile "$d/ext.cnf" -extensions intermediate_ext -out "$d/intermediate.pem" 2>/dev/null
  openssl req -new -newkey rsa:2048 -nodes -subj "/C=RO/O=Chipkey Demo/CN=Ion Popescu (demo)" \
    -keyout "$d/signer.key" -out "$d/signer.csr" 2>/dev/null
  openssl x509 -req -in "$d/signer.csr" -CA "$d/intermediate.pem" -CAkey "$d/intermediate.key" -CAcreateserial \
    -sha256 -days 730 -extfile "$d/ext.cnf" -extensions signer_ext -out "$d/signer.pem" 2>/dev/null
  openssl x509 -in "$d/signer.pem" -outform DER -out "$d/signer.der"
  openssl pkcs8 -topk8 -nocrypt -in "$d/signer.key" -out "$d/signer.pk8"
  cat "$d/signer.pem" "$d/intermediate.pem" "$d/root.pem" >"$d/chain.pem"
  # The key now lives on the token; the copies on disk are not needed.
  rm -f "$d"/*.csr "$d"/*.srl
}

make_demo_token() {
  umask 077
  rm -rf "$demo"
  mkdir -p "$demo/tokens"
  cat >"$demo/softhsm2.conf" <<CONF
directories.tokendir = $demo/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
CONF
  export SOFTHSM2_CONF="$demo/softhsm2.conf"
  local pin so_pin
  pin=$(random_digits)
  so_pin=$(random_digits)
  make_chain
  softhsm2-util --init-token --free --label "$token_label" --pin "$pin" --so-pin "$so_pin" >/dev/null
  softhsm2-util --import "$demo/pki/signer.pk8" --token "$token_label" --label "Demo Signer" --id 01 \
    --pin "$pin" >/dev/null
  DEMO_TOKEN_PIN="$pin" "$build/src/cmd/chipkey/chipkey-demo-token" import-cert \
    "$softhsm_module" "$token_label" "$demo/pki/signer.der" "Demo Signer" 01
  rm -f "$demo/pki/signer.pk8" "$demo/pki/signer.key"
  printf '%s\n' "$pin" >"$demo/pin"
  printf '%s\n' "$so_pin" >"$demo/so-pin"
  touch "$demo/.ready"
}

if [ -z "${CHIPKEY_PKCS11_MODULES:-}" ] && ! real_module_present; then
  if [ ! -f "$demo/.ready" ]; then
    echo "No token module found: creating a demo SoftHSM2 token under $demo" >&2
    make_demo_token
  fi
  export SOFTHSM2_CONF="$demo/softhsm2.conf"
  export CHIPKEY_PKCS11_MODULES="$softhsm_module"
  echo "Demo token \"$token_label\" (SoftHSM2), PIN: $(cat "$demo/pin")" >&2
  echo "Certificate chain: $demo/pki/chain.pem" >&2
fi

exec "$build/src/cmd/chipkey/chipkey" "$@"
