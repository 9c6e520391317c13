#!/usr/bin/env python3
"""The object-stream table of the later-changes analysis: form-indirect.pdf
of make-pdfs.sh through `qpdf --object-streams=generate` (every object but
the page contents in one object stream), then a first approval signature
whose revision writes again, in an object stream of its own, the objects a
PLACEMENT names, and one to three later approval signatures whose
revisions treat that stream as a TREATMENT says, with cross-reference
sections of a KIND:

  make-pdf-objstm-table.py OUT PKI FORM_INDIRECT_PDF

  PLACEMENT  none (every object left in qpdf's stream, the form, the page
             and /Info written again as plain objects), font, info, form,
             page, three (font, /Info and the form), all (those and the
             first signature's field)
  TREATMENT  plain     the form, the page and /Info written again as plain
                       objects, nothing else listed
             stream    those written again in an object stream of the
                       revision's own
             relisted  plain, and every other object listed again where
                       it is (as a compressed entry of its object stream, or
                       at its offset, object streams too)
             relisted-plain  plain, and every other object at an offset
                       listed again there (object streams too), the
                       compressed entries left to the older sections
             freed     the first later revision writes every object of the
                       first signature's stream (qpdf's with "none") again as
                       a plain object (the same values) and frees that
                       stream
  KIND       stream    cross-reference streams throughout
             table     the later revisions with classic tables
             hybrid    classic tables with a cross-reference stream
                       (/XRefStm) for the compressed entries
(a classic table names no compressed entry: "stream" and "relisted" have
no "table" row). OUT/table-PLACEMENT-TREATMENT-KIND-L.pdf is the document
after L later signatures (the revisions after it cut off). Every signature
of these files is valid, as pdfsig says.

Forged rows, OUT/forged-CASE-KIND.pdf: a first signature (placement
"three") and two later approval signatures:
  moved         the last section lists the font again at the place of the
                form in the first signature's stream: the two signatures
                before it refused
  changed       the first later revision writes the font (Courier) in an
                object stream of its own: the first signature refused
  stream-freed  it frees the first signature's stream, the font still in
                it and named nowhere else: refused
  stream-again  it writes an object stream under the number of the first
                signature's, holding a Courier font where the font was:
                refused
  need-appearances, need-appearances-p2 (the first a certification at /P 2)
                it sets the form's /NeedAppearances true: refused
  need-kept     /NeedAppearances true from the first signature on, kept
                as it was: every signature valid
(KIND as above; "moved" has no "table" row). pdfsig calls every signature
of these valid: it does not judge later changes.

OUT/table.txt lists each file: NAME SIGNATURES then the verdict of each
signature, newest first ("ok" or "refused": "Firma calcolata solo su una
parte del documento").
"""
import importlib.util
import os
import re
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("corpus", os.path.join(HERE, "make-pdf-corpus.py"))
corpus = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(corpus)

PLACEMENTS = {
    "none": (),
    "font": ("font",),
    "info": ("info",),
    "form": ("form",),
    "page": ("page",),
    "three": ("font", "info", "form"),
    "all": ("font", "info", "form", "page", "field"),
}
TREATMENTS = ("plain", "stream", "relisted", "relisted-plain", "freed")
KINDS = ("stream", "table", "hybrid")
FORGED = ("moved", "changed", "stream-freed", "stream-again", "need-appearances", "need-appearances-p2",
          "need-kept")

# Object numbers of qpdf's form-indirect.pdf: the page with the form field,
# the font, /Info, the form.
PAGE, FONT, INFO, FORM = 5, 8, 9, 10
FONT_BODY = b"<< /BaseFont /Helvetica /Encoding /WinAnsiEncoding /Subtype /Type1 /Type /Font >>"
COURIER = FONT_BODY.replace(b"Helvetica", b"Courier")


