#!/usr/bin/env python3
"""Writes PDFs signed twice whose every revision keeps its objects in an
object stream and its cross-reference section in a cross-reference stream,
as some signing libraries write them:

    make-objstm-signed.py OUTDIR CERT KEY

  objstm-both-created.pdf     two approval signatures, each field made by
                              the revision that signs it
  objstm-second-created.pdf   the first field empty in the document, signed
                              by the first revision; the second made by the
                              revision that signs it
  objstm-two-fields.pdf       two empty fields in the document, signed by
                              one revision each

Each document is make-pdfs.py's base (three pages under a two-level page
tree, /Info) written as one revision: the page contents direct, every other
object in one object stream. A signing revision puts the catalog, the form,
the fields (field and widget in one dictionary, invisible), page 1 with its
/Annots and the /Info in an object stream of its own; the signature
dictionary, the field's (empty) appearance and the document's XMP metadata,
written again by every revision, are direct (streams; a /Contents must lie
in the file). Every revision ends its "%%EOF" line with a lone CR, as
Adobe Reader ends its lines. Signatures are
ETSI.CAdES.detached by CERT and KEY through openssl, as
testing/verify/make-pdf-corpus.py signs; the filler of a /Contents is
zeros, so the same inputs give the same bytes but for openssl's signing
time.
"""
import importlib.util
import os
import shutil
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "make_pdf_corpus", os.path.join(os.path.dirname(HERE), "verify", "make-pdf-corpus.py"))
corpus = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(corpus)

GAP = 16000  # hex digits reserved for /Contents
INFO = b"<< /Producer (Orvo test generator) /Title (Prova) /CreationDate (D:20240101000000Z) >>"


def content(n):
    text = (b"BT /F1 28 Tf 72 700 Td (Pagina %d) Tj ET\n"
            b"BT /F1 12 Tf 72 660 Td (Documento di prova per la firma PAdES) Tj ET\n" % n)
    return corpus.stream_obj(text)


def page1(annots):
    refs = b" ".join(b"%d 0 R" % a for a in annots)
    return (b"<< /Type /Page /Parent 3 0 R /Contents 7 0 R /Resources << /Font << /F1 10 0 R >> >>" +
            (b" /Annots [" + refs + b"]" if annots else b"") + b" >>")


def field(name, sig=None, ap=None):
    value = b" /V %d 0 R" % sig if sig else b""
    value += b" /AP << /N %d 0 R >>" % ap if ap else b""
    return (b"<< /FT /Sig /T (%s) /Type /Annot /Subtype /Widget /F 132 /Rect [0 0 0 0] /P 4 0 R%s >>" %
            (name, value))


def metadata(revision):
    """The document's XMP packet as a revision leaves it."""
    xmp = (b"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
           b"<!-- revision %d --></x:xmpmeta><?xpacket end='w'?>" % revision)
    return b"<< /Type /Metadata /Subtype /XML /Length %d >>\nstream\n" % len(xmp) + xmp + b"\nendstream"


