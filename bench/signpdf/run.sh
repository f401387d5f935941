#!/usr/bin/env bash
# End-to-end time of POST /api/sign-pdf for 10 MB, 100 MB and 50 MB inputs
# against a SoftHSM2 token, next to the engine alone on the same token and
# input and the loopback floor of the same server, with the agent's peak
# memory; the 50 MB input is also sent by four and five clients at once.
#
#   bench/signpdf/run.sh BUILD_DIR [REPEATS]
#
# Makes a demo token (scripts/demo-token.sh) and the inputs in a temporary
# directory, removed afterwards. Build first:
#   ninja -C BUILD_DIR chipkey-signpdf-bench chipkey-demo-token
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [REPEATS]}" && pwd)
repeats=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$here/scripts/demo-token.sh" "$work/token" "$build" >/dev/null
export SOFTHSM2_CONF="$work/token/softhsm2.conf"

# One page showing a large image of random bytes, like a scanned document.
/usr/bin/python3 - "$work" <<'PY'
import os, sys
def make_pdf(path, size):
    side = max(1, int(size ** 0.5))
    image = os.urandom(side * side)
    objs = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im1 4 0 R >> >> /Contents 5 0 R >>",
        b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray /BitsPerComponent 8 /Length %d >>\nstream\n" % (side, side, len(image)) + image + b"\nendstream",
    ]
    content = b"q 400 0 0 400 100 300 cm /Im1 Do Q"
    objs.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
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
    open(path, "wb").write(out)
for mb in (10, 50, 100):
    make_pdf(os.path.join(sys.argv[1], "in-%dmb.pdf" % mb), mb * 1000000)
PY

"$build/bench/signpdf/chipkey-signpdf-bench" /usr/lib/softhsm/libsofthsm2.so "$(cat "$work/token/pin")" "$repeats" \
  "$work/in-10mb.pdf" "$work/in-100mb.pdf" "$work/in-50mb.pdf"