def bodies(k, fields, need=b"false"):
    """The objects revision k writes (k = 0 the first signature's)."""
    listed = b" ".join(b"%d 0 R" % f for f in fields)
    return {
        "info": (INFO, b"<< /CreationDate (D:20240101000000Z) /ModDate (D:2026121310150%dZ) "
                       b"/Producer (Orvo test generator) /Title (Prova) >>" % k),
        "form": (FORM, b"<< /DA (/Helv 0 Tf 0 g ) /DR << /Font << /Helv 8 0 R >> /XObject << >> >> /Fields [ " +
                       listed + b" ] /NeedAppearances " + need + b" /SigFlags 3 >>"),
        "page": (PAGE, b"<< /Annots [ " + listed + b" ] /Contents 12 0 R /Parent 4 0 R "
                       b"/Resources << /Font << /F1 8 0 R >> >> /Type /Page >>"),
    }


def field_body(k, field, sig):
    return (b"<< /FT /Sig /T (S%d) /V %d 0 R /Type /Annot /Subtype /Widget /F 4 /P 5 0 R /Rect [0 0 0 0] >>" %
            (k + 1, sig))


class Chain:
    """One document signed again and again; `where` tells, for each object
    number kept in an object stream, (stream, index)."""

    def __init__(self, base, signer, kind):
        self.d = corpus.Doc(base)
        self.signer = signer
        self.kind = kind
        # qpdf's object stream: every object but the page contents.
        self.where, self.bodies = {}, {}
        m = re.search(rb"(\d+) 0 obj\s*<<([^>]*/Type /ObjStm[^>]*)>>\s*stream\r?\n", base)
        self.base_stream = int(m.group(1))
        length = int(re.search(rb"/Length (\d+)", m.group(2)).group(1))
        first = int(re.search(rb"/First (\d+)", m.group(2)).group(1))
        data = zlib.decompress(base[m.end():m.end() + length])
        head = [int(x) for x in data[:first].split()]
        pairs = list(zip(head[0::2], head[1::2]))
        # Plain objects where they are, but cross-reference streams.
        self.at = {}
        for o in re.finditer(rb"(?m)^(\d+) 0 obj\s*(<<[^\n]*)?", base):
            if b"/Type /XRef" not in (o.group(2) or b""):
                self.at[int(o.group(1))] = o.start()
        for i, (n, at) in enumerate(pairs):
            end = pairs[i + 1][1] if i + 1 < len(pairs) else len(data) - first
            self.where[n] = (self.base_stream, i)
            self.bodies[n] = data[first + at:first + end].strip()
        self.nxt = 20
        self.fields = [11]
        self.cuts = []  # the file after each signature
        self.sig_extra = b""

    def revision(self, k, plain, packed, free=(), relist=False, compressed=(), xkind=None, relist_plain=False):
        """plain: {num: body} written as objects; packed: [(num, body)] in a
        new object stream; free: numbers freed; relist: every object of an
        object stream listed again; compressed: [(num, stream, index)] listed
        as they say. The revision's signature field and dictionary are
        added (the field packed with the rest when packed holds "field")."""
        d = self.d
        xkind = xkind or self.kind
        if xkind == "table" and (packed or (relist and not relist_plain) or compressed):
            xkind = "hybrid"  # a classic table names no compressed entry
        rows, stream_rows = [], []
        for n, body in sorted(plain.items()):
            rows.append((n, 1, d.add(n, body), 0))
            self.at[n] = rows[-1][2]
        sig = self.sig
        rows.append((sig, 1, d.add(sig, d.sig_body(extra=self.sig_extra, contents=b"0" * corpus.GAP)), 0))
        self.at[sig] = rows[-1][2]
        if packed:
            stm = self.nxt
            self.nxt += 1
            at = d.add(stm, corpus.objstm(packed, stm))
            rows.append((stm, 1, at, 0))
            self.at[stm] = at
            for i, (n, body) in enumerate(packed):
                stream_rows.append((n, 2, stm, i))
                self.where[n] = (stm, i)
                self.bodies[n] = body
            self.last_stream = stm
        for n in plain:
            self.where.pop(n, None)
        for n in free:
            self.where.pop(n, None)
            self.at.pop(n, None)
            rows.append((n, 0, 0, 65535))
        if relist:
            # Every object listed again where it is, object streams too.
            have = {r[0] for r in rows + stream_rows}
            if not relist_plain:
                stream_rows += [(n, 2, s, i) for n, (s, i) in sorted(self.where.items()) if n not in have]
            rows += [(n, 1, at, 0) for n, at in sorted(self.at.items()) if n not in have]
        for n, s, i in compressed:
            stream_rows = [r for r in stream_rows if r[0] != n] + [(n, 2, s, i)]
        self.finish(k, rows, stream_rows, xkind)

    def finish(self, k, rows, stream_rows, xkind):
        d = self.d
        extra = b" /Info %d 0 R" % INFO
        if xkind == "stream":
            xref = self.nxt
            self.nxt += 1
            d.size = max(d.size, self.nxt)
            d.xref_stream(sorted(rows + stream_rows), xref, extra=extra)
        else:
            assert xkind == "hybrid" or not stream_rows, "a classic table names no compressed entry"
            offsets = {}
            for n, t, f2, f3 in rows:
                offsets[n] = (f2, 0) if t == 1 else None
            freed = [n for n, t, _, _ in rows if t == 0]
            stm_at = None
            if xkind == "hybrid":
                xref = self.nxt
                self.nxt += 1
                d.size = max(d.size, self.nxt)
                stm_at = d.xref_stream(sorted(stream_rows + [(n, 0, 0, 65535) for n in freed]), xref,
                                       extra=extra, standalone=True)
            self.table(offsets, extra + (b" /XRefStm %d" % stm_at if stm_at is not None else b""))
        # qpdf's catalog is object 2.
        d.buf[d.sections[-2][1]:] = d.buf[d.sections[-2][1]:].replace(b"/Root 1 0 R /Prev", b"/Root 2 0 R /Prev")
        data = bytearray(d.finish())
        br = corpus.ranges_of(bytes(data), self.sig)
        value = self.signer.contents(b"ETSI.CAdES.detached", corpus.ranges_bytes(data, br)).hex().upper().encode()
        data[br[1] + 1:br[1] + 1 + len(value)] = value
        d.buf = data
        self.cuts.append(bytes(data))

    def table(self, offsets, extra):
        """A classic section: in-use entries (offset, generation), free ones None."""
        d = self.d
        x = d.off()
        out = b"xref\n0 1\n0000000000 65535 f \n"
        for n in sorted(offsets):
            if offsets[n] is None:
                out += b"%d 1\n0000000000 00001 f \n" % n
            else:
                out += b"%d 1\n%010d %05d n \n" % (n, offsets[n][0], offsets[n][1])
        d.size = max([d.size, self.nxt] + [n + 1 for n in offsets])
        out += b"trailer\n<< /Size %d /Root 1 0 R /Prev %d%s >>\n" % (d.size, d.sections[-1][0], extra)
        out += b"startxref\n%d\n%%%%EOF\n" % x
        d.buf += out
        d.sections.append([x, d.off()])

    def new_signature(self):
        self.field, self.sig = self.nxt, self.nxt + 1
        self.nxt += 2
        self.fields.append(self.field)


