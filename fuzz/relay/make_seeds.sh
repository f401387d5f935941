#!/bin/sh
# Writes the seed corpus of fuzz_relay_frames: one frame of every type the
# broker sends, with the payloads the handlers decode.
# Usage: fuzz/relay/make_seeds.sh DIR
set -eu
dir=${1:?usage: make_seeds.sh DIR}
mkdir -p "$dir"
n=0
seed() { n=$((n + 1)); printf '%s' "$1" > "$dir/seed-$n"; }
seed '{"t":"challenge","nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}'
seed '{"t":"ready","p_pub":"BGhJ3mJyV9Q0eQ2c1o5xYkz0bC9n0P8Gm1KqZQf5xM6w0nL9Gd3m3L7Yv1W4q6y2r8t0u2w4y6A8C0E2G4I6K8M="}'
seed '{"t":"ping","id":"p-1"}'
seed '{"t":"restart","id":"r-1"}'
seed '{"t":"approver-update","p_pub":"AAAA"}'
seed '{"t":"prepare-request","id":"p-2","payload":{"pdf_b64":"JVBERi0xLjcK","doc_name":"Contract 12.pdf","page":1,"llx":100.5,"lly":50,"scale":1.25,"reason":"Aprob"}}'
seed '{"t":"prepare-request","id":"p-3","payload":{"pdf_b64":"","content_sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","page":0,"llx":0,"lly":0,"scale":0,"reason":"","expected_cert_sha256":"ABCDEF"}}'
seed '{"t":"sign-request","id":"s-1","payload":{"pdf_b64":"JVBERi0=","page":2,"llx":1e3,"lly":-5,"scale":0.5,"reason":"Văzut"},"approval":{"req_id":"s-1","ts_approv":1767225600,"sig":"AAAA"}}'
seed '{"t":"sign-request","id":"s-2","payload":{"pdf_b64":"JVBERi0="}}'
seed '{"t":"approval-response","id":"s-2","payload":{"req_id":"s-2","ts_approv":-1,"sig":""}}'
seed '{"t":"anaf-request","id":"a-1","payload":{"cmd":"lista","zile":7}}'
seed '{"t":"anaf-request","id":"a-2","payload":{"cmd":"descarca","id":"12&34"}}'
seed '{"t":"anaf-request","id":"a-3","payload":null} trailing text'
seed '{"t":"mystery","id":"m","msg":"\u0000\ud83d\ude00","extra":[1,{"a":[]}]}'
echo "$n seeds in $dir"
