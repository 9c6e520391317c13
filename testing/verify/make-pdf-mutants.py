#!/usr/bin/env python3
"""Mutants of good signed PDFs for the verifier's PDF differential test:

  make-pdf-mutants.py OUT PKI SEED COUNT FILE...

writes OUT/mNNNN.pdf, COUNT of them drawn from the FILEs with the seed,
and OUT/mutants.txt, one line each:

  NAME SOURCE MUTATIONS RULE

MUTATIONS are the mutations applied, joined by "+"; RULE is what the
later-changes rule says of the mutant: "refuse-newest" (bytes no signature
covers follow the newest one), "refuse-earlier" (a change no DocMDP level
allows, followed by a new approval signature: every signature before it
refused) or "-" (the rule says nothing; pdfsig judges).

Byte mutations: flip (a byte anywhere), flip-signed (a byte a signature
covers), truncate, tail (bytes after the last "%%EOF"), byterange (a digit
of a /ByteRange), prev (a digit of a /Prev), contents (a hex digit of a
/Contents). Updates, appended as classic sections (objects read with
`qpdf --json`): update-unsigned (an object of the final document written
again, changed); then, followed by a new approval signature signed here
with ds0 of PKI: signed-content (the first page's content stream
replaced), signed-mediabox (its /MediaBox), signed-need-appearances (the
form's /NeedAppearances set true), signed-font (a font's /BaseFont);
signed-nothing (only the new signature: the rule says nothing).

Python 3 with python3-cryptography, and qpdf.
"""
import json
import os
import random
import re
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.serialization import pkcs7

BYTE_MUTATIONS = ("flip", "flip-signed", "truncate", "tail", "byterange", "prev", "contents")
UPDATES = ("update-unsigned", "signed-content", "signed-mediabox", "signed-need-appearances", "signed-font",
           "signed-nothing")
GAP = 16000


def pdf_value(v):
    """A value of qpdf's JSON (version 2) in PDF syntax."""
    if v is None:
        return b"null"
    if v is True:
        return b"true"
    if v is False:
        return b"false"
    if isinstance(v, (int, float)):
        return str(v).encode()
    if isinstance(v, list):
        return b"[" + b" ".join(pdf_value(x) for x in v) + b"]"
    if isinstance(v, dict):
        return b"<<" + b" ".join(k.encode() + b" " + pdf_value(x) for k, x in v.items()) + b">>"
    if re.fullmatch(r"\d+ \d+ R", v):
        return v.encode()
    if v.startswith("/"):
        return v.encode()
    if v.startswith("u:"):
        return b"<FEFF" + v[2:].encode("utf-16-be").hex().upper().encode() + b">"
    if v.startswith("b:"):
        return b"<" + v[2:].encode() + b">"
    return v.encode()


class Document:
    """The final document's objects, as qpdf reads them."""

    def __init__(self, path):
        out = subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", path], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout
        data = json.loads(out)["qpdf"]
        self.objects = {}
        for key, value in data[1].items():
            m = re.fullmatch(r"obj:(\d+) (\d+) R", key)
            if m:
                self.objects[int(m.group(1))] = value
            elif key == "trailer":
                self.trailer = value["value"]
        self.root = int(self.trailer["/Root"].split()[0])

    def dict_of(self, n):
        v = self.objects.get(n, {})
        if "stream" in v:
            return v["stream"]["dict"]
        return v.get("value")

    def resolve(self, v):
        if isinstance(v, str) and re.fullmatch(r"\d+ \d+ R", v):
            return self.dict_of(int(v.split()[0]))
        return v

    def first_page(self):
        node = int(self.dict_of(self.root)["/Pages"].split()[0])
        for _ in range(64):
            d = self.dict_of(node)
            if d.get("/Type") == "/Page" or "/Kids" not in d:
                return node
            kids = self.resolve(d["/Kids"])
            node = int(kids[0].split()[0])
        return node

    def size(self):
        return max(self.objects) + 1


_SIGNER = {}


