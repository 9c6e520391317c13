#!/usr/bin/env python3
"""Writes the test PDFs of the signature layer into OUTDIR.

    make-pdfs.py OUTDIR

Hand-written (classic cross-reference table, three text pages under a
two-level /Pages tree, /MediaBox on the root only):
  base.pdf            no /AcroForm, page 1 without /Annots
  form-inline.pdf     /AcroForm inline in the catalog, /NeedAppearances
  form-indirect.pdf   /AcroForm object with /DR (with /XObject), /Annots inline
  form-nodr.pdf       /AcroForm object without /DR, /Fields an indirect array,
                      /Annots an indirect array, /Metadata stream
  rot-inherited.pdf   /Rotate 90 on the intermediate /Pages node
  rot-minus90.pdf     /Rotate -90 on page 1
  locked.pdf          a signature field with /Lock
  kids-cycle.pdf      a /Kids entry that points back at its parent
  parens.pdf          /Info texts with ( ) and backslashes
  decoy.pdf           the /Contents placeholder text inside a page's content

Pages whose visible area does not start at (0, 0), or is small:
  origin-rot0/90/180/270.pdf  page 1 with /MediaBox [100 200 695 1042] and
                      that /Rotate
  cropbox.pdf         page 1 with a /CropBox [50 100 350 500] (300 x 400)
  small.pdf           one page of 300 x 100 points
  low-field.pdf       one page of 612 x 144 points, a text field along its
                      bottom [0 0 612 40]
  covered.pdf         page 1 (595 x 842) tiled by 140 link annotations: no
                      free place for a box
  receipt.pdf         one page of 300 x 144 points, a text field over most of
                      it [20 20 280 124]
  square.pdf          one page of 200 x 200 points: no room for the margins
  tiny.pdf            one page of 100 x 30 points: smaller than the box

Signed in their only revision (a structure the verifier judges: the
/Contents is a fixed filler, not a signature that verifies), each a form
with /DA but no /DR unless told:
  cert-p1.pdf, cert-p2.pdf, cert-p3.pdf   a certification (DocMDP /P 1, 2, 3)
  cert-p2-empty-field.pdf  /P 2 with an empty signature field beside it
  approval-da12.pdf   an approval signature, the form's /DA 12 points blue
  approval-dr.pdf     an approval signature, a form with /DA and /DR
  usage-rights.pdf    an approval signature and a /Perms /UR3 signature
  fieldmdp-comment.pdf  an approval signature whose FieldMDP lock names the
                      text field "Comment" only
  need-appearances.pdf  an approval signature, the form with
                      /NeedAppearances true
"""
import os
import sys
import zlib


def pdf(objects, root=1, info=None, extra_trailer=""):
    """objects: {num: bytes body (without 'obj'/'endobj')}"""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for num in sorted(objects):
        offsets[num] = len(out)
        out += b"%d 0 obj\n" % num + objects[num] + b"\nendobj\n"
    size = max(objects) + 1
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for num in range(1, size):
        if num in offsets:
            out += b"%010d 00000 n \n" % offsets[num]
        else:
            out += b"0000000000 00001 f \n"
    out += b"trailer\n<< /Size %d /Root %d 0 R" % (size, root)
    if info:
        out += b" /Info %d 0 R" % info
    out += extra_trailer.encode() + b" /ID [<0123456789ABCDEF0123456789ABCDEF> <0123456789ABCDEF0123456789ABCDEF>] >>\n"
    out += b"startxref\n%d\n%%%%EOF\n" % xref
    return bytes(out)


def stream(dict_text, data):
    return b"<< " + dict_text.encode() + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def content(n):
    text = ("BT /F1 28 Tf 72 700 Td (Pagina %d) Tj ET\n"
            "BT /F1 12 Tf 72 660 Td (Documento di prova per la firma PAdES) Tj ET\n" % n)
    return stream("", text.encode())


