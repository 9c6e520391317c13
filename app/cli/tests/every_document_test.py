#!/usr/bin/env python3
"""Every result document orvo-cli verify writes is valid against
testing/verify/result.rng.

   every_document_test.py ORVO_CLI SOURCE_DIR [--stamps OUTDIR] CORPUS_DIR...

CORPUS_DIR: the folders of the files the verifier's tests judge (the CMS
corpus with its time-stamp files, the PDF corpus with its source PDFs and
object-stream table, the time-stamp corpus, the XAdES fixtures) and
testing/xmldsig (the XML-signature templates); --stamps OUTDIR adds the
time-stamp corpus and XAdES fixtures every_document_corpora.sh made there
for the CMS corpus's PKI. Every file of a kind the
verifier reads (by its name's ending), and the CMS corpus's envelope
tampered by testing/cms/der.py in each of its ways, is verified with
--no-crl --xml; a document written is judged by one xmllint run over all of
them. Exit 0 or 1 must come with a document; 2 (could not judge) may not.

The files are a seeded choice of ORVO_EVERY_DOCUMENT_SAMPLE of them
(default 60; "all" for every one, some nine hundred), seeded by ORVO_TEST_SEED (default the
UTC day), so a failing choice is made again with the same seed.
"""
import concurrent.futures
import datetime
import os
import random
import shutil
import subprocess
import sys
import tempfile

CLI, ROOT, CORPORA = sys.argv[1], sys.argv[2], sys.argv[3:]
STAMPS = None
if CORPORA[:1] == ["--stamps"]:
    STAMPS, CORPORA = CORPORA[1], CORPORA[2:]
PYTHON = os.environ.get("ORVO_PYTHON", "/usr/bin/python3")
RNG = os.path.join(ROOT, "testing/verify/result.rng")
KINDS = (".p7m", ".p7s", ".pdf", ".xml", ".tsr", ".tst", ".tsd", ".m7m", ".der", ".p7b", ".ts")
SKIP = (".tmpl.xml",)
ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
WORK = tempfile.mkdtemp(prefix="orvo-every-document.")
os.chmod(WORK, 0o700)
ENV["ORVO_VERIFY_DIR"] = os.path.join(WORK, "trust")
TAMPER = ["content-byte", "md-value", "md-removed", "md-twice", "signing-time-digit", "signature-byte",
          "cert-subject-byte", "cert-serial-byte", "cert-swap", "scv2-other", "scv2-no-dirname", "scv2-sha224",
          "scv2-removed", "content-type-removed", "content-type-twice", "content-type-other", "sigalg-sha256rsa",
          "countersignature-garbage", "countersignature-nest"]


def files_of(folder):
    out = []
    for base, dirs, names in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d not in ("pki", "trust"))
        for n in sorted(names):
            p = os.path.join(base, n)
            if n.endswith(KINDS) and not n.endswith(SKIP) and os.path.isfile(p) and not os.path.islink(p):
                out.append(p)
    return out


def main():
    files = []
    for c in CORPORA:
        if not os.path.isdir(c):
            print("FAIL no corpus folder %s" % c)
            return 1
        files += files_of(c)
    cms = next((c for c in CORPORA if os.path.isfile(os.path.join(c, "cades-sha256.p7m"))), None)
    if STAMPS:
        made = os.path.join(STAMPS, os.path.basename(os.path.realpath(cms or "")))
        for sub in ("ts", "xades"):
            if not os.path.isfile(os.path.join(made, sub, "done")):
                print("FAIL no %s corpus in %s (every_document_corpora.sh makes it)" % (sub, made))
                return 1
            files += files_of(os.path.join(made, sub))
    if cms:
        # The CA list of the corpus's PKI, so that signers are judged on
        # their chain and not only named.
        pki = os.path.join(cms, "pki")
        cas = os.path.join(WORK, "cas.der")
        with open(cas, "wb") as f:
            for name in ("root.der",):
                with open(os.path.join(pki, name), "rb") as g:
                    f.write(g.read())
            f.write(subprocess.run(["openssl", "x509", "-in", os.path.join(pki, "inter.pem"), "-outform", "DER"],
                                   env=ENV, check=True, capture_output=True).stdout)
        subprocess.run([CLI, "verify", "--load-ca", cas], env=ENV, check=True, capture_output=True)
        for case in TAMPER:
            out = os.path.join(WORK, "tampered-%s.p7m" % case)
            r = subprocess.run([PYTHON, os.path.join(ROOT, "testing/cms/der.py"), "tamper",
                                os.path.join(cms, "cades-sha256.p7m" if "countersignature" not in case
                                             else "countersigned.p7m"), case, out], env=ENV, capture_output=True)
            if r.returncode == 0 and os.path.isfile(out):
                files.append(out)
    want = os.environ.get("ORVO_EVERY_DOCUMENT_SAMPLE", "60")
    seed = os.environ.get("ORVO_TEST_SEED") or datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d")
    total = len(files)
    if want != "all" and int(want) < total:
        files = sorted(random.Random("every-document-" + seed).sample(files, int(want)))
    print("%d of %d files (seed %s)" % (len(files), total, seed))

    def verify(i_path):
        i, path = i_path
        xml = os.path.join(WORK, "result-%04d.xml" % i)
        try:
            r = subprocess.run([CLI, "verify", "--no-crl", "--xml", xml, path], env=ENV, capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=300)
            return path, xml, r.returncode, r.stderr.decode(errors="replace")
        except subprocess.TimeoutExpired:
            return path, xml, -1, "no end in 300 s"

    failures = []
    documents = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        for path, xml, status, err in pool.map(verify, enumerate(files)):
            written = os.path.isfile(xml)
            if status not in (0, 1, 2) or (status in (0, 1) and not written):
                failures.append("%s: exit %d, document %s: %s" % (path, status, "written" if written else "absent",
                                                                  err[-500:]))
            if written:
                documents[xml] = path
    # One xmllint over every document: its lines name the documents that fail.
    if documents:
        r = subprocess.run(["xmllint", "--noout", "--relaxng", RNG, *sorted(documents)], env=ENV,
                           capture_output=True)
        text = r.stderr.decode(errors="replace")
        bad = [x for x in documents if (x + " fails to validate") in text or (x + " validation generated") in text]
        for x in sorted(bad):
            failures.append("%s: its result document is not valid against result.rng:\n    %s" % (
                documents[x], "\n    ".join(l for l in text.splitlines() if l.startswith(x))[:1500]))
        if r.returncode != 0 and not bad:
            failures.append("xmllint exit %d: %s" % (r.returncode, text[-1500:]))
    print("%d documents judged" % len(documents))
    for f in failures:
        print("FAIL " + f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


try:
    sys.exit(main())
finally:
    shutil.rmtree(WORK, ignore_errors=True)
