#!/usr/bin/env python3
"""Writes the PDF signature corpus of the verifier into OUTDIR.

    make-pdf-corpus.py OUTDIR [ORVO_CLI]
    make-pdf-corpus.py --sign SRC DST CERT KEY [SUBFILTER] [--pss] [--m=TEXT]

The second form writes DST: SRC (a PDF of make-pdfs.sh's classic shape)
with one more revision signed by CERT (PEM) and KEY through openssl, as
the corpus signs (ETSI.CAdES.detached unless SUBFILTER names another; with
--pss in RSA-PSS padding; with --m=TEXT its /M is (TEXT)), for tests that
sign with certificates they make.

Over testing/pdf/make-pdfs.sh output (OUTDIR/pdfs):
  pdfsig-1.pdf, pdfsig-2.pdf  classic.pdf signed by pdfsig once and twice
  qpdf-*.pdf                  some of them through `qpdf
                              --object-streams=generate`, signed twice by
                              pdfsig and (with ORVO_CLI) by orvo-cli
  ours-*.pdf                  classic.pdf and xrefstream.pdf signed by
                              orvo-cli over SoftHSM2 once and twice, big.pdf
                              once, ours after pdfsig and pdfsig after ours
                              (only with ORVO_CLI)
  shape-*.pdf                 cross-reference shapes, each an update of
                              classic.pdf holding signature dictionaries
  bad-*.pdf                   unusable signature dictionaries
  hostile-*.pdf               loops, bombs and caps
  objstm-table/               the object-stream table of make-pdf-objstm-table.py
OUTDIR/corpus.txt lists every file with what reading it must give:
  file NAME rc=255|0 judge=0|1 before=N|- records=N|- fields=N|-
  rev I section=S end=E|-
  rec I rev=R obj=N gen=G kind=sig|dts|untyped problem=TEXT objstm=0|1
      br=a,b,c,d sub=NAME|- m=TEXT|- covers=0|1
(one line each; "-" is unknown or not checked). judge=1 files are checked
with pdfsig and qpdf instead of rev and rec lines; before is the length of
the document before the newest signature's revision.

Idempotent: a complete OUTDIR of the same script is left as it is.
Python 3 standard library and zlib only (and the tools named above).
"""
import concurrent.futures
import datetime
import fcntl
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time

# Filler bytes follow the seed of the generated test data (ORVO_TEST_SEED,
# by default the UTC day), so that a corpus can be made again.
_FILLER = random.Random("orvo-pdf-corpus:" + (os.environ.get("ORVO_TEST_SEED") or
                                                time.strftime("%Y%m%d", time.gmtime())))


def filler(n):
    return _FILLER.randbytes(n)
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PIN = "12345678"


# ---- a small PDF writer --------------------------------------------------

class Doc:
    """A PDF grown by incremental updates; remembers each section."""

    def __init__(self, base):
        self.buf = bytearray(base)
        self.sections = []  # newest last: [offset, end or None]
        m = re.findall(rb"startxref\s+(\d+)\s+%%EOF\r?\n?", base)
        self.sections.append([int(m[-1]), len(base)])
        self.size = int(re.findall(rb"/Size (\d+)", base)[-1])
        self.sigs = []  # (placeholder offset, width, revision-of-section index)

    def off(self):
        return len(self.buf)

    def add(self, num, body, gen=0):
        at = self.off()
        self.buf += b"%d %d obj\n" % (num, gen) + body + b"\nendobj\n"
        return at

    def sig_body(self, typ=b"/Type /Sig ", sub=b"ETSI.CAdES.detached", extra=b"", contents=None):
        """A signature dictionary with a byte range patched at finish()."""
        hexdigits = contents if contents is not None else (filler(64).hex().upper().encode() + b"0" * 64)
        return (b"<< " + typ + b"/Filter /Adobe.PPKLite /SubFilter /" + sub +
                b" /M (" + SIGNATURE_M + b") " + extra + b"/ByteRange [0 @@@@@@@@@@ @@@@@@@@@@ @@@@@@@@@@]"
                b" /Contents <" + hexdigits + b"> >>")

    def table(self, offsets, prev=None, extra=b"", startxref=None):
        """A classic section for offsets {num: offset or (offset, generation)}; prev
        defaults to the last section."""
        x = self.off()
        nums = sorted(offsets)
        out = b"xref\n0 1\n0000000000 65535 f \n"
        for n in nums:
            at, gen = offsets[n] if isinstance(offsets[n], tuple) else (offsets[n], 0)
            out += b"%d 1\n%010d %05d n \n" % (n, at, gen)
        self.size = max([self.size] + [n + 1 for n in nums])
        prev = self.sections[-1][0] if prev is None else prev
        out += b"trailer\n<< /Size %d /Root 1 0 R /Prev %d%s >>\n" % (self.size, prev, extra)
        out += b"startxref\n%d\n%%%%EOF\n" % (x if startxref is None else startxref)
        self.buf += out
        self.sections.append([x, self.off() if startxref is None else None])
        return x

    def xref_stream(self, rows, num, prev=None, w=(1, 4, 2), index=None, filt="flate",
                    predictor=False, extra=b"", standalone=False):
        """rows: [(num, type, f2, f3)] sorted; a cross-reference stream object num
        (standalone: no startxref after it, the /XRefStm of a hybrid file)."""
        x = self.off()
        rows = rows + [(num, 1, x, 0)]
        rows.sort()
        if index is None:
            index = []
            for r in rows:
                if index and index[-2] + index[-1] == r[0]:
                    index[-1] += 1
                else:
                    index += [r[0], 1]
        cut = lambda v, n: (v % (1 << (8 * n))).to_bytes(n, "big")
        data = b"".join(cut(t, w[0]) + cut(f2, w[1]) + cut(f3, w[2]) for (_, t, f2, f3) in rows)
        parms = b""
        if predictor:
            size = sum(w)
            coded, prevrow = b"", bytes(size)
            for i in range(0, len(data), size):
                row = data[i:i + size]
                coded += b"\x02" + bytes((a - b) & 0xFF for a, b in zip(row, prevrow))
                prevrow = row
            data = coded
            parms = b" /DecodeParms << /Predictor 12 /Columns %d >>" % size
        if filt == "flate":
            data, fname = zlib.compress(data), b" /Filter /FlateDecode"
        elif filt == "array":
            data, fname = zlib.compress(data), b" /Filter [/FlateDecode]"
        elif filt == "lzw":
            data, fname = lzw9(data), b" /Filter /LZWDecode"
        else:
            fname = b""
        self.size = max([self.size] + [r[0] + 1 for r in rows])
        prev = self.sections[-1][0] if prev is None else prev
        d = (b"<< /Type /XRef /Size %d /Root 1 0 R /Prev %d /W [%d %d %d] /Index [%s]%s%s%s /Length %d >>" %
             (self.size, prev, w[0], w[1], w[2], b" ".join(b"%d" % i for i in index), fname, parms, extra,
              len(data)))
        self.buf += b"%d 0 obj\n" % num + d + b"\nstream\n" + data + b"\nendstream\nendobj\n"
        if standalone:
            return x
        self.buf += b"startxref\n%d\n%%%%EOF\n" % x
        self.sections.append([x, self.off()])
        return x

    def finish(self, patch=True):
        """Patches every byte range: 0 to '<', after '>' to the end of its revision."""
        if patch:
            for m in re.finditer(rb"\[0 @@@@@@@@@@ @@@@@@@@@@ @@@@@@@@@@\]", self.buf):
                lt = self.buf.index(b"/Contents <", m.end()) + len(b"/Contents ")
                gt = self.buf.index(b">", lt) + 1
                end = next(e for (s, e) in self.sections if e is not None and e > gt)
                text = b"[0 %d %d %d" % (lt, gt, end - gt)
                self.buf[m.start():m.end()] = text + b" " * (m.end() - m.start() - len(text) - 1) + b"]"
        return bytes(self.buf)

    def revisions(self):
        return list(reversed(self.sections))


def lzw9(data, clear_first=True):
    """LZWDecode of short data: 9-bit codes throughout (the table stays below 511)."""
    table = {bytes([i]): i for i in range(256)}
    nxt, codes, w = 258, [256], b""
    for b in data:
        wc = w + bytes([b])
        if wc in table:
            w = wc
            continue
        codes.append(table[w])
        table[wc] = nxt
        nxt += 1
        w = bytes([b])
    if w:
        codes.append(table[w])
    codes.append(257)
    assert nxt < 511
    return pack9(codes)


def pack9(codes):
    bits = "".join(format(c, "09b") for c in codes)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def objstm(objs, num, extra=b""):
    """An object stream body for [(num, body)]."""
    head, body = b"", b""
    for n, text in objs:
        head += b"%d %d " % (n, len(body))
        body += text + b"\n"
    data = zlib.compress(head + body)
    return (b"<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode%s /Length %d >>\nstream\n" %
            (len(objs), len(head), extra, len(data)) + data + b"\nendstream")


# ---- manifest --------------------------------------------------------------

class Manifest:
    def __init__(self):
        self.lines = []

    def file(self, name, rc, judge=0, before=None, records=None, fields=None):
        s = lambda v: "-" if v is None else str(v)
        self.lines.append("file %s rc=%d judge=%d before=%s records=%s fields=%s" %
                          (name, rc, judge, s(before), s(records), s(fields)))

    def revs(self, revs):
        for i, (sec, end) in enumerate(revs):
            self.lines.append("rev %d section=%d end=%s" % (i, sec, "-" if end is None else end))

    def rec(self, i, rev, obj, kind="sig", problem="usable", objstm=0, br=None, sub="ETSI.CAdES.detached",
            m="20261213101500+01'00'", covers=1, gen=0):
        brt = "-" if br is None else ",".join(str(x) for x in br)
        self.lines.append("rec %d rev=%d obj=%d gen=%d kind=%s problem=%s objstm=%d br=%s sub=%s m=%s covers=%d" %
                          (i, rev, obj, gen, kind, problem.replace(" ", "_"), objstm, brt, sub or "-", m or "-",
                           covers))


def ranges_of(data, obj):
    """The byte range written into object obj's dictionary."""
    m = re.search(rb"\n%d 0 obj\n.*?/ByteRange \[(\d+) (\d+) (\d+) (\d+)\s*\]" % obj, data, re.S)
    return [int(x) for x in m.groups()]


FIELD = b"<< /FT /Sig /T (%s) /V %d 0 R /Type /Annot /Subtype /Widget /Rect [0 0 0 0] >>"