def base_objects():
    # 1 catalog, 2 pages root, 3 pages node, 4-6 pages, 7-9 contents, 10 font, 11 info
    o = {
        1: b"<< /Type /Catalog /Pages 2 0 R >>",
        2: b"<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 3 /MediaBox [0 0 595 842] >>",
        3: b"<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 2 >>",
        4: b"<< /Type /Page /Parent 3 0 R /Contents 7 0 R /Resources << /Font << /F1 10 0 R >> >> >>",
        5: b"<< /Type /Page /Parent 3 0 R /Contents 8 0 R /Resources << /Font << /F1 10 0 R >> >> >>",
        6: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 9 0 R /Resources << /Font << /F1 10 0 R >> >> >>",
        7: content(1),
        8: content(2),
        9: content(3),
        10: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        11: b"<< /Producer (Orvo test generator) /Title (Prova) /CreationDate (D:20240101000000Z) >>",
    }
    return o


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    def write(name, objects, **kw):
        with open(os.path.join(out, name), "wb") as f:
            f.write(pdf(objects, info=11, **kw))

    write("base.pdf", base_objects())

    o = base_objects()
    o[1] = (b"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [12 0 R] /NeedAppearances true"
            b" /DA (/Helv 0 Tf 0 g ) >> >>")
    o[12] = b"<< /FT /Tx /T (nome) /V (Mario) /Rect [72 500 272 520] /Type /Annot /Subtype /Widget /P 4 0 R >>"
    o[4] = o[4].replace(b" >> >>", b" >> >> /Annots [12 0 R]", 1) if False else \
        b"<< /Type /Page /Parent 3 0 R /Contents 7 0 R /Resources << /Font << /F1 10 0 R >> >> /Annots [12 0 R] >>"
    write("form-inline.pdf", o)

    o = base_objects()
    o[1] = b"<< /Type /Catalog /Pages 2 0 R /AcroForm 12 0 R >>"
    o[12] = (b"<< /Fields [13 0 R] /DA (/Helv 0 Tf 0 g ) /DR << /Font << /Helv 10 0 R >>"
             b" /XObject << >> >> /NeedAppearances false >>")
    o[13] = b"<< /FT /Tx /T (nome) /V (Mario) /Rect [72 500 272 520] /Type /Annot /Subtype /Widget /P 4 0 R >>"
    o[4] = b"<< /Type /Page /Parent 3 0 R /Contents 7 0 R /Resources << /Font << /F1 10 0 R >> >> /Annots [13 0 R] >>"
    write("form-indirect.pdf", o)

    o = base_objects()
    o[1] = b"<< /Type /Catalog /Pages 2 0 R /AcroForm 12 0 R /Metadata 15 0 R >>"
    o[12] = b"<< /Fields 13 0 R >>"
    o[13] = b"[14 0 R]"
    o[14] = b"<< /FT /Tx /T (nome) /V (Mario) /Rect [72 500 272 520] /Type /Annot /Subtype /Widget /P 4 0 R >>"
    o[16] = b"[14 0 R]"
    o[4] = b"<< /Type /Page /Parent 3 0 R /Contents 7 0 R /Resources << /Font << /F1 10 0 R >> >> /Annots 16 0 R >>"
    o[15] = stream("/Type /Metadata /Subtype /XML", b"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/><?xpacket end='w'?>")
    write("form-nodr.pdf", o)

    o = base_objects()
    o[3] = b"<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 2 /Rotate 90 >>"
    write("rot-inherited.pdf", o)

    o = base_objects()
    o[4] = b"<< /Type /Page /Parent 3 0 R /Rotate -90 /Contents 7 0 R /Resources << /Font << /F1 10 0 R >> >> >>"
    write("rot-minus90.pdf", o)

    o = base_objects()
    o[1] = b"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [12 0 R] /SigFlags 3 >> >>"
    o[12] = (b"<< /FT /Sig /T (firma) /Lock << /Type /SigFieldLock /Action /All >>"
             b" /Rect [0 0 0 0] /Type /Annot /Subtype /Widget /P 4 0 R >>")
    o[4] = b"<< /Type /Page /Parent 3 0 R /Contents 7 0 R /Resources << /Font << /F1 10 0 R >> >> /Annots [12 0 R] >>"
    write("locked.pdf", o)

    o = base_objects()
    o[3] = b"<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 3 0 R 5 0 R] /Count 2 >>"
    write("kids-cycle.pdf", o)

    o = base_objects()
    o[11] = b"<< /Producer (a \\(b\\) c\\\\) /Title (x\\)y) >>"
    write("parens.pdf", o)

    o = base_objects()
    mark = b"FFAB1A1E4512133551D0E04160414999" + b"0" * 20
    o[9] = stream("", b"% <" + mark + b">\nBT /F1 28 Tf 72 700 Td (" + mark[:20] + b") Tj ET\n")
    write("decoy.pdf", o)

    shaped_pages(write)
    signed_forms(out)


# ---- pages of other shapes ----------------------------------------------

