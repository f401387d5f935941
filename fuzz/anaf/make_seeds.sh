#!/bin/sh
# Writes the seed corpus of fuzz_anaf_answers: answers of the kinds the
# service and its gateway give (a JSON list, a document, a redirect that
# sets cookies, a login page, chunked and close-framed bodies).
# Usage: fuzz/anaf/make_seeds.sh DIR
set -eu
dir=${1:?usage: make_seeds.sh DIR}
mkdir -p "$dir"
n=0
seed() { n=$((n + 1)); printf "$1" > "$dir/seed-$n"; }
seed 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n {"mesaje":[]}\r\n'
seed 'HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 7\r\n\r\nPK\003\004zip'
seed 'HTTP/1.1 302 Found\r\nLocation: /my.policy\r\nSet-Cookie: MRHSession=abc123; path=/; secure\r\nSet-Cookie: LastMRH_Session=deleted; expires=Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n'
seed 'HTTP/1.1 302 Found\r\nLocation: https://other.example/SPVWS2/rest/../x/./y?a=%%41#frag\r\nContent-Length: 0\r\n\r\n'
seed 'HTTP/1.1 301 Moved\r\nLocation: ../../up?q\r\nSet-Cookie: =novalue\r\nSet-Cookie: name\r\nContent-Length: 0\r\n\r\n'
seed 'HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>Autentificare ș ț</body></html>'
seed 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n5\r\n[1,2]\r\n0\r\n\r\n'
seed 'HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\neroare'
seed 'HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\nshort'
echo "$n seeds in $dir"