def write(out, name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def shapes(out, base, man):
    # Two signatures in two classic updates; an unsigned field beside.
    d = Doc(base)
    o = {12: d.add(12, FIELD % (b"s1", 13)), 13: d.add(13, d.sig_body()),
         14: d.add(14, b"<< /FT /Sig /T (empty) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] >>")}
    d.table(o)
    o = {15: d.add(15, FIELD % (b"s2", 16)), 16: d.add(16, d.sig_body(sub=b"adbe.pkcs7.detached"))}
    d.table(o)
    data = d.finish()
    write(out, "shape-two-revisions.pdf", data)
    man.file("shape-two-revisions.pdf", 255, before=d.sections[1][1], records=2, fields=2)
    man.revs(d.revisions())
    man.rec(0, 0, 16, br=ranges_of(data, 16), sub="adbe.pkcs7.detached")
    man.rec(1, 1, 13, br=ranges_of(data, 13))

    # Cross-reference stream with /Predictor 12 and /Columns equal to the entry size.
    d = Doc(base)
    a, b = d.add(12, FIELD % (b"s1", 13)), d.add(13, d.sig_body())
    d.xref_stream([(0, 0, 0, 65535), (12, 1, a, 0), (13, 1, b, 0)], 14, predictor=True)
    data = d.finish()
    write(out, "shape-predictor.pdf", data)
    man.file("shape-predictor.pdf", 255, before=len(base), records=1, fields=1)
    man.revs(d.revisions())
    man.rec(0, 0, 13, br=ranges_of(data, 13))

    # LZWDecode, /Index with several pairs, an untyped dictionary named by /V.
    d = Doc(base)
    a, b = d.add(12, FIELD % (b"s1", 20)), d.add(20, d.sig_body(typ=b""))
    d.xref_stream([(0, 0, 0, 65535), (12, 1, a, 0), (20, 1, b, 0)], 21, filt="lzw",
                  index=[0, 1, 12, 1, 20, 2])
    data = d.finish()
    write(out, "shape-lzw-index-untyped.pdf", data)
    man.file("shape-lzw-index-untyped.pdf", 255, before=len(base), records=1, fields=1)
    man.revs(d.revisions())
    man.rec(0, 0, 20, kind="untyped", br=ranges_of(data, 20))

    # /Filter as an array: the reading ends with 0.
    d = Doc(base)
    a, b = d.add(12, FIELD % (b"s1", 13)), d.add(13, d.sig_body())
    d.xref_stream([(0, 0, 0, 65535), (12, 1, a, 0), (13, 1, b, 0)], 14, filt="array")
    write(out, "shape-filter-array.pdf", d.finish())
    man.file("shape-filter-array.pdf", 0, records=0)

    # A field and a signature dictionary inside an object stream; a document
    # time-stamp in the file; a type-2 entry whose stream offset holds another object.
    d = Doc(base)
    sigtext = d.sig_body().replace(b"@@@@@@@@@@ @@@@@@@@@@ @@@@@@@@@@", b"10 20 30        ")
    s = d.add(15, objstm([(12, FIELD % (b"s1", 13)), (13, sigtext)], 15))
    t = d.add(16, d.sig_body(typ=b"/Type /DocTimeStamp ", sub=b"ETSI.RFC3161"))
    d.xref_stream([(0, 0, 0, 65535), (12, 2, 15, 0), (13, 2, 15, 1), (15, 1, s, 0), (16, 1, t, 0),
                   (17, 2, 18, 0), (18, 1, t, 0)], 19)
    data = d.finish()
    write(out, "shape-objstm.pdf", data)
    man.file("shape-objstm.pdf", 255, records=2, fields=1)
    man.revs(d.revisions())
    man.rec(0, 0, 13, objstm=1, br=[0, 10, 20, 30], covers=0)
    man.rec(1, 0, 16, kind="dts", sub="ETSI.RFC3161", br=ranges_of(data, 16))

    # A byte range that does not start at 0: usable, and covers nothing.
    d = Doc(base)
    d.table({12: d.add(12, FIELD % (b"s1", 13)), 13: d.add(13, d.sig_body())})
    data = d.finish()
    br = ranges_of(data, 13)
    data = data.replace(b"/ByteRange [0 %d " % br[1], b"/ByteRange [1 %d " % br[1], 1)
    write(out, "shape-not-at-zero.pdf", data)
    man.file("shape-not-at-zero.pdf", 255, records=1, fields=1)
    man.revs(d.revisions())
    man.rec(0, 0, 13, br=[1] + br[1:], covers=0)

    # An update after the signature: the signature still covers its own
    # revision, which now is not the newest.
    d = Doc(base)
    d.table({12: d.add(12, FIELD % (b"s1", 13)), 13: d.add(13, d.sig_body())})
    d.table({14: d.add(14, b"<< /Producer (after) >>")})
    data = d.finish()
    write(out, "shape-update-after.pdf", data)
    man.file("shape-update-after.pdf", 255, before=len(base), records=1, fields=1)
    man.revs(d.revisions())
    man.rec(0, 1, 13, br=ranges_of(data, 13))

    # An object listed by two sections: its newest definition only.
    d = Doc(base)
    d.table({12: d.add(12, FIELD % (b"s1", 13)), 13: d.add(13, d.sig_body())})
    d.table({13: d.add(13, d.sig_body(sub=b"adbe.pkcs7.detached"))})
    data = d.finish()
    write(out, "shape-redefined.pdf", data)
    man.file("shape-redefined.pdf", 255, before=d.sections[1][1], records=1, fields=1)
    man.revs(d.revisions())
    man.rec(0, 0, 13, sub="adbe.pkcs7.detached", br=ranges_of(data[d.sections[1][1] - 1:], 13))

    # A hybrid update: a classic table whose /XRefStm lists an object stream
    # holding the field and its signature dictionary.
    d = Doc(base)
    sigtext = d.sig_body().replace(b"@@@@@@@@@@ @@@@@@@@@@ @@@@@@@@@@", b"10 20 30        ")
    s15 = d.add(15, objstm([(12, FIELD % (b"s1", 13)), (13, sigtext)], 15))
    x16 = d.xref_stream([(12, 2, 15, 0), (13, 2, 15, 1), (15, 1, s15, 0)], 16, standalone=True)
    d.table({15: s15, 16: x16}, extra=b" /XRefStm %d" % x16)
    data = d.finish()
    write(out, "shape-hybrid.pdf", data)
    man.file("shape-hybrid.pdf", 255, before=None, records=1, fields=1)
    man.revs(d.revisions())
    man.rec(0, 0, 13, objstm=1, br=[0, 10, 20, 30], covers=0)

    # Linearized style: the newest section comes first in the file and its
    # /Prev points forward; neither "startxref" names its own section.
    head = base[:base.index(b"\n", base.index(b"%PDF")) + 1]
    body = base[len(head):(base.rindex(b"\nxref\n") + 1)]
    first = len(head)
    fsec = b"xref\n0 1\n0000000000 65535 f \n12 2\n@@@@@@@@@@ 00000 n \n@@@@@@@@@@ 00000 n \n"
    ftrl = b"trailer\n<< /Size 14 /Root 1 0 R /Prev @@@@@@@@@@ >>\nstartxref\n0\n%%EOF\n"
    shift = len(fsec) + len(ftrl)
    old = re.search(rb"xref\n0 (\d+)\n(.*?)trailer", base, re.S)
    rows = re.findall(rb"(\d{10}) (\d{5}) ([nf]) \n", old.group(2))
    d = Doc(base)
    buf = bytearray(head + b" " * shift + body)
    o12 = len(buf)
    buf += b"12 0 obj\n" + FIELD % (b"s1", 13) + b"\nendobj\n"
    o13 = len(buf)
    sig = d.sig_body().replace(b"@@@@@@@@@@ @@@@@@@@@@ @@@@@@@@@@", b"10 20 30        ")
    buf += b"13 0 obj\n" + sig + b"\nendobj\n"
    main = len(buf)
    buf += b"xref\n0 %d\n" % len(rows)
    for (o, g, k) in rows:
        buf += b"%010d %s %s \n" % (int(o) + shift if k == b"n" else 0, g, k)
    buf += b"trailer\n<< /Size 12 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % first
    fs = fsec.replace(b"@@@@@@@@@@", b"%010d" % o12, 1).replace(b"@@@@@@@@@@", b"%010d" % o13, 1)
    ft = ftrl.replace(b"@@@@@@@@@@", b"%10d" % main)
    buf[first:first + shift] = fs + ft
    write(out, "shape-linearized.pdf", bytes(buf))
    man.file("shape-linearized.pdf", 255, records=1, fields=1)
    # The top section's revision ends where the %%EOF after the section it
    # leads to through /Prev names it: the end of the file.
    man.revs([(first, len(buf)), (main, None)])
    man.rec(0, 0, 13, br=[0, 10, 20, 30], covers=0)


def unusable(out, base, man):
    contents = filler(32).hex().upper().encode()
    cases = [
        ("contents-empty", b"/Contents <> ", "/Contents is empty"),
        ("contents-absent", b"", "no /Contents"),
        ("contents-literal", b"/Contents (abc) ", "/Contents is not a hex string"),
        ("contents-odd", b"/Contents <ABC> ", "/Contents has an odd number of hex digits"),
        ("contents-nonhex", b"/Contents <AZ> ", "/Contents holds a byte that is no hex digit"),
        ("range-past-eof", b"/ByteRange [0 10 20 99999999] ", "/ByteRange runs past the end of the file"),
        ("range-negative", b"/ByteRange [0 -1 20 30] ", "/ByteRange is not four unsigned integers"),
        ("range-null", b"/ByteRange null ", "/ByteRange is not four unsigned integers"),
        ("range-three", b"/ByteRange [0 10 20] ", "/ByteRange is not four unsigned integers"),
        ("range-six", b"/ByteRange [0 10 20 30 40 50] ", "/ByteRange is not four unsigned integers"),
        ("range-wraps", b"/ByteRange [0 10 4294967290 10] ", "/ByteRange runs past the end of the file"),
        ("range-twice", b"/ByteRange [0 10 20 30] /ByteRange [0 10 20 30] ", "/ByteRange appears twice"),
        ("contents-twice", b"/Contents <00> /Contents <00> ", "/Contents appears twice"),
        ("subfilter-twice", b"/SubFilter /adbe.pkcs7.detached ", "/SubFilter appears twice"),
        ("key-in-string", b"/Foo (/ByteRange [0 1 2 3]) /Bar << /Contents <00> >> ", "usable"),
    ]
    for name, keys, problem in cases:
        d = Doc(base)
        has_range = b"/ByteRange" in keys.replace(b"(/ByteRange", b"")
        has_contents = b"/Contents" in keys and b"<< /Contents" not in keys
        body = (b"<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached " + keys +
                (b"" if has_range else b"/ByteRange [0 10 20 30] ") +
                (b"" if has_contents else b"/Contents <" + contents + b"> ") + b">>")
        if name == "contents-absent":
            body = body.replace(b"/Contents <" + contents + b"> ", b"")
        o = {12: d.add(12, FIELD % (b"s1", 13)), 13: d.add(13, body)}
        d.table(o)
        fname = "bad-%s.pdf" % name
        write(out, fname, d.finish())
        man.file(fname, 255, records=1, fields=1)
        man.revs(d.revisions())
        br = [0, 10, 20, 30] if problem == "usable" else [0, 0, 0, 0]
        man.rec(0, 0, 13, problem=problem, br=br, m=None, covers=0)
    # A field whose /V names nothing.
    d = Doc(base)
    d.table({12: d.add(12, FIELD % (b"s1", 40))})
    write(out, "bad-value-missing.pdf", d.finish())
    man.file("bad-value-missing.pdf", 255, records=1, fields=1)
    man.revs(d.revisions())
    man.rec(0, 0, 40, kind="untyped", problem="the signature field names no object", br=[0, 0, 0, 0], sub=None,
            m=None, covers=0)


def hostile(out, base, man):
    x = (base.rindex(b"\nxref\n") + 1)
    body = base[:x]
    table = base[x:base.index(b"trailer", x)]

    def section_at(prev_of):
        """base with a table whose /Prev is prev_of(offset of that table)."""
        return body + table + b"trailer\n<< /Size 12 /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n" % (
            prev_of(x), x)

    write(out, "hostile-prev-self.pdf", section_at(lambda off: off))
    man.file("hostile-prev-self.pdf", 0, records=0)
    # A 2-cycle: an update whose /Prev names the update after it.
    d = Doc(base)
    d.table({12: d.add(12, b"<< >>")}, prev=9999999999)
    data = bytearray(d.finish())
    z = len(data)
    data += b"xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 13 /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n" % (
        d.sections[-1][0], z)
    data = data.replace(b"/Prev 9999999999", b"/Prev %10d" % z)
    write(out, "hostile-prev-cycle.pdf", bytes(data))
    man.file("hostile-prev-cycle.pdf", 0, records=0)
    # The same in cross-reference streams.
    d = Doc(base)
    at = d.off()
    d.xref_stream([(0, 0, 0, 65535)], 12, prev=at)
    write(out, "hostile-stream-prev-self.pdf", d.finish())
    man.file("hostile-stream-prev-self.pdf", 0, records=0)
    d = Doc(base)
    a = d.off()
    d.xref_stream([(0, 0, 0, 65535)], 12, prev=a + 10 ** 6)
    b = d.off()
    d.xref_stream([(0, 0, 0, 65535)], 13, prev=a)
    data = d.finish().replace(b"/Prev %d" % (a + 10 ** 6), b"/Prev %7d" % b)
    write(out, "hostile-stream-prev-cycle.pdf", data)
    man.file("hostile-stream-prev-cycle.pdf", 0, records=0)

    write(out, "hostile-startxref-past-eof.pdf", body + table +
          b"trailer\n<< /Size 12 /Root 1 0 R >>\nstartxref\n99999999\n%%EOF\n")
    man.file("hostile-startxref-past-eof.pdf", 0, records=0)
    tiny = b"%PDF-1.7\nstartxref\n0\n%%EOF\n"
    write(out, "hostile-40-bytes.pdf", tiny + b" " * (40 - len(tiny)))
    man.file("hostile-40-bytes.pdf", 0, records=0)

    for name, kw in [("w511", dict(w=(5, 1, 1))),
                     ("columns", dict(extra=b" /DecodeParms << /Predictor 12 /Columns 2147483648 >>"))]:
        d = Doc(base)
        if name == "w511":
            d.xref_stream([(0, 0, 0, 255)], 12, **kw)
        else:
            d.xref_stream([(0, 0, 0, 65535)], 12, **kw)
        write(out, "hostile-%s.pdf" % name, d.finish())
        man.file("hostile-%s.pdf" % name, 0, records=0)

    # A Flate bomb: 1 GB of zeros in about 1 MB, as a cross-reference stream.
    z = zlib.compressobj(9)
    chunk = bytes(1 << 20)
    bomb = b"".join(z.compress(chunk) for _ in range(1024)) + z.flush()
    d = Doc(base)
    at = d.off()
    d.buf += (b"12 0 obj\n<< /Type /XRef /Size 13 /W [1 4 2] /Prev %d /Filter /FlateDecode /Length %d >>\nstream\n" %
              (d.sections[-1][0], len(bomb)) + bomb + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % at)
    write(out, "hostile-flate-bomb.pdf", bytes(d.buf))
    man.file("hostile-flate-bomb.pdf", 0, records=0)
    # An LZW stream whose codes run past its table.
    d = Doc(base)
    at = d.off()
    past = pack9([256, 65, 300, 257])
    d.buf += (b"12 0 obj\n<< /Type /XRef /Size 13 /W [1 4 2] /Prev %d /Filter /LZWDecode /Length %d >>\nstream\n" %
              (d.sections[-1][0], len(past)) + past + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % at)
    write(out, "hostile-lzw-past-table.pdf", bytes(d.buf))
    man.file("hostile-lzw-past-table.pdf", 0, records=0)

    # 100,000 cross-reference entries on one object without "endobj".
    d = Doc(base)
    at = d.off()
    d.buf += b"12 0 obj\n<< /Type /Sig /ByteRange [0 1 2 3] /Contents <00> " + b"/K [1 2 3] " * 5000
    x2 = d.off()
    n = 100000
    d.buf += b"xref\n12 %d\n" % n + (b"%010d 00000 n \n" % at) * n
    d.buf += b"trailer\n<< /Size %d /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n" % (12 + n, d.sections[-1][0], x2)
    d.sections.append([x2, len(d.buf)])
    write(out, "hostile-100000-entries.pdf", bytes(d.buf))
    man.file("hostile-100000-entries.pdf", 255, records=1)
    man.revs(d.revisions())
    man.rec(0, 0, 12, problem="the object is not a dictionary that reads whole", br=[0, 0, 0, 0], sub=None, m=None,
            covers=0)

    # 10,000 signature dictionaries: past the cap on records.
    d = Doc(base)
    o = {}
    for i in range(10000):
        o[12 + i] = d.add(12 + i, b"<< /Type /Sig /ByteRange [0 1 2 3] /Contents <00> >>")
    d.table(o)
    write(out, "hostile-10000-signatures.pdf", d.finish())
    man.file("hostile-10000-signatures.pdf", 0, records=4096)


# ---- signatures by pdfsig and by orvo-cli ----------------------------------

def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def pdfsig_sign(out, src, dst, field=None):
    """DST: SRC signed by pdfsig with ds0 of OUT/nss."""
    cmd = ["pdfsig", "-nssdir", "sql:" + os.path.join(out, "nss"), "-add-signature", "-nick", "ds0"]
    if field:
        cmd += ["-new-signature-field-name", field]
    run(cmd + [src, dst])


# SoftHSM2 reads a token's files while another process that opened the
# same token writes them: two signatures at once with ds0 sometimes end in
# CKR_TOKEN_NOT_RECOGNIZED or CKR_GENERAL_ERROR. The parts made side by side
# sign one at a time.
HSM_TOKEN = threading.Lock()


def ours_sign(out, cli, src, dst):
    """DST: SRC signed by orvo-cli with ds0 of the SoftHSM2 token in OUT/hsm."""
    env = dict(os.environ, SOFTHSM2_CONF=os.path.join(out, "hsm", "softhsm2-ds0.conf"),
               ORVO_PKCS11_MODULE="/usr/lib/softhsm/libsofthsm2.so")
    with HSM_TOKEN:
        run(["bash", "-c", '"$@" 3<<<"%s"' % PIN, "sign", cli, "sign", "--pdf", "--pin-fd", "3", "--out", dst, src],
            env=env)


# The PDFs of make-pdfs.sh signed after `qpdf --object-streams=generate`
# (a slice: testing/verify/qpdf-sweep.sh takes every one by hand).
QPDF_SWEEP = ("classic", "form-indirect", "xrefstream", "rot-inherited")


def signers(out, cli):
    """The test PKI in OUT/pki, ds0 in the NSS database OUT/nss (pdfsig's)
    and, with ORVO_CLI, in the SoftHSM2 token OUT/hsm (orvo-cli's)."""
    pki, nss = os.path.join(out, "pki"), os.path.join(out, "nss")
    run([os.path.join(ROOT, "testing/pki/make-pki.sh"), pki])
    if not os.path.exists(os.path.join(nss, "cert9.db")):
        os.makedirs(nss, exist_ok=True)
        db = "sql:" + nss
        run(["certutil", "-N", "-d", db, "--empty-password"])
        run(["certutil", "-A", "-d", db, "-n", "root", "-t", "C,C,C", "-i", os.path.join(pki, "root.pem")])
        p12 = os.path.join(out, "ds0.p12")
        run(["openssl", "pkcs12", "-export", "-in", os.path.join(pki, "ds0.pem"), "-inkey",
             os.path.join(pki, "ds0.key"), "-name", "ds0", "-passout", "pass:x", "-out", p12])
        run(["pk12util", "-i", p12, "-d", db, "-W", "x", "-K", ""])
    if cli:
        run([os.path.join(ROOT, "testing/softhsm/make-token.sh"), os.path.join(out, "hsm"), pki])


def signed(out, man, cli):
    pdfs = os.path.join(out, "pdfs")
    p = lambda n: os.path.join(out, n)
    pdfsig = lambda src, dst, field=None: pdfsig_sign(out, src, dst, field)

    size = lambda f: os.path.getsize(f)
    pdfsig(os.path.join(pdfs, "classic.pdf"), p("pdfsig-1.pdf"))
    pdfsig(p("pdfsig-1.pdf"), p("pdfsig-2.pdf"), "Firma2")
    man.file("pdfsig-1.pdf", 255, judge=1, before=size(os.path.join(pdfs, "classic.pdf")))
    man.file("pdfsig-2.pdf", 255, judge=1, before=size(p("pdfsig-1.pdf")))
    # The project's PDFs with their objects in object streams, as qpdf
    # writes them, signed twice by pdfsig (and below by orvo-cli).
    for name in QPDF_SWEEP:
        src = p("qpdf-%s.pdf" % name)
        run(["qpdf", "--object-streams=generate", os.path.join(pdfs, name + ".pdf"), src])
        pdfsig(src, p("qpdf-%s-pdfsig-1.pdf" % name), "Firma1")
        pdfsig(p("qpdf-%s-pdfsig-1.pdf" % name), p("qpdf-%s-pdfsig-2.pdf" % name), "Firma2")
    if not cli:
        return
    ours = lambda src, dst: ours_sign(out, cli, src, dst)
    for name in QPDF_SWEEP:
        ours(p("qpdf-%s.pdf" % name), p("qpdf-%s-ours-1.pdf" % name))
        ours(p("qpdf-%s-ours-1.pdf" % name), p("qpdf-%s-ours-2.pdf" % name))

    for shape in ("classic", "xrefstream"):
        src = os.path.join(pdfs, shape + ".pdf")
        ours(src, p("ours-%s-1.pdf" % shape))
        ours(p("ours-%s-1.pdf" % shape), p("ours-%s-2.pdf" % shape))
        man.file("ours-%s-1.pdf" % shape, 255, judge=1, before=size(src))
        man.file("ours-%s-2.pdf" % shape, 255, judge=1, before=size(p("ours-%s-1.pdf" % shape)))
    # Over 16 MiB: offsets of 4 bytes in the cross-reference stream.
    ours(os.path.join(pdfs, "big.pdf"), p("ours-big-1.pdf"))
    man.file("ours-big-1.pdf", 255, judge=1, before=size(os.path.join(pdfs, "big.pdf")))
    ours(p("pdfsig-1.pdf"), p("ours-after-pdfsig.pdf"))
    man.file("ours-after-pdfsig.pdf", 255, judge=1, before=size(p("pdfsig-1.pdf")))
    pdfsig(p("ours-classic-1.pdf"), p("pdfsig-after-ours.pdf"), "Firma2")
    man.file("pdfsig-after-ours.pdf", 255, judge=1, before=size(p("ours-classic-1.pdf")))


# ---- signatures made here, and attacks on them (the verifier's corpus) ----

CATALOG = b"<< /Pages 3 0 R /Type /Catalog /AcroForm << /Fields [%s] /SigFlags 3 >> >>"
SIGFIELD = (b"<< /FT /Sig /T (%s) /V %d 0 R /Type /Annot /Subtype /Widget /F 4 /P 5 0 R "
            b"/Rect [%s] >>")
GAP = 20000  # hex digits reserved for /Contents
PAGE_TEXT = b"BT /F1 24 Tf 72 700 Td (%s) Tj ET"


def stream_obj(text):
    return b"<< /Length %d >>\nstream\n" % len(text) + text + b"\nendstream"


def der_length(head):
    """The whole length of the DER element whose first bytes are head."""
    if head[1] < 0x80:
        return 2 + head[1]
    count = head[1] & 0x7F
    return 2 + count + int.from_bytes(head[2:2 + count], "big")


def ranges_bytes(data, br):
    return bytes(data[br[0]:br[0] + br[1]] + data[br[2]:br[2] + br[3]])


class Signer:
    """Signs the ranges of a revision with openssl, as each /SubFilter wants."""

    def __init__(self, out, pki, cli=None, cert=None, key=None):
        self.out, self.pki, self.cli = os.path.abspath(out), os.path.abspath(pki), cli
        self.cert, self.key = cert or self.p("ds0.pem"), key or self.p("ds0.key")
        self.keyid = False  # signers named by key identifier: a version-3 signed data
        self.pss = False  # RSA-PSS padding
        self.md = "sha256"
        self.tmp = os.path.join(self.out, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        self.tsa = None

    def stamped(self, content):
        """A CAdES signature of content with a signature time-stamp that
        `orvo-cli timestamp` asks of tsa_server.py."""
        if self.tsa is None:
            env = dict(os.environ, TMPDIR=self.tmp)
            env.pop("LD_PRELOAD", None)
            self.tsa = subprocess.Popen([sys.executable, os.path.join(ROOT, "testing/tsa/tsa_server.py"), "--pki",
                                         self.pki, "--log", os.path.join(self.tmp, "tsa.log"), "--user", "u",
                                         "--password", "p"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
            line = self.tsa.stdout.readline()
            assert line.startswith("TSA_URL="), line
            self.url = line.strip().split("=", 1)[1]
        p7s, stamped = os.path.join(self.tmp, "sig.p7s"), os.path.join(self.tmp, "sig-t.p7s")
        open(p7s, "wb").write(self.cms(content, cades=True))
        home = os.path.join(self.tmp, "home")
        os.makedirs(home, mode=0o700, exist_ok=True)
        env = dict(os.environ, ORVO_TSA_USER="u", ORVO_TSA_PASSWORD="p", TMPDIR=self.tmp, HOME=home,
                   SSL_CERT_FILE=self.p("root.pem"))
        if os.path.exists(stamped):
            os.remove(stamped)
        run([self.cli, "timestamp", self.url, "--out", stamped, p7s], env=env)
        return open(stamped, "rb").read()

    def close(self):
        if self.tsa is not None:
            self.tsa.terminate()
            self.tsa.wait()

    def p(self, name):
        return os.path.join(self.pki, name)

    def openssl(self, args, data=None):
        # In the work folder: `ts -reply` keeps its serial file in the
        # current folder.
        return subprocess.run(["openssl"] + args, input=data, check=True, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, cwd=self.tmp).stdout

    def cms(self, content, cades=False, attached=False, econtent_type=None):
        f = os.path.join(self.tmp, "content")
        open(f, "wb").write(content)
        args = ["cms", "-sign", "-binary", "-md", self.md, "-outform", "DER", "-signer", self.cert,
                "-inkey", self.key, "-in", f, "-nosmimecap"]
        if cades:
            args.append("-cades")
        if attached:
            args.append("-nodetach")
        if econtent_type:
            args += ["-econtent_type", econtent_type]
        if self.keyid:
            args.append("-keyid")
        if self.pss:
            args += ["-keyopt", "rsa_padding_mode:pss"]
        return self.openssl(args)

    def enveloped(self, content):
        f = os.path.join(self.tmp, "content")
        open(f, "wb").write(content)
        return self.openssl(["cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in", f, self.cert])

    def contents(self, sub, signed, stamped=False):
        if stamped:
            return self.stamped(signed)
        if sub in (b"ETSI.CAdES.detached", b"adbe.pkcs7.detached"):
            return self.cms(signed, cades=sub == b"ETSI.CAdES.detached")
        if sub == b"adbe.pkcs7.sha1":
            return self.cms(hashlib.sha1(signed).digest(), attached=True)
        if sub == b"adbe.x509.rsa_sha1":
            f = os.path.join(self.tmp, "content")
            open(f, "wb").write(signed)
            raw = self.openssl(["dgst", "-md5" if self.md == "md5" else "-sha1", "-sign", self.key, f])
            return b"\x04\x82" + len(raw).to_bytes(2, "big") + raw
        if sub == b"ETSI.RFC3161":
            q = os.path.join(self.tmp, "query")
            self.openssl(["ts", "-query", "-digest", hashlib.sha256(signed).hexdigest(), "-sha256", "-cert",
                          "-out", q])
            return self.openssl(["ts", "-reply", "-config", self.p("tsa.cnf"), "-queryfile", q, "-token_out",
                                 "-out", "/dev/stdout"])
        return self.cms(signed)


def signed_revision(d, signer, num, sub=b"ETSI.CAdES.detached", typ=b"/Type /Sig ", extra=b"", fields=(),
                    rect=b"0 0 0 0", objects=None, stamped=False, catalog=b"", relist=False, eol=True,
                    form=b"", field=b"", trailer=b"", raw=(), hybrid=None):
    """Adds a signature revision (field num, dictionary num + 1) and fills its gap.
    catalog: more catalog keys; form: more keys of its /AcroForm; field: more
    keys of the signature field; trailer: more trailer keys; raw: (number or
    None, bytes) written as they are before the objects, the section naming
    that number at their offset (an object value (generation, body) is
    written with that generation);
    relist: the section lists every object again; eol: the revision ends with
    the end of line after "%%EOF" (else at "%%EOF"); hybrid: {number: body}
    written, listed at their new places by an /XRefStm and at their places
    before by the section's table (a hybrid section whose two parts disagree)."""
    fields = list(fields) + [num]
    o = dict(objects or {})
    listed = {}
    if relist:
        for m in re.finditer(rb"(?m)^(\d+) 0 obj\n", bytes(d.buf)):
            listed[int(m.group(1))] = m.start()
    for n, text in raw:
        if n is not None:
            listed[n] = d.off()
        d.buf += text
    cat = (CATALOG % b" ".join(b"%d 0 R" % f for f in fields)).replace(b"/SigFlags 3", b"/SigFlags 3" + form)
    o[1] = d.add(1, cat[:-3] + catalog + b" >>")
    for n, body in sorted(o.items()):
        if n != 1 and isinstance(body, bytes):
            o[n] = d.add(n, body)
        elif n != 1 and isinstance(body, tuple):
            o[n] = (d.add(n, body[1], body[0]), body[0])
    o[num] = d.add(num, (SIGFIELD % (b"s%d" % num, num + 1, rect))[:-3] + field + b" >>")
    o[num + 1] = d.add(num + 1, d.sig_body(typ=typ, sub=sub, extra=extra, contents=b"0" * GAP))
    listed.update(o)
    if hybrid:
        rows = []
        for n, body in sorted(hybrid.items()):
            listed[n] = [m.start() + 1 for m in re.finditer(rb"\n%d 0 obj\n" % n, bytes(d.buf))][-1]
            rows.append((n, 1, d.add(n, body), 0))
        at = d.xref_stream(rows, 90, standalone=True)
        listed[90] = at
        trailer += b" /XRefStm %d" % at
    d.table(listed, extra=trailer)
    if not eol:
        del d.buf[-1]
        d.sections[-1][1] -= 1
    data = bytearray(d.finish())
    br = ranges_of(bytes(data), num + 1)
    value = signer.contents(sub, ranges_bytes(data, br), stamped).hex().upper().encode()
    assert len(value) <= GAP
    data[br[1] + 1:br[1] + 1 + len(value)] = value
    d.buf = data
    return br, fields


def update(d, objects):
    o = {n: d.add(n, body) for n, body in sorted(objects.items())}
    d.table(o)
    return bytes(d.finish(patch=False))


class VerifyManifest:
    """verify.txt: pdf NAME valid=0|1 signers=E1;E2... digests=H1,H2... pdfsig=TEXT|-
    openssl=ok|ko|-
    Each E is what signer element i (newest first) must say when every signer
    walk passes: "ok", "fail" (OK then, but the signer walk itself must fail:
    a tampered digest or signature), "walk" (walked, then "KO" with 5229's
    text), "after=CODE" (walked, then "KO" with CODE's text: a rule the
    form adds after the walk), or a message code (KO with its text, no
    walk); valid is that run's verdict.
    Each H is the SHA-256 content digest a walk is handed, in order. pdfsig: a
    text pdfsig must print for the file; openssl: what `openssl cms -verify`
    says of NAME.p7s over NAME.ranges (the newest signature)."""

    def __init__(self):
        self.lines = []

    def pdf(self, name, valid, signers, digests=(), pdfsig=None, judged=None):
        self.lines.append("pdf %s valid=%d signers=%s digests=%s pdfsig=%s openssl=%s" % (
            name, valid, ";".join(signers), ",".join(digests) or "-",
            "-" if pdfsig is None else pdfsig.replace(" ", "_"), judged or "-"))


def judge_files(out, name, data, br):
    """NAME.ranges and NAME.p7s: the signed bytes and /Contents of a signature,
    for `openssl cms -verify`."""
    write(out, name + ".ranges", ranges_bytes(data, br))
    value = data[br[1] + 1:br[2] - 1]
    write(out, name + ".p7s", bytes.fromhex(value.decode()))


def digest_of(data, br, sub=b"ETSI.CAdES.detached"):
    signed = ranges_bytes(data, br)
    if sub == b"adbe.pkcs7.sha1":
        signed = hashlib.sha1(signed).digest()
    return hashlib.sha256(signed).hexdigest()


def verify_corpus(out, base, cli):
    """Signatures made by openssl over computed ranges, and attacks on them."""
    pki = os.path.join(out, "pki")
    signer = Signer(out, pki, cli)
    try:
        verify_files(out, base, signer)
    finally:
        signer.close()


def objstm_table(out):
    """The object-stream table of the later-changes analysis."""
    run([sys.executable, os.path.join(HERE, "make-pdf-objstm-table.py"), os.path.join(out, "objstm-table"),
         os.path.join(out, "pki"), os.path.join(out, "pdfs", "form-indirect.pdf")])


def verify_files(out, base, signer):
    pki = signer.pki
    man = VerifyManifest()
    hidden = stream_obj(PAGE_TEXT % b"Importo dovuto: 9999 EUR")
    shown = stream_obj(PAGE_TEXT % b"Importo dovuto: 10 EUR")

    def save(name, data):
        write(out, name, bytes(data))
        return bytes(data)

    # Valid forms, one signature each.
    good = {}
    for sub in (b"ETSI.CAdES.detached", b"adbe.pkcs7.detached", b"adbe.pkcs7.sha1", b"adbe.x509.rsa_sha1"):
        d = Doc(base)
        extra = b""
        if sub == b"adbe.x509.rsa_sha1":
            extra = b"/Cert <" + open(os.path.join(pki, "ds0.der"), "rb").read().hex().upper().encode() + b"> "
        br, _ = signed_revision(d, signer, 12, sub=sub, extra=extra, objects={20: hidden})
        name = "sig-%s.pdf" % sub.decode().replace(".", "-").lower()
        data = save(name, d.buf)
        good[sub] = (d, br, data)
        if sub == b"adbe.x509.rsa_sha1":
            man.pdf(name, 0, ["5223"])  # SHA-1 after June 2011, in the strong mode
        elif sub == b"adbe.pkcs7.sha1":
            # Debian's pdfsig reports "Digest Mismatch." for any adbe.pkcs7.sha1.
            # A SHA-256 signature of the ranges' SHA-1: the SHA-1 rule
            # (strong mode) refuses it.
            man.pdf(name, 0, ["after=5223"], [digest_of(data, br, sub)])
        else:
            judge_files(out, name, data, br)
            man.pdf(name, 1, ["ok"], [digest_of(data, br, sub)], "Signature is Valid.", "ok")

    # PAdES-T: the CAdES signature time-stamped by orvo-cli (only with ORVO_CLI).
    if signer.cli:
        d = Doc(base)
        br, _ = signed_revision(d, signer, 12, stamped=True)
        data = save("sig-pades-t.pdf", d.buf)
        judge_files(out, "sig-pades-t.pdf", data, br)
        man.pdf("sig-pades-t.pdf", 1, ["ok"], [digest_of(data, br)], "Signature is Valid.", "ok")

    # ETSI.CAdES.detached of version 3 (the CMS walk): its signer named by key identifier.
    signer.keyid = True
    d = Doc(base)
    br, _ = signed_revision(d, signer, 12, objects={20: hidden})
    signer.keyid = False
    data = save("sig-cades-keyid.pdf", d.buf)
    judge_files(out, "sig-cades-keyid.pdf", data, br)
    # Debian's pdfsig reports "Unknown Validation Failure" for a signer named by key identifier.
    man.pdf("sig-cades-keyid.pdf", 1, ["ok"], [digest_of(data, br)], None, "ok")

    # adbe.pkcs7.detached declaring SHA-1 alone: the walk is handed a SHA-256 range digest too.
    signer.md = "sha1"
    d = Doc(base)
    br, _ = signed_revision(d, signer, 12, sub=b"adbe.pkcs7.detached", objects={20: hidden})
    signer.md = "sha256"
    data = save("sig-pkcs7-sha1-only.pdf", d.buf)
    man.pdf("sig-pkcs7-sha1-only.pdf", 1, ["ok"], [digest_of(data, br)])

    d0, br0, cades = good[b"ETSI.CAdES.detached"]
    dig0 = digest_of(cades, br0)
    covered = base + b""  # the document before the signature

    # Two signatures; then an update after both.
    d = Doc(base)
    br1, fields = signed_revision(d, signer, 12, objects={20: hidden})
    two_before = len(d.buf)
    br2, fields = signed_revision(d, signer, 14, sub=b"adbe.pkcs7.detached", fields=fields)
    two = save("sig-two.pdf", d.buf)
    man.pdf("sig-two.pdf", 1, ["ok", "ok"], [digest_of(two, br2), digest_of(two, br1)])
    after = save("attack-two-then-update.pdf", update(d, {8: shown}))
    man.pdf("attack-two-then-update.pdf", 0, ["walk", "ok"], [digest_of(after, br2), digest_of(after, br1)],
            "Not total document signed")

    # Updates after signing: the page's text changed; a page re-pointed to
    # text hidden in an unused object of the signed revision (a shadow
    # attack), also through a cross-reference stream that moves the page into
    # an object stream.
    def attacked(name, data, pdfsig="Not total document signed"):
        save(name, data)
        man.pdf(name, 0, ["walk"], [digest_of(data, br0)], pdfsig)

    d = Doc(cades)
    attacked("attack-update-text.pdf", update(d, {8: stream_obj(PAGE_TEXT % b"Importo dovuto: 1 EUR")}))
    page = (b"<< /Contents 20 0 R /MediaBox [ 0 0 612 792 ] /Parent 3 0 R "
            b"/Resources << /Font << /F1 9 0 R >> >> /Type /Page >>")
    d = Doc(cades)
    attacked("attack-shadow-replace.pdf", update(d, {5: page}))
    d = Doc(cades)
    s = d.add(30, objstm([(5, page)], 30))
    d.xref_stream([(5, 2, 30, 0), (30, 1, s, 0)], 31, prev=d.sections[-1][0])
    attacked("attack-shadow-objstm.pdf", d.finish(patch=False), None)
    attacked("attack-bytes-after-eof.pdf", cades + b"\x00garbage", None)
    attacked("attack-comment-after-eof.pdf", cades + b"% a comment\n", None)
    attacked("attack-object-without-xref.pdf", cades + b"8 0 obj\n" + shown + b"\nendobj\n", None)

    # sig 1's /ByteRange and /Contents copied into a dictionary of a later revision.
    m = re.search(rb"/ByteRange \[[^\]]*\] /Contents <[0-9A-F]+>", cades)
    d = Doc(cades)
    data = update(d, {40: b"<< /FT /Sig /T (copy) /V 41 0 R /Type /Annot /Subtype /Widget /Rect [0 0 0 0] >>",
                      41: b"<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached " + m.group(0) +
                          b" >>"})
    save("attack-copied-dictionary.pdf", data)
    man.pdf("attack-copied-dictionary.pdf", 0, ["5229", "walk"], [dig0])

    # Ranges elsewhere: page text left out with /Contents signed; not from 0;
    # six numbers.
    def rerange(name, old, new, pdfsig="Digest Mismatch."):
        text_old = b"/ByteRange [%s" % b" ".join(b"%d" % x for x in old)
        i = cades.index(text_old)
        j = cades.index(b"]", i)
        assert len(new) <= j - i
        data = cades[:i] + new + b" " * (j - i - len(new)) + cades[j:]
        save(name, data)
        man.pdf(name, 0, ["5229"], [], pdfsig)

    at8 = cades.index(b"8 0 obj")
    rerange("attack-gap-elsewhere.pdf", br0,
            b"/ByteRange [0 %d %d %d" % (at8, at8 + 60, len(cades) - at8 - 60))
    rerange("attack-range-not-from-0.pdf", br0, b"/ByteRange [1 %d %d %d" % (br0[1] - 1, br0[2], br0[3]), None)
    rerange("attack-range-six.pdf", br0, b"/ByteRange [0 %d %d %d 0 0" % (br0[1], br0[2], br0[3]), None)
    rerange("attack-range-sum-wraps.pdf", br0, b"/ByteRange [0 %d 4294967296 %d" % (br0[1], br0[3]), None)

    # The older signature's revision end: its "startxref" names another section.
    d = Doc(base)
    br1, fields = signed_revision(d, signer, 12, objects={20: hidden})
    br2, fields = signed_revision(d, signer, 14, sub=b"adbe.pkcs7.detached", fields=fields)
    mine, other = d.sections[-2][0], d.sections[-3][0]
    data = bytearray(d.buf)
    i = data.index(b"startxref\n%d\n" % mine)
    data[i:i + len(b"startxref\n%d" % mine)] = b"startxref\n%0*d" % (len(str(mine)), other)
    data = save("attack-startxref-elsewhere.pdf", data)
    man.pdf("attack-startxref-elsewhere.pdf", 0, ["ok", "walk"], [digest_of(data, br2), digest_of(data, br1)])

    # /Contents: non-zero bytes after the ContentInfo; a p7m with content.
    lt = br0[1]
    value = cades[lt + 1:br0[2] - 1]
    used = 2 * der_length(bytes.fromhex(value[:16].decode()))  # a signature may end in zero bytes
    data = bytearray(cades)
    data[lt + 1 + used:lt + 1 + used + 2] = b"AB"
    save("attack-contents-trailing.pdf", data)
    man.pdf("attack-contents-trailing.pdf", 0, ["5123"], [])
    p7m = signer.cms(b"Another document", cades=True, attached=True).hex().upper().encode()
    data = bytearray(cades)
    data[lt + 1:br0[2] - 1] = p7m + b"0" * (len(value) - len(p7m))
    save("attack-p7m-moved.pdf", data)
    man.pdf("attack-p7m-moved.pdf", 1, ["fail"], [dig0])
    # /Contents of another kind: a signature over the ranges whose content
    # type is not data (a TSTInfo); an enveloped data.
    for name, other in (("attack-econtent-type.pdf",
                         signer.cms(ranges_bytes(cades, br0), cades=True,
                                    econtent_type="1.2.840.113549.1.9.16.1.4")),
                        ("attack-enveloped.pdf", signer.enveloped(b"Another document"))):
        other = other.hex().upper().encode()
        data = bytearray(cades)
        data[lt + 1:br0[2] - 1] = other + b"0" * (len(value) - len(other))
        save(name, data)
        man.pdf(name, 0, ["5124"], [])

    # A content byte; a signature byte.
    data = bytearray(cades)
    i = cades.index(b"Prova")
    data[i] = ord("Q")
    save("attack-content-byte.pdf", data)
    judge_files(out, "attack-content-byte.pdf", data, br0)
    man.pdf("attack-content-byte.pdf", 1, ["fail"], [digest_of(data, br0)], "Digest Mismatch.", "ko")
    data = bytearray(cades)
    data[lt + 1 + used - 4] = ord("0") if data[lt + 1 + used - 4] != ord("0") else ord("1")
    save("attack-signature-byte.pdf", data)
    judge_files(out, "attack-signature-byte.pdf", data, br0)
    man.pdf("attack-signature-byte.pdf", 1, ["fail"], [dig0], "Signature is Invalid.", "ko")

    # Unsupported forms: an unknown /SubFilter with a visible appearance; a
    # document time-stamp after a signature.
    d = Doc(base)
    signed_revision(d, signer, 12, sub=b"x.y", rect=b"100 100 300 150")
    save("form-unknown-subfilter.pdf", d.buf)
    man.pdf("form-unknown-subfilter.pdf", 0, ["5184"], [])
    d = Doc(cades)
    signed_revision(d, signer, 14, sub=b"ETSI.RFC3161", typ=b"/Type /DocTimeStamp ", fields=[12])
    save("form-doc-timestamp.pdf", d.buf)
    man.pdf("form-doc-timestamp.pdf", 0, ["5184", "walk"], [dig0])
    # A /DSS revision after the signature (PAdES-B-LT).
    crl = os.path.join(pki, "root.crl")
    crl_obj = {}
    if os.path.exists(crl):
        crl_obj = {52: stream_obj(open(crl, "rb").read())}
    d = Doc(cades)
    dss = b"<< /Certs [51 0 R]%s >>" % (b" /CRLs [52 0 R]" if crl_obj else b"")
    objs = {50: dss, 51: stream_obj(open(os.path.join(pki, "ds0.der"), "rb").read())}
    objs.update(crl_obj)
    objs[1] = b"<< /Pages 3 0 R /Type /Catalog /AcroForm << /Fields [12 0 R] /SigFlags 3 >> /DSS 50 0 R >>"
    dss = save("form-dss.pdf", update(d, objs))
    man.pdf("form-dss.pdf", 0, ["walk"], [dig0])
    # A content byte of the signed revision under the /DSS: the signer's own failure shows.
    data = bytearray(dss)
    data[cades.index(b"Prova")] = ord("Q")
    data = save("form-dss-tampered.pdf", data)
    man.pdf("form-dss-tampered.pdf", 0, ["walk"], [digest_of(data, br0)])

    later_rules(out, base, signer, man, save)

    # Extraction: the document before the newest signature.
    man.lines.append("extract sig-two.pdf before=%d" % two_before)
    man.lines.append("extract %s before=%d" % ("sig-etsi-cades-detached.pdf", len(base)))
    write(out, "verify.txt", ("\n".join(man.lines) + "\n").encode())


MDP_REFERENCE = (b"/Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams "
                 b"<< /Type /TransformParams /P %d /V /1.2 >> >>] ")


def later_rules(out, base, signer, man, save):
    """weak-*: MD5 on each form; good-*: files whose white space after the
    last "%%EOF", or a later section listing every object again, must keep
    their signatures whole; mdp-*: a certification signature (DocMDP /P 1,
    2 or 3, with /Perms in the catalog) and a later revision signed by the
    same signer. Judged by the walk tests with pdfsig beside."""
    hidden = stream_obj(PAGE_TEXT % b"Importo dovuto: 9999 EUR")
    signer.md = "md5"
    for sub in (b"adbe.pkcs7.detached", b"ETSI.CAdES.detached", b"adbe.pkcs7.sha1", b"adbe.x509.rsa_sha1"):
        d = Doc(base)
        extra = b""
        if sub == b"adbe.x509.rsa_sha1":
            extra = b"/Cert <" + open(os.path.join(signer.pki, "ds0.der"), "rb").read().hex().upper().encode() + b"> "
        br, _ = signed_revision(d, signer, 12, sub=sub, extra=extra)
        save("weak-md5-%s.pdf" % sub.decode().replace(".", "-").lower(), d.buf)
    signer.md = "sha256"

    d = Doc(base)
    signed_revision(d, signer, 12, objects={20: hidden})
    one = bytes(d.buf)
    for name, tail in (("lf", b"\n"), ("crlf", b"\r\n"), ("white", b" \r\n\t\n\x0c")):
        save("good-eof-%s.pdf" % name, one + tail)
    save("attack-eof-nul.pdf", one + b"\x00")
    d = Doc(base)
    signed_revision(d, signer, 12, eol=False)
    save("good-eof-bare.pdf", bytes(d.buf) + b"\n")
    d = Doc(base)
    _, fields = signed_revision(d, signer, 12)
    signed_revision(d, signer, 14, sub=b"adbe.pkcs7.detached", fields=fields, relist=True)
    save("good-relisted.pdf", d.buf)

    # Certification, then a later revision (what it changes) signed again.
    page5 = (b"<< /Contents %s /MediaBox [ 0 0 612 792 ] /Parent 3 0 R "
             b"/Resources << /Font << /F1 9 0 R >> >> /Type /Page%s >>")
    font = b"<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>"
    cases = [
        ("p1", 1, {}), ("p1-alone", 1, None), ("p2-alone", 2, None),
        ("p2", 2, {}), ("p2-annots", 2, {5: page5 % (b"8 0 R", b" /Annots [14 0 R]")}),
        ("p2-text", 2, {8: stream_obj(PAGE_TEXT % b"Importo dovuto: 1 EUR")}),
        ("p2-shadow", 2, {5: page5 % (b"20 0 R", b"")}),
        ("p2-font", 2, {9: font}),
        ("p3-text", 3, {8: stream_obj(PAGE_TEXT % b"Importo dovuto: 1 EUR")}),
    ]
    # The signature reference dictionary and its parameters as objects of their own.
    indirect = {30: b"<< /Type /SigRef /TransformMethod /DocMDP /TransformParams 31 0 R >>",
                31: b"<< /Type /TransformParams /P 1 /V /1.2 >>"}
    cases.append(("p1-indirect", 0, {}))
    for name, p, later in cases:
        d = Doc(base)
        objects = {20: hidden}
        if p == 0:
            objects.update(indirect)
        _, fields = signed_revision(d, signer, 12, extra=MDP_REFERENCE % p if p else b"/Reference [30 0 R] ",
                                    catalog=b" /Perms << /DocMDP 13 0 R >>", objects=objects)
        if later is not None:
            signed_revision(d, signer, 14, fields=fields, objects=later, catalog=b" /Perms << /DocMDP 13 0 R >>")
        save("mdp-%s.pdf" % name, d.buf)
    # A /P 2 certification signed again by pdfsig and by orvo-cli: each
    # writes the page that holds its field again, with /Annots added.
    pdfsig_sign(out, os.path.join(out, "mdp-p2-alone.pdf"), os.path.join(out, "mdp-p2-pdfsig.pdf"), "Firma2")
    if signer.cli:
        ours_sign(out, signer.cli, os.path.join(out, "mdp-p2-alone.pdf"), os.path.join(out, "mdp-p2-ours.pdf"))
    graph_rules(out, base, signer, save)
    objstm_rules(out, signer, save)


def objstm_rules(out, signer, save):
    """objstm-*: form-indirect.pdf through `qpdf --object-streams=generate`,
    then three approval signatures, each revision with a cross-reference
    stream of its own; the first keeps its font, /Info and /AcroForm (and
    with "all", its page and field too) in an object stream. The later
    sections list again, as compressed entries of that object stream, the
    objects they leave as they were (as a writer that lists every object
    does). Every signature is valid, as pdfsig says; "moved" names the font,
    in the last section, at the place of another object of the stream: the
    signatures before it are refused. "untyped" is "all" with signature
    dictionaries without /Type, which only their fields name."""
    src = os.path.join(out, "objstm-base.pdf")
    run(["qpdf", "--object-streams=generate", os.path.join(out, "pdfs", "form-indirect.pdf"), src])
    base = open(src, "rb").read()
    for name, kept, moved, typ in (("three-relisted", ("font", "info", "form"), False, b"/Type /Sig "),
                                   ("all-relisted", ("font", "info", "form", "page", "field"), False, b"/Type /Sig "),
                                   ("all-relisted-untyped", ("font", "info", "form", "page", "field"), False, b""),
                                   ("three-moved", ("font", "info", "form"), True, b"/Type /Sig ")):
        d = Doc(base)
        fields, nxt, compressed = [11], 20, []
        for k in range(3):
            field, sig, stm, xref = nxt, nxt + 1, nxt + 2, nxt + 3
            nxt += 4
            fields.append(field)
            listed = b" ".join(b"%d 0 R" % f for f in fields)
            objects = {
                "info": (9, b"<< /CreationDate (D:20240101000000Z) /ModDate (D:2026121310150%dZ) "
                            b"/Producer (Orvo test generator) /Title (Prova) >>" % k),
                "form": (10, b"<< /DA (/Helv 0 Tf 0 g ) /DR << /Font << /Helv 8 0 R >> >> /Fields [ " + listed +
                             b" ] /NeedAppearances false /SigFlags 3 >>"),
                "page": (5, b"<< /Annots [ " + listed + b" ] /Contents 12 0 R /Parent 4 0 R "
                            b"/Resources << /Font << /F1 8 0 R >> >> /Type /Page >>"),
                "field": (field, b"<< /FT /Sig /T (S%d) /V %d 0 R /Type /Annot /Subtype /Widget /F 4 /P 5 0 R "
                                 b"/Rect [0 0 0 0] >>" % (k + 1, sig)),
            }
            if k == 0:
                objects["font"] = (8, b"<< /BaseFont /Helvetica /Encoding /WinAnsiEncoding /Subtype /Type1 "
                                      b"/Type /Font >>")
            rows, packed = [(0, 0, 0, 65535)], []
            for key, (n, body) in sorted(objects.items(), key=lambda kv: kv[1][0]):
                if k == 0 and key in kept:
                    packed.append((n, body))
                else:
                    rows.append((n, 1, d.add(n, body), 0))
            rows.append((sig, 1, d.add(sig, d.sig_body(typ=typ, contents=b"0" * GAP)), 0))
            if packed:
                at = d.add(stm, objstm(packed, stm))
                compressed = [(n, 2, stm, i) for i, (n, _) in enumerate(packed)]
                rows += compressed + [(stm, 1, at, 0)]
            else:
                have = {r[0] for r in rows}
                rows += [r for r in compressed if r[0] not in have]
                if moved and k == 2:
                    # The font named at the place of the form in the stream.
                    rows = [(8, 2, r[2], 2) if r[0] == 8 else r for r in rows]
            d.size = nxt
            d.xref_stream(sorted(rows), xref, extra=b" /Info 9 0 R")
            d.buf[d.sections[-2][1]:] = d.buf[d.sections[-2][1]:].replace(b"/Root 1 0 R /Prev", b"/Root 2 0 R /Prev")
            data = bytearray(d.finish())
            br = ranges_of(bytes(data), sig)
            value = signer.contents(b"ETSI.CAdES.detached", ranges_bytes(data, br)).hex().upper().encode()
            data[br[1] + 1:br[1] + 1 + len(value)] = value
            d.buf = data
        save("objstm-%s.pdf" % name, d.buf)


def form_obj(text, resources=b"<< /Font << /F1 9 0 R >> >>", bbox=b"0 0 612 792"):
    return (b"<< /Type /XObject /Subtype /Form /BBox [%s] /Resources %s /Length %d >>\nstream\n" %
            (bbox, resources, len(text)) + text + b"\nendstream")


FIELDMDP_REFERENCE = (b"/Reference [<< /Type /SigRef /TransformMethod /FieldMDP /TransformParams "
                      b"<< /Type /TransformParams /Action /%s %s/V /1.2 >> >>] ")


def graph_rules(out, base, signer, save):
    """graph-*: a document with a form field, a font with its own /Encoding,
    a form XObject inside a form XObject and optional content hidden by its
    default configuration, signed first by ds0 (a certification at /P 1, 2
    or 3, or an approval signature, FieldMDP locks), then changed in a later
    revision that BIANCHI LUCIA (ds1, of the same trusted PKI) signs."""
    second = Signer(out, signer.pki, cert=signer.p("ds1.pem"), key=signer.p("ds1.key"))
    page = (b"<< /Annots [%s] /Contents [8 0 R 21 0 R] /MediaBox [ 0 0 612 792 ] /Parent 3 0 R "
            b"/Resources << /Font << /F1 9 0 R /F2 22 0 R >> /XObject << /X1 24 0 R >> "
            b"/Properties << /OC1 27 0 R >> >> /Type /Page >>")
    signed_objects = {
        5: page % b"40 0 R",
        21: stream_obj(b"BT /F2 24 Tf 72 600 Td (Importo: 1000 EUR) Tj ET q /X1 Do Q "
                       b"/OC /OC1 BDC BT /F1 14 Tf 72 450 Td (Clausola: penale 5000 EUR) Tj ET EMC"),
        22: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding 23 0 R >>",
        23: b"<< /Type /Encoding /BaseEncoding /WinAnsiEncoding >>",
        24: form_obj(b"/X2 Do", b"<< /XObject << /X2 25 0 R >> >>"),
        25: form_obj(b"BT /F1 14 Tf 72 520 Td (Pagamento entro 10 giorni) Tj ET"),
        26: b"<< /OCGs [27 0 R] /D 28 0 R >>",
        27: b"<< /Type /OCG /Name (Clausola) >>",
        28: b"<< /Order [27 0 R] /OFF [27 0 R] >>",
        40: (b"<< /FT /Tx /T (importo) /V (1000 EUR) /DA (/F1 12 Tf 0 g) /Type /Annot /Subtype /Widget "
             b"/Rect [72 380 300 400] /F 4 /P 5 0 R /AP << /N 41 0 R >> >>"),
        41: form_obj(b"/Tx BMC BT /F1 12 Tf 2 5 Td (1000 EUR) Tj ET EMC", bbox=b"0 0 228 20"),
    }
    white = b"1 g 0 0 340 60 re f BT 0 g /F1 24 Tf 10 20 Td (Importo: 9000 EUR) Tj ET"
    annotation = {5: page % b"40 0 R 50 0 R",
                  50: (b"<< /Type /Annot /Subtype /FreeText /Rect [60 590 400 650] /Contents (Importo: 9000 EUR) "
                       b"/DA (/F1 24 Tf 0 g) /F 4 /AP << /N 51 0 R >> >>"),
                  51: form_obj(white, bbox=b"0 0 340 60")}
    stamp = {5: page % b"40 0 R 50 0 R",
             50: b"<< /Type /Annot /Subtype /Stamp /Rect [60 510 560 545] /F 4 /AP << /N 51 0 R >> >>",
             51: form_obj(b"1 g 0 0 500 35 re f", bbox=b"0 0 500 35")}
    filled = {40: (b"<< /FT /Tx /T (importo) /V (9000 EUR) /DA (/F1 12 Tf 0 g) /Type /Annot /Subtype /Widget "
                   b"/Rect [72 380 300 400] /F 4 /P 5 0 R /AP << /N 42 0 R >> >>"),
              42: form_obj(b"/Tx BMC BT /F1 12 Tf 2 5 Td (9000 EUR) Tj ET EMC", bbox=b"0 0 228 20")}
    new_field = {5: page % b"40 0 R 60 0 R",
                 60: (b"<< /FT /Tx /T (totale) /V (9000 EUR) /DA (/F1 12 Tf 0 g) /Type /Annot /Subtype /Widget "
                      b"/Rect [72 590 400 630] /F 4 /P 5 0 R /AP << /N 61 0 R >> >>"),
                 61: form_obj(b"1 g 0 0 328 40 re f BT 0 g /F1 24 Tf 2 10 Td (Importo: 9000 EUR) Tj ET",
                              bbox=b"0 0 328 40")}
    script = b" /OpenAction << /S /JavaScript /JS (this.getField\\('importo'\\).value = '9000 EUR';) >>"
    portfolio = (b" /Collection << /Type /Collection /View /T >> "
                 b"/Names << /EmbeddedFiles << /Names [(contratto.txt) 70 0 R] >> >>")
    attached = {70: b"<< /Type /Filespec /F (contratto.txt) /UF (contratto.txt) /EF << /F 71 0 R >> >>",
                71: b"<< /Type /EmbeddedFile /Length 17 >>\nstream\nImporto: 9000 EUR\nendstream"}
    # name: first signature (/P, or 0 for an approval signature, with
    # extra for its dictionary), what the later revision adds (None: none),
    # catalog keys it adds, fields it adds.
    lock = lambda action, names=b"": FIELDMDP_REFERENCE % (action, names)
    cases = [
        ("p2-encoding", 2, b"", {23: b"<< /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences [49 /nine] >>"},
         b"", ()),
        ("p2-nested-xobject", 2, b"", {25: form_obj(b"BT /F1 14 Tf 72 520 Td (Pagamento entro 90 giorni) Tj ET")},
         b"", ()),
        ("p2-oc-config", 2, b"", {28: b"<< /Order [27 0 R] /ON [27 0 R] >>"}, b"", ()),
        ("p2-freetext", 2, b"", annotation, b"", ()),
        ("p2-stamp", 2, b"", stamp, b"", ()),
        ("p2-new-field", 2, b"", new_field, b"", (60,)),
        ("p2-openaction", 2, b"", {}, script, ()),
        ("p2-portfolio", 2, b"", attached, portfolio, ()),
        ("p2-filled", 2, b"", filled, b"", ()),
        ("p2-signed", 2, b"", {}, b"", ()),
        ("p3-freetext", 3, b"", annotation, b"", ()),
        ("p3-signed", 3, b"", {}, b"", ()),
        ("p3-content", 3, b"", {21: stream_obj(b"BT /F2 24 Tf 72 600 Td (Importo: 9000 EUR) Tj ET")}, b"", ()),
        ("p2-lock-include", 2, lock(b"Include", b"/Fields [(importo)] "), filled, b"", ()),
        ("p2-lock-all", 2, lock(b"All"), filled, b"", ()),
        ("approval-lock-include", 0, lock(b"Include", b"/Fields [(importo)] "), filled, b"", ()),
        ("approval-lock-all", 0, lock(b"All"), filled, b"", ()),
        ("approval-lock-exclude", 0, lock(b"Exclude", b"/Fields [(importo)] "), filled, b"", ()),
        ("approval-lock-other", 0, lock(b"Include", b"/Fields [(altro)] "), filled, b"", ()),
        ("approval-content", 0, b"", {21: stream_obj(b"BT /F2 24 Tf 72 600 Td (Importo: 9000 EUR) Tj ET")}, b"", ()),
        ("approval-oc-config", 0, b"", {28: b"<< /Order [27 0 R] /ON [27 0 R] >>"}, b"", ()),
        ("approval-signed", 0, b"", {}, b"", ()),
        ("approval-freetext", 0, b"", annotation, b"", ()),
        ("approval-filled", 0, b"", filled, b"", ()),
    ]
    try:
        for name, p, extra, later, added_keys, added_fields in cases:
            d = Doc(base)
            keys = b" /OCProperties 26 0 R"
            if p:
                extra = MDP_REFERENCE % p + extra
                keys += b" /Perms << /DocMDP 13 0 R >>"
            _, fields = signed_revision(d, signer, 12, extra=extra, fields=(40,), catalog=keys,
                                        objects=signed_objects)
            save("graph-%s-signed.pdf" % name, d.buf)
            if later is not None:
                fields = list(fields) + list(added_fields)
                signed_revision(d, second, 14, fields=fields, objects=later, catalog=keys + added_keys)
            save("graph-%s.pdf" % name, d.buf)
        # A forger's later revision against an object reached in more than one
        # way: name, first signature (/P or 0), its lock, what the signed
        # revision holds besides signed_objects (objects, fields, catalog
        # keys, /AcroForm keys), what the later one writes (objects, then
        # signed_revision's keywords).
        content = signed_objects[21][signed_objects[21].index(b"stream\n") + 7:-len(b"\nendstream")]
        forged = content.replace(b"1000 EUR", b"9000 EUR")
        over = b"1 g 60 590 340 60 re f BT 0 g /F2 24 Tf 72 600 Td (Importo: 9000 EUR) Tj ET"
        resources = (b"<< /Font << /F1 9 0 R /F2 22 0 R >> /XObject << /X1 24 0 R >> "
                     b"/Properties << /OC1 27 0 R >> >>")
        page_res = (b"<< /Annots [40 0 R] /Contents [8 0 R 21 0 R] /MediaBox [ 0 0 612 792 ] /Parent 3 0 R "
                    b"/Resources 29 0 R /Type /Page >>")
        inline = (b"40 0 R << /Type /Annot /Subtype /Stamp /Rect [300 700 560 760] /F 4 "
                  b"/AP << /N 52 0 R >> >>")
        kid = (b"<< /T (x) /Parent 45 0 R /V (100 EUR) /DA (/F1 12 Tf 0 g) /Type /Annot /Subtype /Widget "
               b"/Rect [72 340 300 360] /F 4 /P 5 0 R /AP << /N %d 0 R >> >>")
        tagged = b" /StructTreeRoot 32 0 R /MarkInfo << /Marked true >>"
        element = (b"<< /Type /StructElem /S /P /P 32 0 R /Pg 5 0 R /K 0 /ActualText (Importo: %s EUR) >>")
        forgeries = [
            # A content stream also listed as a field, as an annotation; the
            # form's /DR made the page's resources and grown.
            ("p2-field-content", 2, b"", {}, (40, 21), b"", b"", {21: stream_obj(forged)}, {}),
            ("p3-annot-content", 3, b"", {5: page % b"40 0 R 21 0 R"}, (40,), b"", b"",
             {21: stream_obj(forged)}, {}),
            ("p2-dr-resources", 2, b"", {5: page_res, 29: resources, 21: stream_obj(content + b" q /X3 Do Q")},
             (40,), b"", b"",
             {29: resources[:-3] + b" /XObject << /X1 24 0 R /X3 30 0 R >> >>",
              30: form_obj(over, b"<< /Font << /F2 22 0 R >> >>")}, {"form": b" /DR 29 0 R"}),
            # A stamp listed as a field too: its appearance is no form value.
            ("p2-field-stamp", 2, b"",
             {5: page % b"40 0 R 50 0 R",
              50: b"<< /FT /Tx /T (nota) /Type /Annot /Subtype /Stamp /Rect [300 700 560 760] /F 4 /AP << /N 51 0 R >> >>",
              51: form_obj(b"BT /F1 24 Tf 10 20 Td (APPROVATO) Tj ET", bbox=b"0 0 260 60")},
             (40, 50), b"", b"", {51: form_obj(b"BT /F1 24 Tf 10 20 Td (RESPINTO) Tj ET", bbox=b"0 0 260 60")}, {}),
            # The appearance of an annotation written in the page's /Annots.
            ("p2-inline-annot", 2, b"",
             {5: page % inline, 52: form_obj(b"BT /F1 24 Tf 10 20 Td (APPROVATO) Tj ET", bbox=b"0 0 260 60")},
             (40,), b"", b"",
             {52: form_obj(b"BT /F1 24 Tf 10 20 Td (RESPINTO) Tj ET", bbox=b"0 0 260 60")}, {}),
            # Predictor parameters without a filter: viewers draw the bytes as
            # written (the signed text, then the white box and 9000 EUR).
            ("p2-predictor", 2, b"", {}, (40,), b"", b"",
             {21: b"<< /DecodeParms << /Predictor 10 /Columns %d >> /Length %d >>\nstream\n" %
                  (len(content), len(content) + 2 + len(over)) + b"\x00" + content + b"\n" + over +
                  b"\nendstream"}, {}),
            # The content written again under generation 1: "21 0 R" names nothing.
            ("p2-generation", 2, b"", {}, (40,), b"", b"", {21: (1, signed_objects[21])}, {}),
            # A trailer naming /Encrypt at a second "21 0 obj"; a "21 0 obj" no
            # cross-reference entry names.
            ("p2-trailer-encrypt", 2, b"", {}, (40,), b"", b"", {},
             {"trailer": b" /Encrypt 31 0 R",
              "raw": [(31, b"21 0 obj\n" + stream_obj(forged) + b"\nendobj\n")]}),
            # A hybrid section whose table names the signed content and whose
            # /XRefStm names another: a reader that rebuilds the file from
            # its objects shows the other.
            ("p2-hybrid-disagree", 2, b"", {}, (40,), b"", b"", {}, {"hybrid": {21: stream_obj(forged)}}),
            ("approval-hybrid-disagree", 0, b"", {}, (40,), b"", b"", {}, {"hybrid": {21: stream_obj(forged)}}),
            # The first signature's dictionary named by a signature field the
            # later revision adds, or by an empty one it fills: viewers show
            # it signed there too, with the look the later revision gives.
            ("p2-shared-dictionary", 2, b"", {}, (40,), b"", b"",
             {5: page % b"40 0 R 16 0 R", 16: SIGFIELD % (b"copia", 13, b"300 300 500 350")}, {"fields": (16,)}),
            ("approval-shared-dictionary", 0, b"", {}, (40,), b"", b"",
             {5: page % b"40 0 R 16 0 R", 16: SIGFIELD % (b"copia", 13, b"300 300 500 350")}, {"fields": (16,)}),
            ("p2-filled-with-earlier", 2, b"",
             {5: page % b"40 0 R 16 0 R",
              16: b"<< /FT /Sig /T (vuoto) /Type /Annot /Subtype /Widget /F 4 /P 5 0 R /Rect [300 300 500 350] >>"},
             (40, 16), b"", b"", {16: SIGFIELD % (b"vuoto", 13, b"300 300 500 350")}, {}),
            ("p2-unlisted-object", 2, b"", {}, (40,), b"", b"", {},
             {"raw": [(None, b"21 0 obj\n" + stream_obj(forged) + b"\nendobj\n")]}),
            ("p2-unlisted-objstm", 2, b"", {}, (40,), b"", b"",
             {31: objstm([(23, b"<< /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences [49 /nine] >>")], 31)},
             {}),
            # A kid of the locked field "a" listed among the kids of "b" too.
            ("approval-lock-two-parents", 0, lock(b"Include", b"/Fields [(a)] "),
             {5: page % b"40 0 R 43 0 R", 43: kid % 46, 44: b"<< /FT /Tx /T (b) /Kids [43 0 R] >>",
              45: b"<< /FT /Tx /T (a) /Kids [43 0 R] >>",
              46: form_obj(b"/Tx BMC BT /F1 12 Tf 2 5 Td (100 EUR) Tj ET EMC", bbox=b"0 0 228 20")},
             (40, 45, 44), b"", b"",
             {43: (kid % 47).replace(b"100 EUR", b"900 EUR"),
              47: form_obj(b"/Tx BMC BT /F1 12 Tf 2 5 Td (900 EUR) Tj ET EMC", bbox=b"0 0 228 20")}, {}),
            # What is read aloud.
            ("p2-actualtext", 2, b"", {32: b"<< /Type /StructTreeRoot /K [33 0 R] >>", 33: element % b"1000"},
             (40,), tagged, b"", {33: element % b"9000"}, {}),
            # An element given a language, an element given marked content.
            ("p2-struct-lang", 2, b"", {32: b"<< /Type /StructTreeRoot /K [33 0 R] >>", 33: element % b"1000"},
             (40,), tagged, b"", {33: (element % b"1000")[:-3] + b" /Lang (en-US) >>"}, {}),
            ("p2-struct-claim", 2, b"", {32: b"<< /Type /StructTreeRoot /K [33 0 R] >>", 33: element % b"1000"},
             (40,), tagged, b"", {33: (element % b"1000").replace(b"/K 0", b"/K [0 1]")}, {}),
            # An element added that reads the signed text otherwise.
            ("p2-struct-added", 2, b"", {32: b"<< /Type /StructTreeRoot /K [33 0 R] >>", 33: element % b"1000"},
             (40,), tagged, b"",
             {32: b"<< /Type /StructTreeRoot /K [33 0 R 34 0 R] >>",
              34: b"<< /Type /StructElem /S /Span /P 32 0 R /Pg 5 0 R /K 0 /ActualText (Importo: 9000 EUR) >>"},
             {}),
            # A page written in a page tree node's /Kids itself, whose content
            # (an array object as signed) names a stream rewritten.
            ("p2-inline-kid", 2, b"",
             {4: b"<< /Count 3 /Kids [ 6 0 R 7 0 R << /Type /Page /Parent 4 0 R /Contents 36 0 R "
                 b"/Resources << /Font << /F1 9 0 R >> >> >> ] /Parent 3 0 R /Type /Pages >>",
              36: b"[37 0 R]", 37: stream_obj(content)},
             (40,), b"", b"", {37: stream_obj(forged)}, {}),
            # A later signature's widget over the page that acts.
            ("p2-sig-actions", 2, b"", {}, (40,), b"", b"", {},
             {"rect": b"0 0 612 792",
              "field": b" /AA << /PO << /S /JavaScript /JS (app.alert\\('RESPINTO'\\);) >> >> "
                       b"/A << /S /URI /URI (http://example.invalid/) >>"}),
            # Allowed: a field filled in a form with a calculation order, a later
            # signature's widget on a page a destination names, a structure
            # element added for a later signature.
            ("p2-filled-co", 2, b"", {}, (40,), b"", b" /CO [40 0 R]", filled, {}),
            # A later object whose entry points at the end of line before it.
            ("p2-signed-offset-blank", 2, b"", {}, (40,), b"", b"", {},
             {"raw": [(31, b"\n31 0 obj\n<< /Type /Unused >>\nendobj\n")]}),
            # A later signature's font added to the form's resources, an object
            # of their own.
            ("p2-signed-dr-object", 2, b"", {29: b"<< /F1 9 0 R >>"}, (40,), b"", b" /DR << /Font 29 0 R >>",
             {29: b"<< /F1 9 0 R /F9 30 0 R >>",
              30: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"}, {}),
            ("p2-signed-dests", 2, b"", {}, (40,), b" /Dests << /inizio [5 0 R /Fit] >>", b"",
             {5: page % b"40 0 R 14 0 R"}, {}),
            # An annotation changed at /P 3 that the structure tree names: an
            # annotation's change, not the tree's.
            ("p3-tagged-annotation", 3, b"",
             {5: page % b"40 0 R 50 0 R", 50: annotation[50][:-3] + b" /StructParent 1 >>", 51: annotation[51],
              32: b"<< /Type /StructTreeRoot /K [33 0 R 35 0 R] >>", 33: element % b"1000",
              35: b"<< /Type /StructElem /S /Annot /P 32 0 R /Pg 5 0 R /Alt (Nota) "
                  b"/K << /Type /OBJR /Obj 50 0 R /Pg 5 0 R >> >>"},
             (40,), tagged, b"",
             {50: annotation[50][:-3].replace(b"9000", b"9500").replace(b"51 0 R", b"52 0 R") + b" /StructParent 1 >>",
              52: form_obj(white.replace(b"9000", b"9500"), bbox=b"0 0 340 60")}, {}),
            ("p2-tagged-signed", 2, b"", {32: b"<< /Type /StructTreeRoot /K [33 0 R] >>", 33: element % b"1000"},
             (40,), tagged, b"",
             {32: b"<< /Type /StructTreeRoot /K [33 0 R 34 0 R] >>",
              34: b"<< /Type /StructElem /S /Form /P 32 0 R /Pg 5 0 R /Alt (Firma) "
                  b"/K << /Type /OBJR /Obj 14 0 R /Pg 5 0 R >> >>"}, {}),
        ]
        # A file attached by an annotation the signer saw: its file
        # spec dictionary and embedded file are what was signed, as the page's
        # content is, however they are reached (the annotation's /FS or /AF,
        # the document's /EmbeddedFiles); a new FileAttachment annotation is
        # an annotation added.
        def embedded(text):
            return (b"<< /Type /EmbeddedFile /Params << /Size %d >> /Length %d >>\nstream\n" % (len(text), len(text)) +
                    text + b"\nendstream")

        def attaching(fs, more=b""):
            return (b"<< /Type /Annot /Subtype /FileAttachment /Rect [400 700 420 720] /F 4 /Name /Paperclip "
                    b"/Contents (Preventivo) /FS %s%s >>" % (fs, more))

        filespec = b"<< /Type /Filespec /F (preventivo.txt) /UF (preventivo.txt) /EF << /F %d 0 R >> >>"
        signed_file = {5: page % b"40 0 R 50 0 R", 50: attaching(b"70 0 R"), 70: filespec % 71,
                       71: embedded(b"Importo: 100 EUR\n")}
        forged_file = {71: embedded(b"Importo: 900 EUR\n")}
        other_file = {72: filespec % 73, 73: embedded(b"Importo: 900 EUR\n")}
        names = b" /Names << /EmbeddedFiles << /Names [(preventivo.txt) 70 0 R] >> >>"
        new_file = {5: page % b"40 0 R 50 0 R 60 0 R",
                    60: attaching(b"72 0 R").replace(b"400 700 420 720", b"430 700 450 720")}
        new_file.update(other_file)
        for level, name in ((0, "approval"), (3, "p3")):
            forgeries += [
                # The embedded file stream written again: "100 EUR" extracted as "900 EUR".
                ("%s-attachment-stream" % name, level, b"", signed_file, (40,), b"", b"", forged_file, {}),
                # The annotation's /FS made another file spec dictionary.
                ("%s-attachment-filespec" % name, level, b"", signed_file, (40,), b"", b"",
                 {**other_file, 50: attaching(b"72 0 R")}, {}),
                # The file spec dictionary written again with another /EF.
                ("%s-attachment-ef" % name, level, b"", signed_file, (40,), b"", b"",
                 {**other_file, 70: filespec % 73}, {}),
                # Reached as the annotation's associated file, and in /EmbeddedFiles.
                ("%s-attachment-af" % name, level, b"",
                 {**signed_file, 50: attaching(b"(preventivo.txt)", b" /AF [70 0 R]")}, (40,), b"", b"",
                 forged_file, {}),
                ("%s-attachment-names" % name, level, b"", {**signed_file, 50: attaching(b"(preventivo.txt)")},
                 (40,), names, b"", forged_file, {}),
                # A related file of the file spec (/RF) written again.
                ("%s-attachment-related" % name, level, b"",
                 {**signed_file, 70: (filespec % 71)[:-3] + b" /RF << /F 74 0 R >> >>",
                  74: b"[(allegato.txt) 75 0 R]", 75: embedded(b"Allegato: 100 EUR\n")}, (40,), b"", b"",
                 {75: embedded(b"Allegato: 900 EUR\n")}, {}),
                # Allowed: a new FileAttachment annotation, and the note of one
                # that was there.
                ("%s-attachment-new" % name, level, b"", signed_file, (40,), b"", b"", new_file, {}),
                ("%s-attachment-note" % name, level, b"", signed_file, (40,), b"", b"",
                 {50: attaching(b"70 0 R").replace(b"(Preventivo)", b"(Preventivo rivisto)")}, {}),
            ]
        # What an annotation does is what was signed, as what the document
        # shows is: where annotations may change, a link's action (an object
        # of its own, or written in it) may not, nor may an annotation be
        # added that acts (a link to another address, a script on a page's
        # opening, one written in the page's /Annots). A link's border may.
        link = b"<< /Type /Annot /Subtype /Link /Rect [72 300 300 320] /Border [0 0 0] /A %s >>"
        pay = b"<< /S /URI /URI (https://banca.example/paga) >>"
        elsewhere = b"<< /S /URI /URI (https://altrove.example/paga) >>"
        linked = {5: page % b"40 0 R 45 0 R", 45: link % b"46 0 R", 46: pay}
        inline_link = {5: page % b"40 0 R 45 0 R", 45: link % pay}
        for level, name in ((0, "approval"), (3, "p3")):
            forgeries += [
                ("%s-link-action" % name, level, b"", linked, (40,), b"", b"", {46: elsewhere}, {}),
                ("%s-link-inline-action" % name, level, b"", inline_link, (40,), b"", b"", {45: link % elsewhere}, {}),
                ("%s-link-added" % name, level, b"", linked, (40,), b"", b"",
                 {5: page % b"40 0 R 45 0 R 47 0 R",
                  47: (link % elsewhere).replace(b"72 300 300 320", b"0 0 612 792")}, {}),
                ("%s-annotation-script" % name, level, b"", linked, (40,), b"", b"",
                 {5: page % b"40 0 R 45 0 R 47 0 R",
                  47: b"<< /Type /Annot /Subtype /Text /Rect [400 700 420 720] /Contents (Nota) "
                      b"/AA << /PO << /S /JavaScript /JS (app.launchURL\\('https://altrove.example/'\\);) >> >> >>"},
                 {}),
                ("%s-link-in-annots" % name, level, b"", linked, (40,), b"", b"",
                 {5: page % (b"40 0 R 45 0 R " + (link % elsewhere).replace(b"72 300 300 320", b"0 0 612 792"))}, {}),
                ("%s-link-border" % name, level, b"", linked, (40,), b"", b"",
                 {45: (link % b"46 0 R").replace(b"/Border [0 0 0]", b"/Border [0 0 1]")}, {}),
            ]
        for name, p, extra, signed_more, signed_fields, more_keys, form, later, options in forgeries:
            d = Doc(base)
            keys = b" /OCProperties 26 0 R" + more_keys
            if p:
                extra = MDP_REFERENCE % p + extra
                keys += b" /Perms << /DocMDP 13 0 R >>"
            objects = dict(signed_objects)
            objects.update(signed_more)
            _, fields = signed_revision(d, signer, 12, extra=extra, fields=signed_fields, catalog=keys,
                                        objects=objects, form=form)
            save("graph-%s-signed.pdf" % name, d.buf)
            signed_revision(d, second, 14, fields=list(fields) + list(options.get("fields", ())), objects=later,
                            catalog=keys, form=options.get("form", form), field=options.get("field", b""),
                            trailer=options.get("trailer", b""), raw=options.get("raw", ()),
                            rect=options.get("rect", b"0 0 0 0"), hybrid=options.get("hybrid"))
            save("graph-%s.pdf" % name, d.buf)
        # A later trailer's /Encrypt after a later signature that was allowed:
        # both signatures before it see the revision.
        d = Doc(base)
        keys = b" /OCProperties 26 0 R /Perms << /DocMDP 13 0 R >>"
        _, fields = signed_revision(d, signer, 12, extra=MDP_REFERENCE % 2, fields=(40,), catalog=keys,
                                    objects=signed_objects)
        _, fields = signed_revision(d, second, 14, fields=fields, catalog=keys)
        signed_revision(d, second, 16, fields=fields, catalog=keys, trailer=b" /Encrypt 31 0 R",
                        raw=[(31, b"21 0 obj\n" + stream_obj(forged) + b"\nendobj\n")])
        save("graph-p2-signed-trailer-encrypt.pdf", d.buf)
        # A /DSS update and a document time-stamp after a certification at
        # each level (then, where signatures are allowed, a later signature).
        for p in (1, 2, 3):
            d = Doc(base)
            keys = b" /OCProperties 26 0 R /Perms << /DocMDP 13 0 R >>"
            _, fields = signed_revision(d, signer, 12, extra=MDP_REFERENCE % p, fields=(40,), catalog=keys,
                                        objects=signed_objects)
            dss = {80: b"<< /Certs [81 0 R] >>", 81: stream_obj(open(signer.p("ds0.der"), "rb").read()),
                   1: (CATALOG % b" ".join(b"%d 0 R" % f for f in fields))[:-3] + keys + b" /DSS 80 0 R >>"}
            update(d, dss)
            _, fields = signed_revision(d, signer, 16, sub=b"ETSI.RFC3161", typ=b"/Type /DocTimeStamp ",
                                        fields=fields, catalog=keys + b" /DSS 80 0 R")
            save("graph-p%d-dss-timestamp.pdf" % p, d.buf)
            if p > 1:
                signed_revision(d, second, 18, fields=fields, catalog=keys + b" /DSS 80 0 R")
                save("graph-p%d-dss-timestamp-signed.pdf" % p, d.buf)
        # The form document signed one after the other by openssl, pdfsig
        # and orvo-cli (only with ORVO_CLI): each later signature allowed.
        pdfsig_sign(out, os.path.join(out, "graph-approval-signed.pdf"),
                    os.path.join(out, "graph-approval-pdfsig.pdf"), "Firma3")
        pdfsig_sign(out, os.path.join(out, "graph-p3-freetext.pdf"), os.path.join(out, "graph-p3-pdfsig.pdf"),
                    "Firma3")
        # A tagged document, one with an annotation the tree names, and one whose
        # form resources are objects, signed again by pdfsig.
        for name in ("p2-tagged-signed", "p3-tagged-annotation", "p2-signed-dr-object"):
            pdfsig_sign(out, os.path.join(out, "graph-%s.pdf" % name), os.path.join(out, "graph-%s-pdfsig.pdf" % name),
                        "Firma3")
        if signer.cli:
            ours_sign(out, signer.cli, os.path.join(out, "graph-approval-pdfsig.pdf"),
                      os.path.join(out, "graph-approval-pdfsig-ours.pdf"))
            ours_sign(out, signer.cli, os.path.join(out, "graph-p2-filled.pdf"),
                      os.path.join(out, "graph-p2-ours.pdf"))
    finally:
        second.close()


# The /M of the signature dictionaries written.
SIGNATURE_M = b"D:20261213101500+01'00'"


def sign_one(src, dst, cert, key, sub=b"ETSI.CAdES.detached", pss=False):
    """DST: SRC with a revision signed by CERT and KEY (a private work folder beside DST)."""
    work = os.path.abspath(dst) + ".work"
    signer = Signer(work, os.path.dirname(os.path.abspath(cert)), cert=os.path.abspath(cert),
                    key=os.path.abspath(key))
    signer.pss = pss
    extra = b""
    if sub == b"adbe.x509.rsa_sha1":
        der = signer.openssl(["x509", "-in", signer.cert, "-outform", "DER"])
        extra = b"/Cert <" + der.hex().upper().encode() + b"> "
    d = Doc(open(src, "rb").read())
    signed_revision(d, signer, d.size, sub=sub, extra=extra)
    write(os.path.dirname(os.path.abspath(dst)), os.path.basename(dst), bytes(d.buf))
    shutil.rmtree(work)


def main():
    if len(sys.argv) >= 6 and sys.argv[1] == "--sign":
        global SIGNATURE_M
        for a in sys.argv[2:]:
            if a.startswith("--m="):
                SIGNATURE_M = a[4:].encode()
        args = [a for a in sys.argv[2:] if a != "--pss" and not a.startswith("--m=")]
        sub = args[4].encode() if len(args) > 4 else b"ETSI.CAdES.detached"
        return sign_one(args[0], args[1], args[2], args[3], sub, "--pss" in sys.argv[2:])
    out = os.path.abspath(sys.argv[1])
    cli = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
    os.makedirs(out, exist_ok=True)
    stamp = hashlib.sha256()
    for f in (__file__, os.path.join(ROOT, "testing/pdf/make-pdfs.sh"), os.path.join(ROOT, "testing/pdf/make-pdfs.py"),
              os.path.join(HERE, "make-pdf-objstm-table.py")):
        stamp.update(open(f, "rb").read())
    stamp.update(repr(cli).encode())
    # The corpus holds certificates valid from the day it was made and data
    # of one seed: another seed or a later day makes it again, but not the
    # day after the one it was made on: a run that goes past midnight keeps
    # reading the corpus it started with (its tests read it without a lock).
    stamp.update(os.environ.get("ORVO_TEST_SEED", "").encode())
    today = datetime.datetime.now(datetime.timezone.utc).date()
    stamp = stamp.hexdigest()
    with open(os.path.join(out, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = os.path.join(out, "done")
        if os.path.exists(done):
            made = open(done).read().split()
            try:
                age = (today - datetime.datetime.strptime(made[1], "%Y%m%d").date()).days
            except (IndexError, ValueError):
                age = None
            if len(made) == 2 and made[0] == stamp and age in (0, 1):
                return
        # Made again from an empty folder: nothing of another seed or day
        # (keys, certificates, signed files) is taken into the new one.
        for entry in os.listdir(out):
            if entry == ".lock":
                continue
            path = os.path.join(out, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        run([os.path.join(ROOT, "testing/pdf/make-pdfs.sh"), os.path.join(out, "pdfs")], env=env)
        base = open(os.path.join(out, "pdfs", "classic.pdf"), "rb").read()
        man = Manifest()
        for name in ("decoy", "big", "kids-cycle", "truncated", "badxref", "hugecount", "selfref"):
            man.lines.append("file pdfs/%s.pdf rc=%d judge=0 before=- records=0 fields=-" %
                             (name, 255 if name in ("decoy", "big", "kids-cycle") else 0))
        shapes(out, base, man)
        unusable(out, base, man)
        hostile(out, base, man)
        signers(out, cli)
        # Three parts of their own files, side by side: the signatures of
        # pdfsig and orvo-cli (corpus.txt's last lines), the verifier's
        # corpus (verify.txt; the only one that draws filler bytes now)
        # and the object-stream table (a process of its own).
        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            parts = [pool.submit(signed, out, man, cli), pool.submit(verify_corpus, out, base, cli),
                     pool.submit(objstm_table, out)]
            for part in parts:
                part.result()
        with open(os.path.join(out, "corpus.txt"), "w") as f:
            f.write("\n".join(man.lines) + "\n")
        with open(done, "w") as f:
            f.write("%s %s" % (stamp, today.strftime("%Y%m%d")))


if __name__ == "__main__":
    main()