def one_page(mediabox, rotate=0, extra=b"", annots=b"", more=None):
    o = base_objects()
    rot = b" /Rotate %d" % rotate if rotate else b""
    o[4] = (b"<< /Type /Page /Parent 3 0 R /MediaBox [%s]%s%s /Contents 7 0 R"
            b" /Resources << /Font << /F1 10 0 R >> >>%s >>" % (mediabox, rot, extra, annots))
    o.update(more or {})
    return o


def shaped_pages(write):
    for r in (0, 90, 180, 270):
        write("origin-rot%d.pdf" % r, one_page(b"100 200 695 1042", r))
    write("cropbox.pdf", one_page(b"0 0 595 842", extra=b" /CropBox [50 100 350 500]"))
    o = base_objects()
    o[2] = b"<< /Type /Pages /Kids [4 0 R] /Count 1 /MediaBox [0 0 300 100] >>"
    o[4] = (b"<< /Type /Page /Parent 2 0 R /Contents 7 0 R /Resources << /Font << /F1 10 0 R >> >> >>")
    o[7] = stream("", b"BT /F1 12 Tf 10 50 Td (Pagina piccola) Tj ET\n")
    del o[3], o[5], o[6], o[8], o[9]
    write("small.pdf", o)
    o = base_objects()
    o[1] = b"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [12 0 R] /DA (/Helv 0 Tf 0 g ) >> >>"
    o[2] = b"<< /Type /Pages /Kids [4 0 R] /Count 1 /MediaBox [0 0 612 144] >>"
    o[4] = (b"<< /Type /Page /Parent 2 0 R /Contents 7 0 R /Resources << /Font << /F1 10 0 R >> >>"
            b" /Annots [12 0 R] >>")
    o[7] = stream("", b"BT /F1 12 Tf 10 100 Td (Ricevuta) Tj ET\n")
    o[12] = b"<< /FT /Tx /T (note) /Rect [0 0 612 40] /Type /Annot /Subtype /Widget /P 4 0 R >>"
    del o[3], o[5], o[6], o[8], o[9]
    write("low-field.pdf", o)
    # 140 links tile page 1: 10 across, 14 down.
    tiles = {}
    for i in range(140):
        x, y = (i % 10) * 59.5, (i // 10) * 60.15
        tiles[20 + i] = (b"<< /Type /Annot /Subtype /Link /Rect [%.2f %.2f %.2f %.2f] /Border [0 0 0]"
                         b" /A << /S /URI /URI (https://example.org/%d) >> >>" % (x, y, x + 59.5, y + 60.15, i))
    write("covered.pdf", one_page(b"0 0 595 842", annots=b" /Annots [" +
                                  b" ".join(b"%d 0 R" % n for n in sorted(tiles)) + b"]", more=tiles))

    def single(name, box, annots=b"", more=None, form=None):
        o = base_objects()
        if form:
            o[1] = b"<< /Type /Catalog /Pages 2 0 R /AcroForm << " + form + b" >> >>"
        o[2] = b"<< /Type /Pages /Kids [4 0 R] /Count 1 /MediaBox [%s] >>" % box
        o[4] = (b"<< /Type /Page /Parent 2 0 R /Contents 7 0 R /Resources << /Font << /F1 10 0 R >> >>"
                + annots + b" >>")
        o[7] = stream("", b"BT /F1 10 Tf 4 4 Td (Pagina) Tj ET\n")
        del o[3], o[5], o[6], o[8], o[9]
        o.update(more or {})
        write(name, o)
    single("receipt.pdf", b"0 0 300 144", annots=b" /Annots [12 0 R]",
           more={12: b"<< /FT /Tx /T (importo) /V (12,50) /Rect [20 20 280 124] /Type /Annot"
                     b" /Subtype /Widget /F 4 /P 4 0 R >>"},
           form=b"/Fields [12 0 R] /DA (/Helv 0 Tf 0 g )")
    single("square.pdf", b"0 0 200 200")
    single("tiny.pdf", b"0 0 100 30")


# ---- signed in their only revision ---------------------------------------

CONTENTS_DIGITS = 4096
RANGE_MARK = b"[0 0000000000 0000000000 0000000000]"


def sig_dict(extra=b""):
    # A filler where a CMS signature would be: the verifier's structure is
    # what these files are for.
    filler = (b"3082" + b"0A" * 64).ljust(CONTENTS_DIGITS, b"0")
    return (b"<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached"
            b" /M (D:20261201100000+01'00') " + extra + b"/ByteRange " + RANGE_MARK +
            b" /Contents <" + filler + b"> >>")


def fill_ranges(data):
    """Each signature's /ByteRange: the whole file but its /Contents."""
    data = bytearray(data)
    at = 0
    while True:
        at = data.find(RANGE_MARK, at)
        if at < 0:
            return bytes(data)
        lt = data.index(b"/Contents <", at) + len(b"/Contents ")
        gt = data.index(b">", lt)
        value = b"[0 %010d %010d %010d]" % (lt, gt + 1, len(data) - gt - 1)
        data[at:at + len(RANGE_MARK)] = value
        at += len(value)


MDP = (b"/Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams"
       b" << /Type /TransformParams /P %d /V /1.2 >> >>] ")
FIELDMDP = (b"/Reference [<< /Type /SigRef /TransformMethod /FieldMDP /TransformParams"
            b" << /Type /TransformParams /Action /Include /Fields [(Comment)] /V /1.2 >> >>] ")
UR3 = (b"/Reference [<< /Type /SigRef /TransformMethod /UR3 /TransformParams"
       b" << /Type /TransformParams /Form [/Add /FillIn] /V /2.2 >> >>] ")


def signed_form(form=b"/DA (/Helv 12 Tf 0 0 1 rg)", sig=b"", catalog=b"", field=b"", more=None):
    """A form with a text field "Comment" and a signed field "Firma1"
    (object 14, its dictionary 15), both widgets of page 1."""
    o = base_objects()
    fields = [12, 14] + sorted((more or {}).get("fields", []))
    o[1] = (b"<< /Type /Catalog /Pages 2 0 R /AcroForm 13 0 R" + catalog + b" >>")
    o[13] = b"<< /Fields [" + b" ".join(b"%d 0 R" % f for f in fields) + b"] /SigFlags 3 " + form + b" >>"
    o[12] = (b"<< /FT /Tx /T (Comment) /V (Nota) /Rect [72 500 272 520] /Type /Annot /Subtype /Widget"
             b" /F 4 /P 4 0 R >>")
    o[14] = (b"<< /FT /Sig /T (Firma1) /V 15 0 R /Rect [0 0 0 0] /Type /Annot /Subtype /Widget /F 132"
             b" /P 4 0 R" + field + b" >>")
    o[15] = sig_dict(sig)
    annots = [12, 14] + sorted((more or {}).get("fields", []))
    o[4] = (b"<< /Type /Page /Parent 3 0 R /Contents 7 0 R /Resources << /Font << /F1 10 0 R >> >>"
            b" /Annots [" + b" ".join(b"%d 0 R" % a for a in annots) + b"] >>")
    for n, body in (more or {}).get("objects", {}).items():
        o[n] = body
    return o


def signed_forms(out):
    def write(name, objects):
        with open(os.path.join(out, name), "wb") as f:
            f.write(fill_ranges(pdf(objects, info=11)))

    perms = b" /Perms << /DocMDP 15 0 R >>"
    for p in (1, 2, 3):
        write("cert-p%d.pdf" % p, signed_form(sig=MDP % p, catalog=perms))
    empty = {"fields": [16], "objects": {16: b"<< /FT /Sig /T (Firma2) /Rect [300 60 500 140] /Type /Annot"
                                             b" /Subtype /Widget /F 4 /P 4 0 R >>"}}
    write("cert-p2-empty-field.pdf", signed_form(sig=MDP % 2, catalog=perms, more=empty))
    write("approval-da12.pdf", signed_form())
    write("approval-dr.pdf", signed_form(form=b"/DA (/Helv 12 Tf 0 0 1 rg) /DR << /Font << /Helv 10 0 R >> >>"))
    ur = {"objects": {17: sig_dict(UR3).replace(b"/Type /Sig /Filter", b"/Type /Sig /Name (Diritti) /Filter")}}
    write("usage-rights.pdf", signed_form(catalog=b" /Perms << /UR3 17 0 R >>", more=ur))
    write("fieldmdp-comment.pdf",
          signed_form(sig=FIELDMDP, field=b" /Lock << /Type /SigFieldLock /Action /Include /Fields [(Comment)] >>"))
    write("need-appearances.pdf", signed_form(form=b"/DA (/Helv 0 Tf 0 g ) /NeedAppearances true"))


if __name__ == "__main__":
    main()
