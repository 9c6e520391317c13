#!/usr/bin/env python3
"""Makes an attached BER envelope from a detached DER one and its document.

    ber_p7m.py DETACHED.p7s DOCUMENT SEGMENT_BYTES OUT.p7m

Writes the SignedData of DETACHED.p7s with DOCUMENT as its encapsulated
content, in the form streaming writers give (openssl cms -sign -stream):
indefinite lengths for ContentInfo, [0], SignedData, encapContentInfo and
its [0], and the content as a constructed OCTET STRING of primitive
segments of SEGMENT_BYTES each (the last one shorter). Blocks of zeroes in
the document stay holes in OUT (a sparse document gives a sparse
envelope). SEGMENT_BYTES 0 writes DER instead (definite lengths, one
primitive OCTET STRING), with the same holes. The signature is the
detached one's: it stays valid, as the signed attributes do not depend on
where the content is carried.
"""
import os
import sys

EOC = b"\x00\x00"
CHUNK = 1 << 20


def header(b, at):
    tag, first = b[at], b[at + 1]
    if first < 0x80:
        return tag, 2, first
    n = first & 0x7F
    if n == 0 or n > 4:
        raise ValueError("unsupported length at %d" % at)
    return tag, 2 + n, int.from_bytes(b[at + 2:at + 2 + n], "big")


def length_octets(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, n):
    return bytes([tag]) + length_octets(n)


def next_chunk(d):
    """The next CHUNK bytes of the file d (fewer at its end, b"" past it),
    or None for a whole chunk the file system keeps as a hole (zeroes it
    need not be read for); d's position moves past them."""
    fd = d.fileno()
    pos = os.lseek(fd, 0, os.SEEK_CUR)
    n = min(CHUNK, os.fstat(fd).st_size - pos)
    if n <= 0:
        return b""
    try:
        data = os.lseek(fd, pos, os.SEEK_DATA)
    except OSError:  # no data after pos (ENXIO), or no hole lookup here
        data = pos if n < CHUNK else pos + n
    if n == CHUNK and data >= pos + n:
        os.lseek(fd, pos + n, os.SEEK_SET)
        return None
    os.lseek(fd, pos, os.SEEK_SET)
    chunk = os.read(fd, n)
    while len(chunk) < n:
        more = os.read(fd, n - len(chunk))
        if not more:
            break
        chunk += more
    return chunk


def copy_content(f, d):
    """The document's bytes, blocks of zeroes left as holes (d read through
    its descriptor only)."""
    while True:
        chunk = next_chunk(d)
        if chunk is None or (chunk and chunk.count(0) == len(chunk)):
            f.seek(CHUNK if chunk is None else len(chunk), 1)
        elif not chunk:
            return
        else:
            f.write(chunk)


def segments(chunk, size):
    """The chunk as primitive OCTET STRING segments of size bytes."""
    if size == 1:
        out = bytearray(3 * len(chunk))
        out[0::3] = b"\x04" * len(chunk)
        out[1::3] = b"\x01" * len(chunk)
        out[2::3] = chunk
        return bytes(out)
    head = b"\x04" + length_octets(size)
    parts = []
    for at in range(0, len(chunk), size):
        piece = chunk[at:at + size]
        parts.append(head if len(piece) == size else b"\x04" + length_octets(len(piece)))
        parts.append(piece)
    return b"".join(parts)


def main():
    p7s, document, size, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if size < 0 or (size and CHUNK % size):
        raise ValueError("the segment size must divide %d" % CHUNK)
    der = open(p7s, "rb").read()
    _, hl, ln = header(der, 0)                       # ContentInfo
    at = hl
    _, ohl, oln = header(der, at)                    # contentType
    oid = der[at:at + ohl + oln]
    at += ohl + oln
    _, e0hl, _ = header(der, at)                     # [0]
    at += e0hl
    _, sdhl, sdln = header(der, at)                  # SignedData
    sd_end = at + sdhl + sdln
    at += sdhl
    fields = []
    while at < sd_end:
        tag, fhl, fln = header(der, at)
        fields.append((tag, der[at:at + fhl + fln]))
        at += fhl + fln
    # version, digestAlgorithms, encapContentInfo, then the rest
    if len(fields) < 4 or fields[2][0] != 0x30:
        raise ValueError("not a SignedData")
    eci = fields[2][1]
    _, ehl, _ = header(eci, 0)
    _, thl, tln = header(eci, ehl)
    if ehl + thl + tln != len(eci):
        raise ValueError("the envelope already carries content")
    content_type = eci[ehl:ehl + thl + tln]
    if size == 0:
        n = os.path.getsize(document)
        octets = tlv(0x04, n)
        explicit = tlv(0xA0, len(octets) + n)
        new_eci = tlv(0x30, len(content_type) + len(explicit) + len(octets) + n) + content_type + explicit
        rest = b"".join(field for _, field in fields[3:])
        sd_body = len(fields[0][1]) + len(fields[1][1]) + len(new_eci) + len(octets) + n + len(rest)
        sd = tlv(0x30, sd_body)
        a0 = tlv(0xA0, len(sd) + sd_body)
        ci = tlv(0x30, len(oid) + len(a0) + len(sd) + sd_body)
        with open(out, "wb") as f, open(document, "rb") as d:
            f.write(ci + oid + a0 + sd + fields[0][1] + fields[1][1] + new_eci + octets)
            copy_content(f, d)
            f.write(rest)
        return
    with open(out, "wb") as f, open(document, "rb") as d:
        f.write(b"\x30\x80" + oid + b"\xa0\x80\x30\x80" + fields[0][1] + fields[1][1])
        f.write(b"\x30\x80" + content_type + b"\xa0\x80\x24\x80")
        while True:
            chunk = next_chunk(d)
            if chunk == b"":
                break
            if size >= 4096 and (chunk is None or chunk.count(0) == len(chunk)):
                # zeroes: the headers written, the contents left as holes
                n = CHUNK if chunk is None else len(chunk)
                if n % size:
                    raise ValueError("the document's size must be a multiple of the segment size")
                head = b"\x04" + length_octets(size)
                for _ in range(n // size):
                    f.write(head)
                    f.seek(size, 1)
            else:
                f.write(segments(bytes(CHUNK) if chunk is None else chunk, size))
        f.write(EOC + EOC + EOC)
        for _, field in fields[3:]:
            f.write(field)
        f.write(EOC + EOC + EOC)


if __name__ == "__main__":
    main()
