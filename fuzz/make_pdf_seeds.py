#!/usr/bin/env python3
"""Signed PDF seeds for fuzz/corpus/pdf_verify and fuzz/corpus/pdf_reader
whose cross-references are streams: PNG and TIFF predictors, object streams
(one that /Extends another), a hybrid file (a classic table whose trailer
names an /XRefStm) and a second signed revision over a stream revision.

    fuzz/make_pdf_seeds.py OUT_DIR

Each signature is a detached CMS made by openssl cms over the file's byte
range with a throw-away key; every file passes qpdf --check and its
signatures verify with pdfsig (checked here).
"""
import os
import re
import subprocess
import sys
import tempfile
import zlib

PLACEHOLDER = 6000  # hex digits kept for /Contents


def png_rows(rows, width, kinds):
    """PNG-predicted rows: row i with filter kinds[i % len(kinds)]."""
    out = bytearray()
    prev = bytes(width)
    for i, row in enumerate(rows):
        k = kinds[i % len(kinds)]
        enc = bytearray()
        for j in range(width):
            left = row[j - 1] if j else 0
            up = prev[j]
            ul = prev[j - 1] if j else 0
            if k == 0:
                p = 0
            elif k == 1:
                p = left
            elif k == 2:
                p = up
            elif k == 3:
                p = (left + up) >> 1
            else:
                pa, pb, pc = abs(up - ul), abs(left - ul), abs(left + up - 2 * ul)
                p = left if pa <= pb and pa <= pc else (up if pb <= pc else ul)
            enc.append((row[j] - p) & 0xFF)
        out.append(k)
        out += enc
        prev = row
    return bytes(out)


def tiff_rows(data, columns):
    """TIFF predictor 2, one 8-bit component: data padded to whole rows."""
    data = data + b" " * (-len(data) % columns)
    out = bytearray()
    for r in range(0, len(data), columns):
        row = data[r:r + columns]
        out += bytes([row[0]] + [(row[j] - row[j - 1]) & 0xFF for j in range(1, columns)])
    return bytes(out)


