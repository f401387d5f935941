#!/bin/sh
# Seeds for the pkcs7 fuzz target, made the way the tests make their inputs:
# CMS signatures from `openssl cms` (DER and indefinite-length BER, RSA and
# EC, attached and detached, certificates-only) and RFC 3161 responses and
# tokens from `openssl ts`.
# Usage: fuzz/pkcs7/make_seeds.sh corpus-dir
set -eu
mkdir -p "$1"
out=$(cd "$1" && pwd)  # the script works in a temporary directory
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'content to sign\n' > data
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -subj /CN=seed-rsa -days 2 -out rsa.pem 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -subj /CN=seed-ec -days 2 \
  -out ec.pem 2>/dev/null
for k in rsa ec; do
  openssl cms -sign -binary -nodetach -outform DER -signer $k.pem -inkey $k.key -in data -out "$out/$k-attached.der"
  openssl cms -sign -binary -nodetach -stream -outform DER -signer $k.pem -inkey $k.key -in data -out "$out/$k-ber.der"
  openssl cms -sign -binary -outform DER -md sha512 -signer $k.pem -inkey $k.key -in data -out "$out/$k-detached.der"
done
openssl crl2pkcs7 -nocrl -certfile rsa.pem -outform DER -out "$out/certs-only.der"
cat > ts.cnf <<CNF
[ tsa ]
default_tsa = t
[ t ]
serial = $work/serial
signer_cert = $work/tsa.pem
signer_key = $work/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
CNF
echo 01 > serial
openssl req -x509 -newkey rsa:2048 -nodes -keyout tsa.key -subj /CN=seed-tsa -days 2 \
  -addext "extendedKeyUsage=critical,timeStamping" -out tsa.pem 2>/dev/null
openssl ts -query -data data -sha256 -cert -out q1.tsq
openssl ts -query -data data -sha256 -out q2.tsq
openssl ts -reply -config ts.cnf -queryfile q1.tsq -out "$out/ts-reply-certs.tsr" 2>/dev/null
openssl ts -reply -config ts.cnf -queryfile q2.tsq -out "$out/ts-reply.tsr" 2>/dev/null
openssl ts -reply -config ts.cnf -queryfile q1.tsq -token_out -out "$out/ts-token.der" 2>/dev/null
ls "$out" | wc -l