def sign(data, pki):
    if pki not in _SIGNER:
        _SIGNER[pki] = (x509.load_pem_x509_certificate(open(os.path.join(pki, "ds0.pem"), "rb").read()),
                        serialization.load_pem_private_key(open(os.path.join(pki, "ds0.key"), "rb").read(), None))
    cert, key = _SIGNER[pki]
    options = [pkcs7.PKCS7Options.DetachedSignature, pkcs7.PKCS7Options.Binary, pkcs7.PKCS7Options.NoCapabilities]
    return pkcs7.PKCS7SignatureBuilder().set_data(data).add_signer(cert, key, hashes.SHA256()).sign(
        serialization.Encoding.DER, options)


def last_startxref(data):
    return int(re.findall(rb"startxref\s+(\d+)", data[-1024:])[-1])


def append_update(data, objects, root, size, signature=None):
    """data with a classic section writing objects {num: bytes}; with
    signature (field number, page number, page dict bytes) a new approval
    signature whose field the page's /Annots names."""
    buf = bytearray(data)
    if not buf.endswith(b"\n"):
        buf += b"\n"
    offsets = {}
    for n, body in sorted(objects.items()):
        offsets[n] = len(buf)
        buf += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    if signature:
        field, sig = signature
        offsets[field] = len(buf)
        buf += (b"%d 0 obj\n<< /FT /Sig /T (Mutante%d) /V %d 0 R /Type /Annot /Subtype /Widget /F 4 "
                b"/Rect [0 0 0 0] >>\nendobj\n" % (field, field, sig))
        offsets[sig] = len(buf)
        buf += (b"%d 0 obj\n<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
                b"/M (D:20261215120000Z) /ByteRange [0 ********** ********** **********] /Contents <" % sig +
                b"0" * GAP + b"> >>\nendobj\n")
    x = len(buf)
    out = b"xref\n0 1\n0000000000 65535 f \n"
    for n in sorted(offsets):
        out += b"%d 1\n%010d 00000 n \n" % (n, offsets[n])
    size = max([size] + [n + 1 for n in offsets])
    out += b"trailer\n<< /Size %d /Root %d 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n" % (
        size, root, last_startxref(data), x)
    buf += out
    if signature:
        at = buf.index(b"/ByteRange [0 **********")
        lt = buf.index(b"/Contents <", at) + len(b"/Contents ")
        gt = buf.index(b">", lt) + 1
        text = b"/ByteRange [0 %d %d %d]" % (lt, gt, len(buf) - gt)
        old = b"/ByteRange [0 ********** ********** **********]"
        buf[at:at + len(old)] = text + b" " * (len(old) - len(text))
        value = sign(bytes(buf[:lt]) + bytes(buf[gt:]), PKI).hex().upper().encode()
        assert len(value) <= GAP
        buf[lt + 1:lt + 1 + len(value)] = value
    return bytes(buf)


def byte_ranges(data):
    return [[int(x) for x in m.groups()]
            for m in re.finditer(rb"/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\]", data)]


def mutate_bytes(rnd, data, kind):
    b = bytearray(data)
    if kind == "flip":
        i = rnd.randrange(len(b))
        b[i] ^= rnd.randrange(1, 256)
    elif kind == "flip-signed":
        ranges = byte_ranges(data)
        if not ranges:
            return None
        r = rnd.choice(ranges)
        i = rnd.randrange(r[0], r[0] + r[1]) if rnd.random() < 0.5 or not r[3] else rnd.randrange(r[2], r[2] + r[3])
        b[i] ^= rnd.randrange(1, 256)
    elif kind == "truncate":
        del b[rnd.randrange(1, len(b)):]
    elif kind == "tail":
        b += rnd.choice([b"\n", b"\x00", b"% more\n", b"1 0 obj\n<< >>\nendobj\n", bytes(rnd.randbytes(8))])
    else:
        pattern = {"byterange": rb"/ByteRange\s*\[[^\]]*\]", "prev": rb"/Prev\s+\d+",
                   "contents": rb"/Contents\s*<[0-9A-Fa-f]+>"}[kind]
        found = list(re.finditer(pattern, data))
        if not found:
            return None
        m = rnd.choice(found)
        digits = [i for i in range(m.start(), m.end()) if chr(b[i]) in "0123456789ABCDEFabcdef" and
                  (kind == "contents" or chr(b[i]).isdigit())]
        if kind == "contents":
            digits = digits[:64]  # the envelope's start, not the padding
        if not digits:
            return None
        i = rnd.choice(digits)
        alphabet = "0123456789ABCDEF" if kind == "contents" else "0123456789"
        b[i] = ord(rnd.choice([c for c in alphabet if ord(c) != b[i]]))
    return bytes(b)


