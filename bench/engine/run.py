#!/usr/bin/python3
"""Times the engine against a floor measured in the same run.

For inputs of 1 MB, 10 MB and 100 MB (one page with a large image), runs
  floor: read the input, SHA-256 over it, write an output of the same size
  sign:  chipkey-engine-bench sign ... --visible (a whole process)
three times each and reports the median wall time and peak memory (maximum
resident set size), then the in-process median of a one-page visible
signature. Usage: run.py BUILD_DIR [WORK_DIR]
"""
import os
import statistics
import subprocess
import sys
import tempfile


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
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f\r\n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n\r\n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def timed(argv):
    r = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + argv, capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(argv), r.stderr))
    wall, rss = r.stderr.strip().splitlines()[-1].split()
    return float(wall), int(rss) * 1024


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    tool = os.path.join(build, "bench", "engine", "chipkey-engine-bench")
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="chipkey-bench-")
    os.makedirs(work, exist_ok=True)
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "30", "-subj", "/CN=Ion Popescu/C=RO"], check=True, capture_output=True)
    print("| input | floor wall | sign wall | ratio | floor peak | sign peak | peak limit (2.5 x input + 100 MiB) |")
    print("|---|---|---|---|---|---|---|")
    for mb in (1, 10, 100):
        src = os.path.join(work, "in-%dmb.pdf" % mb)
        make_pdf(src, mb * 1000 * 1000)
        size = os.path.getsize(src)
        floors = [timed([tool, "floor", src, src + ".floor"]) for _ in range(3)]
        signs = [timed([tool, "sign", src, src + ".signed", key, cert, "--visible"]) for _ in range(3)]
        fw, fm = statistics.median(f[0] for f in floors), statistics.median(f[1] for f in floors)
        sw, sm = statistics.median(s[0] for s in signs), statistics.median(s[1] for s in signs)
        limit = 2.5 * size + 100 * 1024 * 1024
        print("| %d MB | %.2f s | %.2f s | %.1f | %.0f MiB | %.0f MiB | %.0f MiB |" % (
            mb, fw, sw, sw / fw if fw > 0 else float("inf"), fm / 2**20, sm / 2**20, limit / 2**20))
        for f in (src, src + ".floor", src + ".signed"):
            os.remove(f)
    small = os.path.join(work, "one-page.pdf")
    make_pdf(small, 1000)
    r = subprocess.run([tool, "repeat", small, key, cert, "50"], capture_output=True, text=True, check=True)
    print("\none-page visible signature, in process:", r.stdout.strip())


if __name__ == "__main__":
    main()
