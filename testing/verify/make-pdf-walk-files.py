#!/usr/bin/env python3
"""Good large PDFs for the verifier's limits and speed, and forged ones for
its later-changes walk, signed with the test PKI by the corpus's own writer
and signer (make-pdf-corpus.py):

  make-pdf-walk-files.py pages OUT PKI N          N pages, each with /Contents, signed once
  make-pdf-walk-files.py annots OUT PKI N         one page with N text annotations, signed once
  make-pdf-walk-files.py signed OUT PKI OBJECTS SIGNATURES
      OBJECTS small objects (pages of ten: the page, its content stream and
      eight graphics states), certified at /P 2, then signed again in
      SIGNATURES - 1 later revisions, each adding a signature field.
  make-pdf-walk-files.py forged OUT PKI CASE
      a page tree of two levels (the font a resource the middle node
      gives its pages), certified at /P 2, then changed in a later revision
      that is signed: CASE nested-font (the font), nested-content (the
      second page's text), kids-twice (a root whose /Kids is written
      twice, the last naming the pages; the second page's text).
  make-pdf-walk-files.py locking OUT PKI CASE
      a page with three empty signature fields (Firma1 and Firma2 their own
      widgets, Firma3 with one in /Kids) and a text note: Firma1 signed,
      then a later revision signs Firma2 (Firma3 in the kids-* cases) and
      changes the flags CASE names (LOCKING_CASES), as Adobe Reader marks
      the field it signs locked.
  make-pdf-walk-files.py looks OUT PKI CASE
      a page with signature fields (Firma1 its own widget, Firma2 too, Firma3
      with two widgets in /Kids, each with an appearance stream) and a text
      note: a field signed, then a later revision signs another and changes
      what LOOKS_CASES names (a widget's /AP, an appearance stream), as a
      forger changes how an earlier signature looks, or a signer gives the
      widget of the field it signs its appearance.

  make-pdf-walk-files.py strangers OUT PKI SIGNATURES KIB [copied]
      one page, then SIGNATURES revisions each adding KIB KiB of seeded
      incompressible data (a stream nothing shows) and a signature over the
      whole file so far whose signature value has one bit flipped: the
      ranges add up to about SIGNATURES squared over two times KIB, and no
      signature authenticates (pdfsig calls each one invalid). copied: the
      later revisions carry the first one's signature, as a forger copies
      one (quick to make, whatever the count).

pdfsig says every signature is valid (it does not judge permissions), but
for the strangers' file."""
import importlib.util
import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("corpus", os.path.join(HERE, "make-pdf-corpus.py"))
corpus = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(corpus)
_spec = importlib.util.spec_from_file_location("pdfs", os.path.join(corpus.ROOT, "testing/pdf/make-pdfs.py"))
pdfs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pdfs)

_spec = importlib.util.spec_from_file_location("der", os.path.join(corpus.ROOT, "testing/cms/der.py"))
der = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(der)

FONT = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"


def catalog():
    return corpus.CATALOG % b""


def page(n, contents, extra=b""):
    return (b"<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
            b"/Resources << /Font << /F1 2 0 R >>%s >>%s >>" % (contents, extra, b""))


def text(line):
    return corpus.stream_obj(corpus.PAGE_TEXT % line)


def pages_doc(count):
    """count pages (objects 5, 7, 9 ...), each with a content stream of its own."""
    objs = {1: catalog(), 2: FONT}
    kids = []
    for i in range(count):
        n = 5 + 2 * i
        objs[n] = page(n, n + 1)
        objs[n + 1] = text(b"Pagina %d" % (i + 1))
        kids.append(b"%d 0 R" % n)
    objs[3] = b"<< /Type /Pages /Count %d /Kids [%s] >>" % (count, b" ".join(kids))
    objs[4] = b"<< /Producer (orvo tests) >>"
    return pdfs.pdf(objs)


def annots_doc(count):
    """One page with count text annotations, each with /Contents text."""
    objs = {1: catalog(), 2: FONT, 6: text(b"Pagina con note")}
    refs = []
    for i in range(count):
        n = 7 + i
        objs[n] = (b"<< /Type /Annot /Subtype /Text /Rect [%d 10 %d 30] /P 5 0 R /Contents (Nota %d) /F 4 >>" %
                   (10 + i % 500, 30 + i % 500, i + 1))
        refs.append(b"%d 0 R" % n)
    objs[5] = (b"<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] /Contents 6 0 R "
               b"/Resources << /Font << /F1 2 0 R >> >> /Annots [%s] >>" % b" ".join(refs))
    objs[3] = b"<< /Type /Pages /Count 1 /Kids [5 0 R] >>"
    objs[4] = b"<< /Producer (orvo tests) >>"
    return pdfs.pdf(objs)