class Revision:
    """One revision appended to base bytes: plain objects, object streams,
    then the cross-reference section of the chosen kind."""

    def __init__(self, base=b"", prev=None):
        self.base = base
        self.prev = prev
        self.plain = {}      # number -> body text
        self.streams = []    # (number, {member number: body}, extends, predictor)

    def put(self, num, body):
        self.plain[num] = body

    def objstm(self, num, members, extends=None, predictor=None):
        self.streams.append((num, members, extends, predictor))

    def build(self, kind, least_size, root, xref_num=None, predictor_kinds=(2,)):
        out = bytearray(self.base if self.base else b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        if self.base and not self.base.endswith(b"\n"):
            out += b"\n"
        entries = {}  # number -> (type, field2, field3)
        for num in sorted(self.plain):
            entries[num] = (1, len(out), 0)
            out += b"%d 0 obj\n" % num + self.plain[num] + b"\nendobj\n"
        for num, members, extends, predictor in self.streams:
            head, body = [], bytearray()
            for idx, (m, text) in enumerate(sorted(members.items())):
                head.append(b"%d %d" % (m, len(body)))
                body += text + b"\n"
                entries[m] = (2, num, idx)
            head = b" ".join(head) + b"\n"
            data = head + bytes(body)
            params = b""
            if predictor == 2:
                data = tiff_rows(data, 16)
                params = b" /DecodeParms << /Predictor 2 /Columns 16 >>"
            comp = zlib.compress(data)
            ext = b" /Extends %d 0 R" % extends if extends else b""
            entries[num] = (1, len(out), 0)
            out += (b"%d 0 obj\n<< /Type /ObjStm /N %d /First %d%s /Filter /FlateDecode%s /Length %d >>\nstream\n"
                    % (num, len(members), len(head), ext, params, len(comp)))
            out += comp + b"\nendstream\nendobj\n"
        size = max([least_size, xref_num or 0] + list(entries)) + 1
        if kind == "table":
            start = len(out)
            out += b"xref\n"
            nums = sorted(n for n, e in entries.items() if e[0] == 1)
            if not self.base:
                out += b"0 1\n0000000000 65535 f\r\n"
            for n in nums:
                out += b"%d 1\n%010d 00000 n\r\n" % (n, entries[n][1])
            trailer = b"<< /Size %d /Root %d 0 R" % (size, root)
            if self.prev is not None:
                trailer += b" /Prev %d" % self.prev
            out += b"trailer\n" + trailer + b" >>\nstartxref\n%d\n%%%%EOF\n" % start
            return bytes(out), start
        # A stream section (kind "stream"), or a hybrid one: the table lists
        # the plain objects, the stream named by /XRefStm the compressed ones.
        xref_at = len(out)
        entries[xref_num] = (1, xref_at, 0)
        listed = entries if kind == "stream" else {n: e for n, e in entries.items() if e[0] == 2}
        nums = sorted(listed)
        if not self.base and kind == "stream":
            listed = dict(listed)
            listed[0] = (0, 0, 65535)
            nums = [0] + nums
        index, rows = [], []
        for n in nums:
            if index and index[-1][0] + index[-1][1] == n:
                index[-1][1] += 1
            else:
                index.append([n, 1])
            t, f2, f3 = listed[n]
            rows.append(bytes([t]) + f2.to_bytes(4, "big") + f3.to_bytes(2, "big"))
        comp = zlib.compress(png_rows(rows, 7, predictor_kinds))
        idx = b" ".join(b"%d %d" % (a, b) for a, b in index)
        prev = b" /Prev %d" % self.prev if self.prev is not None and kind == "stream" else b""
        out += (b"%d 0 obj\n<< /Type /XRef /Size %d /Root %d 0 R /W [1 4 2] /Index [%s]%s /Filter /FlateDecode"
                b" /DecodeParms << /Predictor %d /Columns 7 >> /Length %d >>\nstream\n"
                % (xref_num, size, root, idx, prev, 15 if len(predictor_kinds) > 1 else 12, len(comp)))
        out += comp + b"\nendstream\nendobj\n"
        if kind == "stream":
            out += b"startxref\n%d\n%%%%EOF\n" % xref_at
            return bytes(out), xref_at
        start = len(out)
        out += b"xref\n0 1\n0000000000 65535 f\r\n"
        for n in sorted(n for n, e in entries.items() if e[0] == 1):
            out += b"%d 1\n%010d 00000 n\r\n" % (n, entries[n][1])
        out += (b"trailer\n<< /Size %d /Root %d 0 R /XRefStm %d >>\nstartxref\n%d\n%%%%EOF\n"
                % (size, root, xref_at, start))
        return bytes(out), start


def sig_dict(subfilter):
    return (b"<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /" + subfilter +
            b" /M (D:20261213120000Z) /ByteRange [0 ********** ********** **********]"
            b" /Contents <" + b"0" * PLACEHOLDER + b"> >>")


def sign(pdf, key, cert, workdir, cades):
    """Fills the newest /ByteRange and /Contents of pdf; the signed bytes."""
    at = pdf.rindex(b"/ByteRange [0 **********")
    open_ = pdf.index(b"/Contents <", at) + len(b"/Contents ")
    close = pdf.index(b">", open_)
    ranges = [0, open_, close + 1, len(pdf) - close - 1]
    text = b"/ByteRange [%d %d %d %d]" % tuple(ranges)
    old = pdf[at:pdf.index(b"]", at) + 1]
    text = text + b" " * (len(old) - len(text))
    pdf = pdf[:at] + text + pdf[at + len(old):]
    signed = pdf[:open_] + pdf[close + 1:]
    data, der = os.path.join(workdir, "data"), os.path.join(workdir, "sig.der")
    with open(data, "wb") as f:
        f.write(signed)
    cmd = ["openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", data, "-signer", cert,
           "-inkey", key, "-md", "sha256", "-out", der]
    if cades:
        cmd.insert(3, "-cades")
    subprocess.run(cmd, check=True)
    hexsig = open(der, "rb").read().hex().encode()
    assert len(hexsig) <= PLACEHOLDER
    hexsig += b"0" * (PLACEHOLDER - len(hexsig))
    return pdf[:open_ + 1] + hexsig + pdf[close:]


CATALOG = b"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [%s] /SigFlags 3 >> >>"
PAGES = b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
PAGE = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [%s] >>"


def field(name, sig):
    return (b"<< /Type /Annot /Subtype /Widget /FT /Sig /T (" + name + b") /V %d 0 R"
            b" /Rect [0 0 0 0] /F 132 /P 3 0 R >>" % sig)


def first_revision(kind, objstm_with_extends, subfilter=b"adbe.pkcs7.detached", kinds=(2,)):
    """Catalog 1, pages 2, page 3, field 4, signature 5; xref stream 6,
    object streams 7 and 8."""
    r = Revision()
    if objstm_with_extends:
        r.objstm(7, {1: CATALOG % b"4 0 R", 2: PAGES, 3: PAGE % b"4 0 R"}, predictor=2)
        r.objstm(8, {4: field(b"Firma1", 5)}, extends=7)
    else:
        r.put(1, CATALOG % b"4 0 R")
        r.put(2, PAGES)
        r.put(3, PAGE % b"4 0 R")
        r.put(4, field(b"Firma1", 5))
    r.put(5, sig_dict(subfilter))
    return r.build(kind, 0, 1, xref_num=6, predictor_kinds=kinds)


def check(path, signatures):
    subprocess.run(["qpdf", "--check", path], check=True, stdout=subprocess.DEVNULL)
    out = subprocess.run(["pdfsig", path], capture_output=True, text=True).stdout
    valid = len(re.findall(r"Signature Validation: Signature is Valid", out))
    assert valid == signatures, f"{path}: {valid} valid signatures of {signatures}\n{out}"


def main():
    out_dir = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "3650", "-subj", "/C=IT/O=Orvo Test/CN=ROSSI MARIO"],
                       check=True, stderr=subprocess.DEVNULL)
        made = {}
        pdf, _ = first_revision("stream", False, kinds=(0, 1, 2, 3, 4))
        made["xrefstream-png-predictors.pdf"] = (sign(pdf, key, cert, work, False), 1)
        pdf, _ = first_revision("stream", True, b"ETSI.CAdES.detached")
        made["objstm-extends-tiff-predictor.pdf"] = (sign(pdf, key, cert, work, True), 1)
        pdf, _ = first_revision("hybrid", True)
        made["hybrid-xrefstm.pdf"] = (sign(pdf, key, cert, work, False), 1)
        # A second signature in an update whose section is a stream again.
        first, xref_at = first_revision("stream", True)
        first = sign(first, key, cert, work, False)
        r = Revision(first, prev=xref_at)
        r.objstm(11, {1: CATALOG % b"4 0 R 9 0 R", 3: PAGE % b"4 0 R 9 0 R", 9: field(b"Firma2", 10)}, extends=8)
        r.put(10, sig_dict(b"adbe.pkcs7.detached"))
        pdf, _ = r.build("stream", 8, 1, xref_num=12, predictor_kinds=(4, 2))
        made["two-signatures-xrefstreams.pdf"] = (sign(pdf, key, cert, work, False), 2)
        for name, (data, signatures) in made.items():
            path = os.path.join(out_dir, name)
            with open(path, "wb") as f:
                f.write(data)
            check(path, signatures)
            print(name, len(data))


if __name__ == "__main__":
    main()