def first_revision(c, placement):
    """The first signature: the objects of placement in an object stream."""
    c.new_signature()
    objects = bodies(0, c.fields)
    objects["font"] = (FONT, FONT_BODY)
    objects["field"] = (c.field, field_body(0, c.field, c.sig))
    kept = PLACEMENTS[placement]
    packed = sorted(objects[key] for key in objects if key in kept)
    plain = dict(objects[key] for key in objects if key not in kept and key != "font")
    c.revision(0, plain, packed, xkind="hybrid" if c.kind == "hybrid" else "stream")


def later_revision(c, k, treatment):
    c.new_signature()
    objects = bodies(k, c.fields)
    objects["field"] = (c.field, field_body(k, c.field, c.sig))
    if treatment == "stream":
        c.revision(k, {}, sorted(objects.values()))
    elif treatment == "freed" and k == 1:
        first = c.first_stream
        plain = dict(objects.values())
        for n, (s, _) in list(c.where.items()):
            if s == first and n not in plain:
                plain[n] = c.bodies[n]
        c.revision(k, plain, [], free=(first,))
    else:
        c.revision(k, dict(objects.values()), [], relist=treatment.startswith("relisted"),
                   relist_plain=treatment == "relisted-plain")


def chain(base, signer, placement, treatment, kind, later):
    c = Chain(base, signer, kind)
    c.last_stream = c.base_stream
    first_revision(c, placement)
    c.first_stream = c.last_stream
    for k in range(1, later + 1):
        later_revision(c, k, treatment)
    return c


