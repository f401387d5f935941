#!/usr/bin/env bash
# Remote two-phase signing of a one-page PDF through the loopback test broker
# (phone's time excluded), next to POST /api/sign-pdf of the same file, both
# on one SoftHSM2 demo token.
#
#   bench/relay/run.sh BUILD_DIR [REPEATS]
#
# Build first (with the tests, for the broker):
#   ninja -C BUILD_DIR chipkey-relay-bench chipkey-signpdf-bench chipkey-demo-token
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [REPEATS]}" && pwd)
repeats=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$here/scripts/demo-token.sh" "$work/token" "$build" >/dev/null
export SOFTHSM2_CONF="$work/token/softhsm2.conf"
module=/usr/lib/softhsm/libsofthsm2.so
pin=$(cat "$work/token/pin")

# A one-page document of a few kilobytes with some text.
/usr/bin/python3 - "$work/one-page.pdf" <<'PY'
import sys
content = b"BT /F1 12 Tf 72 760 Td (Contract de prestari servicii) Tj ET"
objs = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
]
out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for i, o in enumerate(objs):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
for off in offsets:
    out += b"%010d 00000 n \n" % off
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(sys.argv[1], "wb").write(out)
PY

echo "== remote, through the loopback broker =="
"$build/bench/relay/chipkey-relay-bench" "$module" "$pin" "$repeats" "$work/one-page.pdf"
echo
echo "== local POST /api/sign-pdf =="
"$build/bench/signpdf/chipkey-signpdf-bench" "$module" "$pin" "$repeats" "$work/one-page.pdf"