_DOCUMENTS = {}


def document(path):
    """The Document of a source file, read by qpdf once (mutations copy
    what they change)."""
    if path not in _DOCUMENTS:
        _DOCUMENTS[path] = Document(path)
    return _DOCUMENTS[path]


def mutate_update(rnd, data, path, kind):
    doc = document(path)
    size = doc.size()
    page = doc.first_page()
    pd = dict(doc.dict_of(page))
    objects = {}
    if kind == "update-unsigned":
        n = rnd.choice(sorted(k for k, v in doc.objects.items() if "value" in v))
        v = doc.objects[n]["value"]
        objects[n] = pdf_value(v) + b" " if not isinstance(v, dict) else pdf_value(dict(v, **{"/Mutated": True}))
        return append_update(data, objects, doc.root, size), "refuse-newest"
    field, sig = size, size + 1
    if kind == "signed-content":
        text = b"BT /F1 24 Tf 72 700 Td (Importo dovuto: 9999 EUR) Tj ET"
        objects[size + 2] = b"<< /Length %d >>\nstream\n" % len(text) + text + b"\nendstream"
        pd["/Contents"] = "%d 0 R" % (size + 2)
    elif kind == "signed-mediabox":
        pd["/MediaBox"] = [0, 0, 300, 300]
    elif kind == "signed-need-appearances":
        cat = dict(doc.dict_of(doc.root))
        form = cat.get("/AcroForm")
        if isinstance(form, str):
            n = int(form.split()[0])
            objects[n] = pdf_value(dict(doc.dict_of(n), **{"/NeedAppearances": True}))
        else:
            cat["/AcroForm"] = dict(form or {"/Fields": []}, **{"/NeedAppearances": True})
            objects[doc.root] = pdf_value(cat)
    elif kind == "signed-font":
        fonts = [n for n, v in doc.objects.items() if isinstance(v.get("value"), dict) and
                 v["value"].get("/Type") == "/Font" and "/BaseFont" in v["value"]]
        if not fonts:
            return None, None
        n = rnd.choice(fonts)
        objects[n] = pdf_value(dict(doc.objects[n]["value"], **{"/BaseFont": "/Courier-Bold"}))
    annots = doc.resolve(pd.get("/Annots", []))
    pd["/Annots"] = list(annots or []) + ["%d 0 R" % field]
    objects[page] = pdf_value(pd)
    rule = "-" if kind == "signed-nothing" else "refuse-earlier"
    return append_update(data, objects, doc.root, size, (field, sig)), rule


def main():
    global PKI
    out, PKI = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    seed, count, files = sys.argv[3], int(sys.argv[4]), sys.argv[5:]
    os.makedirs(out, exist_ok=True)
    rnd = random.Random("orvo-pdf-mutants:" + seed)
    lines = []
    made = 0
    tries = 0
    while made < count and tries < 20 * count:
        tries += 1
        path = rnd.choice(files)
        data = open(path, "rb").read()
        # Updates alone, or after one byte mutation; byte mutations alone
        # or two together.
        if rnd.random() < 0.45:
            kind = rnd.choice(UPDATES)
            mutated, rule = mutate_update(rnd, data, path, kind)
            names = [kind]
        else:
            names = [rnd.choice(BYTE_MUTATIONS) for _ in range(rnd.choice((1, 1, 2)))]
            mutated, rule = data, "-"
            for kind in names:
                mutated = mutate_bytes(rnd, mutated, kind) if mutated else None
        if not mutated or mutated == data:
            continue
        name = "m%04d.pdf" % made
        with open(os.path.join(out, name), "wb") as f:
            f.write(mutated)
        lines.append("%s %s %s %s" % (name, os.path.basename(path), "+".join(names), rule))
        made += 1
    with open(os.path.join(out, "mutants.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
