#!/usr/bin/env python3
"""Wraps an envelope and a time-stamp reply into an m7m file.

    make_m7m.py ENVELOPE.p7m REPLY.tsr OUT.m7m [base64]

The form orvo-cli timestamp --m7m writes: a MIME multipart whose first part
is the envelope (binary, or Base64 lines of 76 characters with "base64")
and whose second is the reply in Base64, boundary "Orvo". Blocks of zeroes
of a binary envelope stay holes in OUT.
"""
import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ber_p7m import copy_content  # noqa: E402

B = "Orvo"


def main():
    envelope, reply, out = sys.argv[1], sys.argv[2], sys.argv[3]
    b64 = len(sys.argv) > 4 and sys.argv[4] == "base64"
    head = ("Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"%s\"\r\n\r\n--%s\r\n"
            "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=\"doc.p7m\"\r\n"
            "Content-Transfer-Encoding: %s\r\nContent-Disposition: attachment; filename=\"doc.p7m\"\r\n"
            "Content-Description: Signed envelope\r\n\r\n") % (B, B, "base64" if b64 else "binary")
    stamp = base64.encodebytes(open(reply, "rb").read()).replace(b"\n", b"\r\n").rstrip(b"\r\n")
    tail = (("\r\n--%s\r\nContent-Type: application/timestamp; name=\"doc.tsr\"\r\n"
             "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"doc.tsr\"\r\n"
             "Content-Description: Timestamp\r\n\r\n") % B).encode() + stamp + ("\r\n--%s--\r\n\r\n" % B).encode()
    with open(out, "wb") as f, open(envelope, "rb") as e:
        f.write(head.encode())
        if b64:
            # 57 bytes a line: a multiple of it per block keeps the lines whole
            step = 57 * 18396
            first = True
            while True:
                chunk = e.read(step)
                if not chunk:
                    break
                if not first:
                    f.write(b"\r\n")
                f.write(base64.encodebytes(chunk).replace(b"\n", b"\r\n").rstrip(b"\r\n"))
                first = False
        else:
            copy_content(f, e)
        f.write(tail)


if __name__ == "__main__":
    main()
