#!/bin/sh
# Seeds for fuzz_form: multipart bodies as curl and headless Chromium really
# send them, captured by a small loopback server, each written as its
# Content-Type line followed by the body (the target's input format), plus
# a URL-encoded body. Usage: fuzz/form/make_seeds.sh OUTPUT_DIR
set -eu
out=${1:?usage: make_seeds.sh OUTPUT_DIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
printf '%%PDF-1.7\n%%\342\343\317\323\n1 0 obj\n<< /Type /Catalog >>\nendobj\r\n--\r\n%%%%EOF\n' > "$work/a.pdf"

/usr/bin/python3 - "$out" "$work/port" <<'PY' &
import http.server, sys, os
out, portfile = sys.argv[1], sys.argv[2]
PAGE = b"""<!doctype html><script>
const fd = new FormData();
fd.append('pdf', new Blob(['%PDF-1.7\\n\\r\\n--x\\r\\n%%EOF\\n'], {type: 'application/pdf'}), 'contract "final".pdf');
fd.append('reason', 'Aprobare \\u0219edin\\u021b\\u0103');
fd.append('page', '2');
fetch('/capture/chromium', {method: 'POST', body: fd}).then(() => { document.title = 'sent'; });
</script>"""
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header('Content-Type', 'text/html'); self.end_headers(); self.wfile.write(PAGE)
    def do_POST(self):
        body = self.rfile.read(int(self.headers['Content-Length']))
        name = self.path.rsplit('/', 1)[-1]
        with open(os.path.join(out, name), 'wb') as f:
            f.write(self.headers['Content-Type'].encode() + b'\n' + body)
        self.send_response(200); self.send_header('Content-Length', '0'); self.end_headers()
    def log_message(self, *a): pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
open(portfile, 'w').write(str(s.server_address[1]))
s.serve_forever()
PY
server=$!
while [ ! -s "$work/port" ]; do sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port")"
curl -s -o /dev/null -F "pdf=@$work/a.pdf;type=application/pdf" -F page=2 -F "reason=semnat" "$base/capture/curl"
curl -s -o /dev/null -F "pdf=@$work/a.pdf;filename=raport \"q\".pdf" "$base/capture/curl-quoted-name"
curl -s -o /dev/null -d 'pin=123456&slot_id=0&module_index=%2B1' "$base/capture/urlencoded"
chromium --headless --no-sandbox --disable-gpu --user-data-dir="$work/profile" --virtual-time-budget=5000 \
  --dump-dom "$base/" >/dev/null 2>&1 || true
ls "$out"
