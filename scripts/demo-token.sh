#!/usr/bin/env bash
# Creates a demo SoftHSM2 token in a directory of its own:
#
#   scripts/demo-token.sh DIR BUILD_DIR
#
# DIR receives softhsm2.conf (point SOFTHSM2_CONF at it), the token store,
# the certificate chain made with openssl (pki/root.pem, pki/intermediate.pem,
# pki/signer.pem, pki/chain.pem) and the random user PIN in DIR/pin (mode
# 0600). The signer's key exists only on the token. BUILD_DIR holds the built
# chipkey-demo-token helper, which writes the certificate object.
set -euo pipefail

demo=${1:?usage: demo-token.sh DIR BUILD_DIR}
build=${2:?usage: demo-token.sh DIR BUILD_DIR}
softhsm_module=/usr/lib/softhsm/libsofthsm2.so
token_label="Chipkey Demo"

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
  rm -rf "$demo/tokens" "$demo/pki" "$demo/.ready"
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

make_demo_token
