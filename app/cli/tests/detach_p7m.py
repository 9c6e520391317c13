#!/usr/bin/env python3
"""Splits a DER attached CMS signed file without reading its content.

    detach_p7m.py SIGNED.p7m DETACHED.p7s [CONTENT]

Writes the same SignedData without the encapsulated content to DETACHED.p7s
and prints "OFFSET LENGTH" of the content octets inside SIGNED.p7m, so that
an outside verifier can check a very large envelope with the content streamed
from the file (openssl cms -verify -content). With CONTENT, the content
octets are also copied there, blocks of zeroes left as holes (so that the
verifier reads a file, not a pipe of GiBs). Only definite lengths and a
primitive OCTET STRING are handled: anything else is an error (exit 1).
"""
import sys


def header(f, at):
    f.seek(at)
    h = f.read(6)
    if len(h) < 2:
        raise ValueError("short header at %d" % at)
    tag, first = h[0], h[1]
    if first < 0x80:
        return tag, 2, first
    n = first & 0x7F
    if n == 0 or n > 4 or len(h) < 2 + n:
        raise ValueError("unsupported length at %d" % at)
    return tag, 2 + n, int.from_bytes(h[2:2 + n], "big")


def encode(tag, body_len):
    if body_len < 0x80:
        return bytes([tag, body_len])
    b = body_len.to_bytes((body_len.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(b)]) + b


def element(f, at, want):
    tag, hl, ln = header(f, at)
    if tag != want:
        raise ValueError("tag %02x at %d, wanted %02x" % (tag, at, want))
    return hl, ln


def copy_range(f, at, n, path):
    """Bytes at..at+n of f to path, blocks of zeroes left as holes."""
    f.seek(at)
    left = n
    with open(path, "wb") as out:
        while left:
            chunk = f.read(min(left, 1 << 20))
            if not chunk:
                raise ValueError("short content")
            if chunk.count(0) == len(chunk):
                out.seek(len(chunk), 1)
            else:
                out.write(chunk)
            left -= len(chunk)
        out.truncate(n)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    with open(src, "rb") as f:
        f.seek(0, 2)
        size = f.seek(0, 2)
        hl, ln = element(f, 0, 0x30)                      # ContentInfo
        if hl + ln != size:
            raise ValueError("trailing bytes")
        at = hl
        ohl, oln = element(f, at, 0x06)                   # contentType
        f.seek(at)
        oid = f.read(ohl + oln)
        at += ohl + oln
        e0hl, _ = element(f, at, 0xA0)
        at += e0hl
        sdhl, sdln = element(f, at, 0x30)                 # SignedData
        sd_end = at + sdhl + sdln
        at += sdhl
        fields_before = b""
        for want in (0x02, 0x31):                         # version, digestAlgorithms
            h, l = element(f, at, want)
            f.seek(at)
            fields_before += f.read(h + l)
            at += h + l
        ehl, eln = element(f, at, 0x30)                   # encapContentInfo
        encap_end = at + ehl + eln
        p = at + ehl
        thl, tln = element(f, p, 0x06)
        f.seek(p)
        etype = f.read(thl + tln)
        p += thl + tln
        chl, _ = element(f, p, 0xA0)
        p += chl
        ohl2, content_len = element(f, p, 0x04)
        content_at = p + ohl2
        if content_at + content_len != encap_end:
            raise ValueError("content does not end the encapsulated info")
        f.seek(encap_end)
        rest = f.read(sd_end - encap_end)                 # certificates, signerInfos
        if len(sys.argv) > 3:
            copy_range(f, content_at, content_len, sys.argv[3])
    encap = encode(0x30, len(etype)) + etype
    sd_body = fields_before + encap + rest
    sd = encode(0x30, len(sd_body)) + sd_body
    e0 = encode(0xA0, len(sd)) + sd
    ci = encode(0x30, len(oid) + len(e0)) + oid + e0
    with open(dst, "wb") as out:
        out.write(ci)
    print(content_at, content_len)


if __name__ == "__main__":
    try:
        main()
    except (ValueError, OSError) as e:
        print("detach_p7m: %s" % e, file=sys.stderr)
        sys.exit(1)