class Document:
    """A document grown by revisions of object-stream shape."""

    def __init__(self, empty_fields):
        # 1 catalog, 2-6 page tree, 7-9 contents, 10 font, 11 info, 12 form,
        # 13 and 14 the empty fields; then the base's object and xref
        # streams, 17 the XMP metadata (written again by every revision).
        self.fields = {}  # name -> object number
        self.revision = 0
        objs = {
            2: b"<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 3 /MediaBox [0 0 595 842] >>",
            3: b"<< /Type /Pages /Parent 2 0 R /Kids [4 0 R 5 0 R] /Count 2 >>",
            5: b"<< /Type /Page /Parent 3 0 R /Contents 8 0 R /Resources << /Font << /F1 10 0 R >> >> >>",
            6: (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 9 0 R"
                b" /Resources << /Font << /F1 10 0 R >> >> >>"),
            10: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
            11: INFO,
        }
        for i, name in enumerate(empty_fields):
            self.fields[name] = 13 + i
            objs[13 + i] = field(name)
        objs.update(self.structure())
        head = b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"
        buf = bytearray(head)
        rows = []
        for n in (7, 8, 9):
            rows.append((n, 1, len(buf), 0))
            buf += b"%d 0 obj\n" % n + content(n - 6) + b"\nendobj\n"
        rows.append((17, 1, len(buf), 0))
        buf += b"17 0 obj\n" + metadata(0) + b"\nendobj\n"
        stm = 15
        members = sorted(objs.items())
        rows.append((stm, 1, len(buf), 0))
        buf += b"%d 0 obj\n" % stm + corpus.objstm(members, stm) + b"\nendobj\n"
        rows += [(n, 2, stm, i) for i, (n, _) in enumerate(members)]
        xref = len(buf)
        rows.append((16, 1, xref, 0))
        present = {r[0] for r in rows}
        rows += [(n, 0, 0, 65535 if n == 0 else 0) for n in range(18) if n not in present]
        rows.sort()
        data = b"".join(t.to_bytes(1, "big") + f2.to_bytes(4, "big") + f3.to_bytes(2, "big")
                        for (_, t, f2, f3) in rows)
        data = zlib.compress(data)
        buf += (b"16 0 obj\n<< /Type /XRef /Size 18 /Root 1 0 R /Info 11 0 R /W [1 4 2] /Index [0 18]"
                b" /ID [<0123456789ABCDEF0123456789ABCDEF> <0123456789ABCDEF0123456789ABCDEF>]"
                b" /Filter /FlateDecode /Length %d >>\nstream\n" % len(data) + data +
                b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\r" % xref)
        self.d = corpus.Doc(bytes(buf))

    def structure(self):
        """Catalog, form and page 1 as the fields stand."""
        nums = sorted(self.fields.values())
        refs = b" ".join(b"%d 0 R" % n for n in nums)
        if not nums:
            return {1: b"<< /Type /Catalog /Pages 2 0 R /Metadata 17 0 R >>", 4: page1([])}
        return {1: b"<< /Type /Catalog /Pages 2 0 R /Metadata 17 0 R /AcroForm 12 0 R >>",
                12: b"<< /Fields [" + refs + b"] /SigFlags 3 /DA (/Helv 0 Tf 0 g ) /DR << /Font << /Helv 10 0 R >> >> >>",
                4: page1(nums)}

    def sign(self, name, signer):
        """A revision signing field `name`, made here when the document has none."""
        d = self.d
        self.revision += 1
        stm, sig, ap = d.size, d.size + 1, d.size + 2
        d.size += 3
        if name not in self.fields:
            self.fields[name] = d.size
            d.size += 1
        objs = self.structure()
        objs[self.fields[name]] = field(name, sig, ap)
        objs[11] = INFO[:-3] + b" /ModDate (D:20261213101500+01'00') >>"
        members = sorted(objs.items())
        rows = [(stm, 1, d.off(), 0)]
        d.add(stm, corpus.objstm(members, stm))
        rows += [(n, 2, stm, i) for i, (n, _) in enumerate(members)]
        rows.append((ap, 1, d.off(), 0))
        d.add(ap, b"<< /Type /XObject /Subtype /Form /BBox [0 0 0 0] /Length 0 >>\nstream\n\nendstream")
        rows.append((17, 1, d.off(), 0))
        d.add(17, metadata(self.revision))
        rows.append((sig, 1, d.off(), 0))
        d.add(sig, d.sig_body(contents=b"0" * GAP))
        xref = d.size
        d.size += 1
        d.xref_stream(sorted(rows), xref, extra=b" /Info 11 0 R /ID [<0123456789ABCDEF0123456789ABCDEF>"
                      b" <0123456789ABCDEF0123456789ABCDEF>]")
        data = bytearray(d.finish())
        assert data.endswith(b"%%EOF\n")
        data[-1:] = b"\r"  # the revision's last line ended as the others' (above)
        br = corpus.ranges_of(bytes(data), sig)
        value = signer.contents(b"ETSI.CAdES.detached", corpus.ranges_bytes(data, br)).hex().upper().encode()
        assert len(value) <= GAP
        data[br[1] + 1:br[1] + 1 + len(value)] = value
        d.buf = data

    def bytes(self):
        return bytes(self.d.buf)


def main():
    out, cert, key = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(out, exist_ok=True)
    signer = corpus.Signer(os.path.join(out, "objstm-work"), os.path.dirname(cert), cert=cert, key=key)
    cases = (("objstm-both-created.pdf", (), ("Firma1", "Firma2")),
             ("objstm-second-created.pdf", ("Firma1",), ("Firma1", "Firma2")),
             ("objstm-two-fields.pdf", ("Firma1", "Firma2"), ("Firma1", "Firma2")))
    for name, empty, signed in cases:
        doc = Document([n.encode() for n in empty])
        for f in signed:
            doc.sign(f.encode(), signer)
        corpus.write(out, name, doc.bytes())
    shutil.rmtree(signer.out)


if __name__ == "__main__":
    main()
