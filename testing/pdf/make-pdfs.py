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


if __name__ == "__main__":
    main()