def forged(base, signer, case, kind):
    """A forged row: the first signature (placement "three") and two later
    ones; returns the file and the verdicts, newest first."""
    c = Chain(base, signer, kind)
    certify = case.endswith("-p2")
    need = case.startswith("need")
    c.new_signature()
    objects = bodies(0, c.fields, need=b"true" if case == "need-kept" else b"false")
    objects["font"] = (FONT, FONT_BODY)
    plain = {objects["page"][0]: objects["page"][1], c.field: field_body(0, c.field, c.sig)}
    if certify:
        c.sig_extra = corpus.MDP_REFERENCE % 2
        plain[2] = b"<< /AcroForm 10 0 R /Pages 3 0 R /Type /Catalog /Perms << /DocMDP %d 0 R >> >>" % c.sig
    c.revision(0, plain, sorted(objects[key] for key in ("font", "info", "form")),
               xkind="hybrid" if kind == "hybrid" else "stream")
    c.sig_extra = b""
    first = c.last_stream
    for k in (1, 2):
        c.new_signature()
        set_true = need  # from the first later revision on (need-kept: from the first signature on)
        objects = bodies(k, c.fields, need=b"true" if set_true else b"false")
        plain = dict(objects.values())
        plain[c.field] = field_body(k, c.field, c.sig)
        relist = kind != "table"
        if k == 1 and case == "changed":
            c.revision(k, plain, [(FONT, COURIER)])
        elif k == 1 and case == "stream-freed":
            c.revision(k, plain, [], free=(first,))
        elif k == 1 and case == "stream-again":
            # An object stream under the first one's number, the Courier
            # font where the font was; the font not listed again.
            plain[first] = corpus.objstm([(FONT, COURIER)], first)
            c.revision(k, plain, [])
        elif k == 2 and case == "moved":
            c.revision(k, plain, [], relist=True, compressed=[(FONT, first, 2)])
        else:
            c.revision(k, plain, [], relist=relist and case == "moved")
    if case == "moved":
        verdicts = ["ok", "refused", "refused"]
    elif case == "need-kept":
        verdicts = ["ok", "ok", "ok"]
    else:
        verdicts = ["ok", "ok", "refused"]
    return c.cuts[-1], verdicts


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    out, pki, form = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(out, exist_ok=True)
    work = os.path.join(out, "work")
    os.makedirs(work, exist_ok=True)
    src = os.path.join(work, "base.pdf")
    corpus.run(["qpdf", "--object-streams=generate", form, src])
    base = open(src, "rb").read()
    signer = corpus.Signer(work, pki)
    lines = []
    try:
        for placement in PLACEMENTS:
            for treatment in TREATMENTS:
                for kind in KINDS:
                    if kind == "table" and treatment in ("stream", "relisted"):
                        continue
                    c = chain(base, signer, placement, treatment, kind, 3)
                    for later in (1, 2, 3):
                        name = "table-%s-%s-%s-%d.pdf" % (placement, treatment, kind, later)
                        write(os.path.join(out, name), c.cuts[later])
                        lines.append("%s %d %s" % (name, later + 1, " ".join(["ok"] * (later + 1))))
        for case in FORGED:
            for kind in KINDS:
                if case == "moved" and kind == "table":
                    continue
                data, verdicts = forged(base, signer, case, kind)
                name = "forged-%s-%s.pdf" % (case, kind)
                write(os.path.join(out, name), data)
                lines.append("%s 3 %s" % (name, " ".join(verdicts)))
    finally:
        signer.close()
    with open(os.path.join(out, "table.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