def small_objects_doc(objects):
    """Pages of ten objects: the page, its content and eight graphics states."""
    objs = {1: catalog(), 2: FONT, 4: b"<< /Producer (orvo tests) >>"}
    kids = []
    count = max(1, objects // 10)
    for i in range(count):
        n = 5 + 10 * i
        states = b" ".join(b"/G%d %d 0 R" % (k, n + 2 + k) for k in range(8))
        objs[n] = page(n, n + 1, b" /ExtGState << %s >>" % states)
        objs[n + 1] = corpus.stream_obj(b"/G0 gs " + corpus.PAGE_TEXT % (b"Pagina %d" % (i + 1)))
        for k in range(8):
            objs[n + 2 + k] = b"<< /Type /ExtGState /CA %d.%d /ca 1 >>" % (k % 2, k)
        kids.append(b"%d 0 R" % n)
    objs[3] = b"<< /Type /Pages /Count %d /Kids [%s] >>" % (count, b" ".join(kids))
    return pdfs.pdf(objs)


FIELDS_PER_PAGE = 100


def form_numbers(count):
    """The first field's number; field j is first + 2j, its appearance the next."""
    return 5 + 2 * max(1, (count + FIELDS_PER_PAGE - 1) // FIELDS_PER_PAGE)


def text_field(n, on, j, value):
    x, y = 40 + (j % 4) * 140, 40 + (j % FIELDS_PER_PAGE) // 4 * 28
    return (b"<< /FT /Tx /T (campo%d) /V (%s) /DA (/Helv 10 Tf 0 g) /Type /Annot /Subtype /Widget /F 4 "
            b"/P %d 0 R /Rect [%d %d %d %d] /AP << /N %d 0 R >> >>" % (j, value, on, x, y, x + 120, y + 20, n + 1))


def field_appearance(value):
    body = b"/Tx BMC BT /Helv 10 Tf 0 g 2 6 Td (%s) Tj ET EMC" % value
    return (b"<< /Type /XObject /Subtype /Form /BBox [0 0 120 20] /Resources << /Font << /Helv 2 0 R >> >> "
            b"/Length %d >>\nstream\n" % len(body) + body + b"\nendstream")


def form_doc(count):
    """count text fields, a hundred widgets to a page, each with an appearance."""
    first = form_numbers(count)
    pages = (first - 5) // 2
    objs = {2: FONT, 4: b"<< /Producer (orvo tests) >>"}
    annots = [[] for _ in range(pages)]
    for j in range(count):
        n = first + 2 * j
        objs[n] = text_field(n, 5 + 2 * (j // FIELDS_PER_PAGE), j, b"")
        objs[n + 1] = field_appearance(b"")
        annots[j // FIELDS_PER_PAGE].append(b"%d 0 R" % n)
    for k in range(pages):
        n = 5 + 2 * k
        objs[n] = page(n, n + 1)[:-3] + b" /Annots [%s] >>" % b" ".join(annots[k])
        objs[n + 1] = text(b"Modulo, pagina %d" % (k + 1))
    objs[3] = b"<< /Type /Pages /Count %d /Kids [%s] >>" % (pages, b" ".join(b"%d 0 R" % (5 + 2 * k)
                                                                               for k in range(pages)))
    fields = [first + 2 * j for j in range(count)]
    objs[1] = corpus.CATALOG % b" ".join(b"%d 0 R" % f for f in fields)
    return pdfs.pdf(objs), fields


def filled(count, k):
    """The objects a later revision writes to fill field k % count."""
    j = k % count
    n = form_numbers(count) + 2 * j
    value = b"Valore %d" % (k + 1)
    return {n: text_field(n, 5 + 2 * (j // FIELDS_PER_PAGE), j, value), n + 1: field_appearance(value)}


def forged_doc(case):
    """The document of a forged case and what its later revision changes."""
    objs = {1: catalog(), 2: FONT}
    kids = b"/Kids [4 0 R]"
    if case == "kids-twice":
        objs[9] = (b"<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] /Contents 10 0 R "
                   b"/Resources << /Font << /F1 2 0 R >> >> >>")
        objs[10] = text(b"Pagina civetta")
        kids = b"/Kids [9 0 R] /Kids [4 0 R]"
    objs[3] = b"<< /Type /Pages /Count 2 %s >>" % kids
    objs[4] = (b"<< /Type /Pages /Parent 3 0 R /Count 2 /Kids [5 0 R 7 0 R] "
               b"/Resources << /Font << /F1 2 0 R >> >> >>")
    for n, line in ((5, b"Contratto: pagina 1"), (7, b"Importo dovuto: 100 EUR")):
        objs[n] = b"<< /Type /Page /Parent 4 0 R /MediaBox [0 0 612 792] /Contents %d 0 R >>" % (n + 1)
        objs[n + 1] = text(line)
    if case == "nested-font":
        later = {2: FONT.replace(b"Helvetica", b"Courier")}
    else:
        later = {8: text(b"Importo dovuto: 900 EUR")}
    return pdfs.pdf(objs), later


# Each case: the first revision's flags of Firma2 ("/F 4" unless given),
# whether the first signature certifies at /P 2, the field the later
# revision signs (7 Firma2, 8 Firma3), the entries that field (or its kid
# widget 9) gets beside /V, and other objects' entries written again.
LOCKING_CASES = {
    # What Adobe Reader writes, and what the rule lets it write too.
    "locked": {"field": b"/F 132"},
    "locked-contents": {"field": b"/F 516"},
    "locked-both": {"field": b"/F 644"},
    "locked-readonly": {"field": b"/F 132 /Ff 1"},
    "kids-locked": {"signs": 8, "field": b"/Ff 1", "widget": b"/F 132"},
    # Any other bit of the field it signs.
    "invisible": {"field": b"/F 133"},
    "hidden": {"field": b"/F 134"},
    "nozoom": {"field": b"/F 140"},
    "noview": {"field": b"/F 164"},
    "readonly-annot": {"field": b"/F 196"},
    "toggle-noview": {"field": b"/F 388"},
    "print-removed": {"field": b"/F 128"},
    "ff-required": {"field": b"/F 132 /Ff 3"},
    "kids-hidden": {"signs": 8, "widget": b"/F 134"},
    "kids-field-flags": {"signs": 8, "field": b"/F 132", "widget": b"/F 4"},
    # Locked removed; a flag written twice (a viewer that reads the first
    # hides the widget).
    "unlocked": {"before": b"/F 132", "field": b"/F 4"},
    "written-twice": {"field": b"/F 6 /F 132"},
    # Flags of what this revision does not sign: the signed field, another
    # empty field's widget, a note (an annotation, which a /P 2
    # certification does not let change).
    "signed-field": {"field": b"/F 132", "others": {6: b"/F 132"}},
    "signed-field-readonly": {"field": b"/F 132", "others": {6: b"/Ff 1"}},
    "other-field": {"field": b"/F 132", "others": {9: b"/F 132"}},
    "note": {"certify": True, "field": b"/F 132", "others": {10: b"/F 132"}},
}


def locking_doc(case):
    """The document of a locking case (objects by number) and its catalog."""
    c = LOCKING_CASES[case]
    rect = lambda x: b"/Rect [%d 100 %d 150]" % (x, x + 150)
    objs = {2: FONT, 3: b"<< /Type /Pages /Count 1 /Kids [5 0 R] >>", 4: b"<< /Producer (orvo tests) >>",
            11: text(b"Importo dovuto: 100 EUR")}
    objs[5] = (b"<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] /Contents 11 0 R "
               b"/Resources << /Font << /F1 2 0 R >> >> /Annots [6 0 R 7 0 R 9 0 R 10 0 R] >>")
    objs[6] = b"<< /FT /Sig /T (Firma1) /Type /Annot /Subtype /Widget /F 4 /P 5 0 R %s >>" % rect(40)
    objs[7] = (b"<< /FT /Sig /T (Firma2) /Type /Annot /Subtype /Widget %s /P 5 0 R %s >>" %
               (c.get("before", b"/F 4"), rect(220)))
    objs[8] = b"<< /FT /Sig /T (Firma3) /Kids [9 0 R] >>"
    objs[9] = b"<< /Type /Annot /Subtype /Widget /Parent 8 0 R /F 4 /P 5 0 R %s >>" % rect(400)
    objs[10] = b"<< /Type /Annot /Subtype /Text /Rect [40 300 60 320] /Contents (Nota) /F 4 /P 5 0 R >>"
    objs[1] = b"<< /Pages 3 0 R /Type /Catalog /AcroForm << /Fields [6 0 R 7 0 R 8 0 R] /SigFlags 3 >> >>"
    return objs


def with_entries(body, more):
    """A dictionary's text with the integer entries of more in place of its own."""
    for key in set(re.findall(rb"(/\w+) ", more)):
        body = re.sub(rb" %s \d+(?= )" % re.escape(key), b"", body)
    return body[:-2] + more + b" >>" if more else body


def fill_revision(d, signer, objs, field, value, extra=b"", catalog=None):
    """A revision that signs the empty field `field` (objs[field] with /V
    added), writing the objects `value` names again: a signature
    dictionary numbered d.size, with its gap filled."""
    num = d.size
    o = {n: d.add(n, body) for n, body in sorted(value.items())}
    if catalog:
        o[1] = d.add(1, catalog)
    o[field] = d.add(field, objs[field][:-2] + b"/V %d 0 R >>" % num)
    o[num] = d.add(num, d.sig_body(extra=extra, contents=b"0" * corpus.GAP))
    d.table(o)
    data = bytearray(d.finish())
    br = corpus.ranges_of(bytes(data), num)
    hexed = signer.contents(b"ETSI.CAdES.detached", corpus.ranges_bytes(data, br)).hex().upper().encode()
    data[br[1] + 1:br[1] + 1 + len(hexed)] = hexed
    d.buf = data


def locking(out, pki, case):
    c = LOCKING_CASES[case]
    objs = locking_doc(case)
    work = os.path.abspath(out) + ".work"
    signer = corpus.Signer(work, pki)
    try:
        d = corpus.Doc(pdfs.pdf(objs, info=4))
        certify = c.get("certify", False)
        catalog = None
        extra = b""
        if certify:
            extra = corpus.MDP_REFERENCE % 2
            catalog = objs[1][:-3] + b" /Perms << /DocMDP %d 0 R >> >>" % d.size
        fill_revision(d, signer, objs, 6, {}, extra=extra, catalog=catalog)
        objs[6] = objs[6][:-2] + b"/V %d 0 R >>" % (d.size - 1)
        signs = c.get("signs", 7)
        changed = {n: with_entries(objs[n], more) for n, more in c.get("others", {}).items()}
        if "widget" in c:
            changed[9] = with_entries(objs[9], c["widget"])
        objs[signs] = with_entries(objs[signs], c.get("field", b""))
        fill_revision(d, signer, objs, signs, changed)
        with open(out, "wb") as f:
            f.write(bytes(d.buf))
    finally:
        signer.close()
        shutil.rmtree(work, ignore_errors=True)


def appearance(word):
    """A widget's appearance stream showing word."""
    draw = b"BT /F1 12 Tf 4 20 Td (%s) Tj ET" % word
    return (b"<< /Type /XObject /Subtype /Form /BBox [0 0 150 50] /Resources << /Font << /F1 2 0 R >> >> "
            b"/Length %d >>\nstream\n" % len(draw) + draw + b"\nendstream")


# Each case: the field the first signature fills and the one the later
# revision fills (6 Firma1, 7 Firma2, 8 Firma3; 16 the Firma3 under a
# parent that gives it /FT /Sig in the inherited-* cases), objects of the
# first revision written otherwise, and what the later revision writes
# again beside the field it signs ("new" stands for the number of an
# appearance stream it adds, showing "Annullata").
KID = b"<< /Type /Annot /Subtype /Widget /Parent %d 0 R /F 4 /P 5 0 R /Rect [400 %d 550 %d] /AP << /N %s >> >>"
INHERITED = {8: b"<< /FT /Sig /T (Gruppo) /Kids [16 0 R] >>",
             16: b"<< /T (Firma3) /Parent 8 0 R /Kids [9 0 R 12 0 R] >>",
             9: KID % (16, 100, 150, b"13 0 R"), 12: KID % (16, 200, 250, b"14 0 R")}
LOOKS_CASES = {
    # How an earlier signature looks, changed: a kid widget's /AP, the
    # stream it names, one widget of the two, through a parent that gives
    # the field /FT /Sig, along a /Parent loop, along a /Parent that no
    # /Kids mirrors (the widget listed in /Fields itself) or along a /Parent
    # alone (a widget no field lists, that its page shows).
    "kid-ap": {"first": 8, "later": 7, "changed": {9: KID % (8, 100, 150, b"new")}},
    "kid-stream": {"first": 8, "later": 7, "changed": {13: appearance(b"Annullata")}},
    "second-widget": {"first": 8, "later": 7, "changed": {12: KID % (8, 200, 250, b"new")}},
    "inherited-ft": {"first": 16, "later": 7, "doc": INHERITED, "changed": {9: KID % (16, 100, 150, b"new")}},
    "parent-loop": {"first": 8, "later": 7,
                    "doc": {8: b"<< /FT /Sig /T (Firma3) /Parent 9 0 R /Kids [9 0 R 12 0 R] >>"},
                    "changed": {9: KID % (8, 100, 150, b"new")}},
    "parent-not-kids": {"first": 8, "later": 7,
                        "doc": {8: b"<< /FT /Sig /T (Firma3) /Kids [12 0 R] >>",
                                1: b"<< /Pages 3 0 R /Type /Catalog /AcroForm << /Fields [6 0 R 7 0 R 8 0 R 9 0 R] "
                                   b"/SigFlags 3 >> >>"},
                        "changed": {9: KID % (8, 100, 150, b"new")}},
    "parent-only": {"first": 8, "later": 7, "doc": {8: b"<< /FT /Sig /T (Firma3) /Kids [12 0 R] >>"},
                    "changed": {13: appearance(b"Annullata")}},
    # A signer giving the kid widget of the empty field it signs its
    # appearance, the field's /FT its own or inherited.
    "kid-signed-later": {"first": 6, "later": 8, "changed": {9: KID % (8, 100, 150, b"new")}},
    "inherited-signed-later": {"first": 6, "later": 16, "doc": INHERITED,
                               "changed": {9: KID % (16, 100, 150, b"new")}},
}


def looks_doc(case):
    """The document of a looks case (objects by number)."""
    rect = lambda x, y=100: b"/Rect [%d %d %d %d]" % (x, y, x + 150, y + 50)
    objs = {2: FONT, 3: b"<< /Type /Pages /Count 1 /Kids [5 0 R] >>", 4: b"<< /Producer (orvo tests) >>",
            11: text(b"Importo dovuto: 100 EUR"), 13: appearance(b"Firmato"), 14: appearance(b"Firmato")}
    objs[5] = (b"<< /Type /Page /Parent 3 0 R /MediaBox [0 0 612 792] /Contents 11 0 R "
               b"/Resources << /Font << /F1 2 0 R >> >> /Annots [6 0 R 7 0 R 9 0 R 12 0 R 10 0 R] >>")
    objs[6] = b"<< /FT /Sig /T (Firma1) /Type /Annot /Subtype /Widget /F 4 /P 5 0 R %s >>" % rect(40)
    objs[7] = b"<< /FT /Sig /T (Firma2) /Type /Annot /Subtype /Widget /F 4 /P 5 0 R %s >>" % rect(220)
    objs[8] = b"<< /FT /Sig /T (Firma3) /Kids [9 0 R 12 0 R] >>"
    objs[9] = KID % (8, 100, 150, b"13 0 R")
    objs[12] = KID % (8, 200, 250, b"14 0 R")
    objs[10] = b"<< /Type /Annot /Subtype /Text /Rect [40 300 60 320] /Contents (Nota) /F 4 /P 5 0 R >>"
    objs[1] = b"<< /Pages 3 0 R /Type /Catalog /AcroForm << /Fields [6 0 R 7 0 R 8 0 R] /SigFlags 3 >> >>"
    objs.update(LOOKS_CASES[case].get("doc", {}))
    return objs


def looks(out, pki, case):
    c = LOOKS_CASES[case]
    objs = looks_doc(case)
    work = os.path.abspath(out) + ".work"
    signer = corpus.Signer(work, pki)
    try:
        d = corpus.Doc(pdfs.pdf(objs, info=4))
        fill_revision(d, signer, objs, c["first"], {})
        objs[c["first"]] = objs[c["first"]][:-2] + b"/V %d 0 R >>" % (d.size - 1)
        # The later revision's signature dictionary is numbered d.size, an
        # appearance it adds the number after.
        new = d.size + 1
        changed = {n: body.replace(b"/N new", b"/N %d 0 R" % new) for n, body in c["changed"].items()}
        if any(b"/N %d 0 R" % new in body for body in changed.values()):
            changed[new] = appearance(b"Annullata")
        fill_revision(d, signer, objs, c["later"], changed)
        with open(out, "wb") as f:
            f.write(bytes(d.buf))
    finally:
        signer.close()
        shutil.rmtree(work, ignore_errors=True)


def sign(base, out, pki, signatures, certify, later=None, fields=(), fill=None):
    work = os.path.abspath(out) + ".work"
    signer = corpus.Signer(work, pki)
    try:
        d = corpus.Doc(base)
        fields = list(fields)
        perms = b""
        for k in range(signatures):
            num = d.size
            extra = b""
            if certify and k == 0:
                extra = corpus.MDP_REFERENCE % 2
                perms = b" /Perms << /DocMDP %d 0 R >>" % (num + 1)
            objects = later if later and k == 1 else None
            if fill and k > 0:
                objects = fill(k)
            _, fields = corpus.signed_revision(d, signer, num, extra=extra, fields=fields, catalog=perms,
                                               objects=objects)
        with open(out, "wb") as f:
            f.write(bytes(d.buf))
    finally:
        signer.close()
        shutil.rmtree(work, ignore_errors=True)


class StrangerSigner(corpus.Signer):
    """Signs as corpus.Signer does, then flips a bit of the signature value."""

    def cms(self, content, cades=False, attached=False, econtent_type=None):
        ci = der.parse(super().cms(content, cades, attached, econtent_type))
        der.flip(der.signature_of(der.signer_infos(ci).children[0]), 7)
        return ci.encode()


def stranger_revision(d, fields, junk, contents):
    """A revision adding junk and a signature whose /Contents is contents,
    its byte range patched in place (the file is not scanned again)."""
    num = d.size
    fields.append(num)
    start = d.off()
    o = {num + 2: d.add(num + 2, junk)}
    o[1] = d.add(1, corpus.CATALOG % b" ".join(b"%d 0 R" % f for f in fields))
    o[num] = d.add(num, corpus.SIGFIELD % (b"s%d" % num, num + 1, b"0 0 0 0"))
    o[num + 1] = d.add(num + 1, d.sig_body(contents=contents))
    d.table(o)
    m = re.compile(rb"\[0 @@@@@@@@@@ @@@@@@@@@@ @@@@@@@@@@\]").search(d.buf, start)
    lt = d.buf.index(b"/Contents <", m.end()) + len(b"/Contents ")
    gt = d.buf.index(b">", lt) + 1
    text = b"[0 %d %d %d" % (lt, gt, len(d.buf) - gt)
    d.buf[m.start():m.end()] = text + b" " * (m.end() - m.start() - len(text) - 1) + b"]"


def strangers(out, pki, signatures, kib, copied):
    import random
    work = os.path.abspath(out) + ".work"
    signer = StrangerSigner(work, pki)
    rng = random.Random(1100)
    try:
        d = corpus.Doc(pages_doc(1))
        fields = []
        contents = None
        for _ in range(signatures):
            num = d.size
            junk = corpus.stream_obj(rng.randbytes(kib * 1024))
            if contents is not None:
                stranger_revision(d, fields, junk, contents)
                continue
            br, fields = corpus.signed_revision(d, signer, num, fields=fields, objects={num + 2: junk})
            if copied:
                contents = bytes(d.buf[br[1] + 1:br[2] - 1])
        with open(out, "wb") as f:
            f.write(bytes(d.buf))
    finally:
        signer.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    kind, out, pki = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    if kind == "pages":
        sign(pages_doc(int(sys.argv[4])), out, pki, 1, False)
    elif kind == "annots":
        sign(annots_doc(int(sys.argv[4])), out, pki, 1, False)
    elif kind == "forged":
        base, later = forged_doc(sys.argv[4])
        sign(base, out, pki, 2, True, later)
    elif kind == "locking":
        locking(out, pki, sys.argv[4])
    elif kind == "looks":
        looks(out, pki, sys.argv[4])
    elif kind == "strangers":
        strangers(out, pki, int(sys.argv[4]), int(sys.argv[5]), sys.argv[6:7] == ["copied"])
    elif kind == "signed":
        sign(small_objects_doc(int(sys.argv[4])), out, pki, int(sys.argv[5]), True)
    elif kind in ("form", "approvals"):
        count, later = int(sys.argv[4]), int(sys.argv[5])
        base, fields = form_doc(count)
        if kind == "form":
            sign(base, out, pki, later + 1, True, fields=fields, fill=lambda k: filled(count, k))
        else:
            sign(base, out, pki, later, False, fields=fields)
    else:
        sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main()
