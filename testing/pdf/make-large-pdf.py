#!/usr/bin/env python3
# make-large-pdf.py BASE OUT MIB: BASE (testing/pdf's base.pdf) with a page
# image of MIB MiB of incompressible bytes, written with a classic xref
# table. The benchmarks' large PDF.
import os, re, sys
base = open(sys.argv[1], "rb").read()
n = int(sys.argv[3]) << 20
body = base[: base.rindex(b"xref\n")]
body = body.replace(b"/Resources << /Font << /F1 10 0 R >> >> >>",
                    b"/Resources << /Font << /F1 10 0 R >> /XObject << /Im 12 0 R >> >> >>", 1)
offsets = {int(m.group(1)): m.start() for m in re.finditer(rb"(\d+) 0 obj\n", body)}
offsets[12] = len(body)
with open(sys.argv[2], "wb") as f:
    f.write(body)
    head = (b"12 0 obj\n<< /Type /XObject /Subtype /Image /Width 1024 /Height %d /ColorSpace /DeviceGray"
            b" /BitsPerComponent 8 /Length %d >>\nstream\n" % (n // 1024, n))
    f.write(head)
    left = n
    while left:
        chunk = os.urandom(min(left, 1 << 24))
        f.write(chunk)
        left -= len(chunk)
    f.write(b"\nendstream\nendobj\n")
    x = len(body) + len(head) + n + len(b"\nendstream\nendobj\n")
    f.write(b"xref\n0 13\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % offsets.get(i, 0) for i in range(1, 13)))
    f.write(b"trailer\n<< /Size 13 /Root 1 0 R /Info 11 0 R >>\nstartxref\n%d\n%%%%EOF\n" % x)
