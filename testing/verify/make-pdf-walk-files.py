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

pdfsig says every signature is valid (it does not judge permissions)."""
import importlib.util
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("corpus", os.path.join(HERE, "make-pdf-corpus.py"))
corpus = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(corpus)
_spec = importlib.util.spec_from_file_location("pdfs", os.path.join(corpus.ROOT, "testing/pdf/make-pdfs.py"))
pdfs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pdfs)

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


def sign(base, out, pki, signatures, certify, later=None):
    work = os.path.abspath(out) + ".work"
    signer = corpus.Signer(work, pki)
    try:
        d = corpus.Doc(base)
        fields = []
        perms = b""
        for k in range(signatures):
            num = d.size
            extra = b""
            if certify and k == 0:
                extra = corpus.MDP_REFERENCE % 2
                perms = b" /Perms << /DocMDP %d 0 R >>" % (num + 1)
            objects = later if later and k == 1 else None
            _, fields = corpus.signed_revision(d, signer, num, extra=extra, fields=fields, catalog=perms,
                                               objects=objects)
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
    elif kind == "signed":
        sign(small_objects_doc(int(sys.argv[4])), out, pki, int(sys.argv[5]), True)
    else:
        sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main()
