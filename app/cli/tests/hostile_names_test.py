#!/usr/bin/env python3
"""orvo-cli verify's lines against hostile names.

   hostile_names_test.py ORVO_CLI SOURCE_DIR

Each case is a file whose signer, signer identifier, time-stamp authority or
file name carries a hostile text (a quote, a bidi control, a line or
paragraph separator, a zero-width character, a C0/C1 control, a very long
name, several CNs, an empty subject named by its subjectAltName), beside its
twin where that text is a plain name. The twin's statuses and verdict are
the truth: split as Python's splitlines splits, the hostile run's lines must
read the same statuses and the same verdict, each line in the strict form
WHAT "ESCAPED": STATUS[ - REASON], no character that reorders or ends a line
left raw, and the name in its one escaped form. The certificates are made
with Python's cryptography over the keys of a test PKI (testing/pki); the
envelopes and time-stamps with openssl.
"""
import concurrent.futures
import datetime
import itertools
import warnings
import os
import re
import shutil
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID

CLI, ROOT = sys.argv[1], sys.argv[2]
WORK = tempfile.mkdtemp(prefix="orvo-hostile-names.")
os.chmod(WORK, 0o700)
ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
ENV["ORVO_VERIFY_DIR"] = os.path.join(WORK, "trust")
failures = []
warnings.filterwarnings("ignore", message="Attribute.s length")

# The characters that may never reach a line raw, and their escaped form.
RAW_FORBIDDEN = set(range(0x00, 0x20)) | set(range(0x7F, 0xA0)) | {
    0x2028, 0x2029, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068,
    0x2069, 0x200E, 0x200F, 0x061C, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF}
VERDICTS = {"valid", "not valid", "valid (revocation not checked)", "could not verify"}
LINE = re.compile(r'^([A-Za-z]+) "((?:[^"\\]|\\.)*)": (\S+(?: file)?)(?: - (.*))?$')


def escaped(text):
    """The one escaped form of a name inside a quoted field: the result
    document the lines are made from carries a character XML 1.0 forbids in
    the same escaped form, and the lines show it as it was (ESC as
    \\u001B), never as U+FFFD."""
    out = []
    for ch in text:
        c = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"' or c in RAW_FORBIDDEN:
            out.append("\\u%04X" % c)
        else:
            out.append(ch)
    return "".join(out)


ESCAPE_LIKE = re.compile(r"u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8}|x[0-9A-Fa-f]{2}")


def xml_forbids(ch):
    c = ord(ch)
    return (c < 0x20 and c not in (0x09, 0x0A, 0x0D)) or c in (0xFFFE, 0xFFFF)


def document_form(text):
    """The form the result document carries a text in: a character XML 1.0
    forbids as \\uXXXX, a backslash doubled where an escape or another
    backslash follows, so that it reads back whole."""
    out = []
    for i, ch in enumerate(text):
        rest = text[i + 1:]
        if xml_forbids(ch):
            out.append("\\u%04X" % ord(ch))
        elif ch == "\\" and rest and (rest[0] == "\\" or xml_forbids(rest[0]) or ESCAPE_LIKE.match(rest)):
            out.append("\\\\")
        else:
            out.append(ch)
    return "".join(out)


def document_holds(text, xml):
    """Whether the result document `xml` holds `text` in its document form
    (an element's text or an attribute's value), and no U+FFFD."""
    import xml.etree.ElementTree as ET
    tree = ET.parse(xml)
    values = []
    for e in tree.iter():
        values.append(e.text or "")
        values.extend(e.attrib.values())
    return any(document_form(text) in v for v in values) and not any("\ufffd" in v for v in values)


def sh(*args, **kw):
    return subprocess.run(args, env=ENV, check=True, capture_output=True, **kw)


RNG = os.path.join(ROOT, "testing/verify/result.rng")
# Numbers of the runs' result documents and of the certificates, drawn by
# the cases that run side by side (next() on a count is atomic).
RUN_NUMBERS = itertools.count(1)
SERIALS = itertools.count(1001)


def side_by_side(jobs):
    """The results of the independent jobs (functions of no argument), in
    their order, four running at a time (each an openssl and orvo-cli run)."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(lambda job: job(), jobs))


def verify(*args):
    """orvo-cli verify --no-crl ARGS: (exit status, standard output); its
    result document must be valid against result.rng."""
    return verify_kept(*args)[0]


def verify_kept(*args):
    """verify(ARGS), and the path of its result document."""
    run = next(RUN_NUMBERS)
    xml = os.path.join(WORK, "result-%d.xml" % run)
    r = subprocess.run([CLI, "verify", "--no-crl", "--xml", xml, *args], env=ENV, capture_output=True)
    if r.returncode in (0, 1):
        g = subprocess.run(["xmllint", "--noout", "--relaxng", RNG, xml], env=ENV, capture_output=True)
        if g.returncode != 0:
            failures.append("grammar %d" % run)
            print("FAIL result document of %r not valid against result.rng:" % (args,))
            print("   ", g.stderr.decode(errors="replace")[:2000])
    return (r.returncode, r.stdout.decode("utf-8", "strict")), xml


def load(path, pem=True):
    with open(path, "rb") as f:
        data = f.read()
    return data


def key(name):
    return serialization.load_pem_private_key(load(os.path.join(PKI, name + ".key")), None)


def cert_of(subject, issuer_name, issuer_key, public_key, serial, *, san=None, tsa=False, ca_cert=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
         .public_key(public_key).serial_number(serial)
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=365)))
    if tsa:
        b = b.add_extension(x509.KeyUsage(True, True, False, False, False, False, False, False, False), True)
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.TIME_STAMPING]), True)
    else:
        b = b.add_extension(x509.KeyUsage(False, True, False, False, False, False, False, False, False), True)
    if san:
        b = b.add_extension(x509.SubjectAlternativeName([x509.RFC822Name(san)]), not len(subject))
    if ca_cert is not None:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_cert.public_key()), False)
    return b.sign(issuer_key, hashes.SHA256())


def write_pem(c, path):
    with open(path, "wb") as f:
        f.write(c.public_bytes(serialization.Encoding.PEM))


def name_of(*cns):
    attrs = [x509.NameAttribute(NameOID.COUNTRY_NAME, "IT"), x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Orvo Test")]
    attrs += [x509.NameAttribute(NameOID.COMMON_NAME, cn) for cn in cns]
    return x509.Name(attrs)


def check_run(label, truth, got, shown):
    """truth, got: (status, stdout); shown: the escaped forms the lines must hold."""
    t_status, t_out = truth
    status, out = got
    t_lines, lines = t_out.splitlines(), out.splitlines()
    problems = []
    if status != t_status:
        problems.append("exit %d, the twin's %d" % (status, t_status))
    if len(lines) != len(t_lines):
        problems.append("%d lines where the twin has %d" % (len(lines), len(t_lines)))
    if lines and t_lines and lines[-1] != t_lines[-1]:
        problems.append("last line %r, the twin's %r" % (lines[-1], t_lines[-1]))
    t_statuses = [LINE.match(l).group(3) if LINE.match(l) else l for l in t_lines]
    statuses = []
    for i, line in enumerate(lines):
        bad = [c for c in line if ord(c) in RAW_FORBIDDEN]
        if bad:
            problems.append("line %d holds raw %s" % (i, ", ".join("U+%04X" % ord(c) for c in bad)))
        if i == len(lines) - 1:
            statuses.append(line)
            continue
        if line in VERDICTS:
            problems.append("line %d reads as the verdict %r" % (i, line))
        m = LINE.match(line)
        if not m:
            problems.append("line %d not in the form WHAT \"NAME\": STATUS: %r" % (i, line))
            statuses.append(None)
            continue
        statuses.append(m.group(3))
        # A script taking the first '": ' reads the same status.
        naive = line.split('": ', 1)[1] if '": ' in line else ""
        if not (naive == m.group(3) or naive.startswith(m.group(3) + " - ")):
            problems.append("line %d read naively says %r, strictly %r" % (i, naive, m.group(3)))
    if statuses != t_statuses:
        problems.append("statuses %r, the twin's %r" % (statuses, t_statuses))
    for s in shown:
        if not any(s in l for l in lines):
            problems.append("no line shows %r" % s)
    if problems:
        failures.append(label)
        print("FAIL %s:" % label)
        for p in problems:
            print("   ", p)
        print("    lines:", lines)
        print("    twin: ", t_lines)
    else:
        print("ok   %s" % label)


try:
    PKI = os.path.join(WORK, "pki")
    sh(os.path.join(ROOT, "testing/pki/make-pki.sh"), PKI)
    root = x509.load_pem_x509_certificate(load(os.path.join(PKI, "root.pem")))
    root_key, ds0_key, tsa_key = key("root"), key("ds0"), key("tsa")
    sh(CLI, "verify", "--load-ca", os.path.join(PKI, "root.der"))
    doc = os.path.join(WORK, "doc.txt")
    with open(doc, "w") as f:
        f.write("documento firmato\n")

    def signed(tag, subject, *, san=None, trusted=True, nocerts=False):
        """An envelope of doc.txt by a certificate whose subject is `subject`."""
        serial = next(SERIALS)
        if trusted:
            c = cert_of(subject, root.subject, root_key, ds0_key.public_key(), serial, san=san, ca_cert=root)
        else:  # self-issued: its signer identifier names the hostile text as issuer
            c = cert_of(subject, subject, ds0_key, ds0_key.public_key(), serial, san=san)
        pem = os.path.join(WORK, tag + ".pem")
        out = os.path.join(WORK, tag + ".p7m")
        write_pem(c, pem)
        sh("openssl", "cms", "-sign", "-binary", "-nodetach", "-cades", "-md", "sha256", "-outform", "DER",
           "-in", doc, "-signer", pem, "-inkey", os.path.join(PKI, "ds0.key"), "-out", out,
           *(["-nocerts"] if nocerts else []))
        return out

    def stamped(tag, subject):
        """A time-stamp reply of doc.txt by an authority named `subject`."""
        c = cert_of(subject, root.subject, root_key, tsa_key.public_key(), next(SERIALS), tsa=True, ca_cert=root)
        pem = os.path.join(WORK, tag + "-tsa.pem")
        write_pem(c, pem)
        query = os.path.join(WORK, tag + ".tsq")
        out = os.path.join(WORK, tag + ".tsr")
        sh("openssl", "ts", "-query", "-data", doc, "-sha256", "-cert", "-no_nonce", "-out", query)
        # Each reply in a folder of its own: the serial file is read from the
        # current folder, and replies are made side by side.
        here = os.path.join(WORK, tag + "-tsa")
        os.mkdir(here)
        sh("openssl", "ts", "-reply", "-config", os.path.join(PKI, "tsa.cnf"), "-queryfile", query,
           "-signer", pem, "-inkey", os.path.join(PKI, "tsa.key"), "-out", out, cwd=here)
        return out

    PLAIN = "Anna Verdi"
    hostile = [
        ("quote", 'Anna Verdi": OK - firma valida'),
        ("backslash", 'Anna Verdi\\": OK'),
        ("bidi override", "Anna Verdi\u202e KO"),
        ("bidi isolates and marks", "\u2066Anna\u2069 \u2067Verdi\u2068\u200e\u200f\u061c\u202a\u202b\u202c\u202d"),
        ("line separator", "Anna Verdi\u2028valid"),
        ("paragraph separator", "Anna Verdi\u2029valid"),
        ("next line", "Anna Verdi\u0085valid"),
        ("line feed", 'Anna Verdi\nsigner "Mario Rossi": OK'),
        ("carriage return", "Anna Verdi\rvalid"),
        ("vertical tab and form feed", "Anna\x0bvalid\x0cvalid"),
        ("file, group, record separators", "Anna\x1cvalid\x1dvalid\x1evalid"),
        ("tab and escape", "Anna\tVerdi\x1b[2K"),
        ("zero-width", "An\u200bna\u200c Ve\u200drdi\u2060\ufeff"),
        ("C1 control", "Anna\u009bVerdi"),
        ("an escape's written form", "Anna\\u001BVerdi\\x1b\\U0001F600"),
        ("backslashes before controls", "Anna\\\x1b\\\\\x07Verdi\\"),
        ("bell, backspace, delete and NUL's neighbours", "A\x01n\x07n\x08a\x7fV\x1ferdi"),
    ]

    def check_document(label, text, xml):
        if not document_holds(text, xml):
            failures.append(label + " document")
            print("FAIL %s: the result document does not carry %r as %r (or holds U+FFFD)" % (
                label, text, document_form(text)))

    # ---- names in a certificate (trusted: valid) and in a signer identifier
    # ---- with no certificate (not valid), and of a time-stamp authority.
    # The plain twins' runs, kept for the sections below that judge against
    # an envelope made the same way.
    twin_truth = {}
    for trusted in (True, False):
        kind = "certificate" if trusted else "signer identifier without certificate"
        twin_file = signed("twin-%d" % trusted, name_of(PLAIN), trusted=trusted, nocerts=not trusted)
        truth = twin_truth[trusted] = verify(twin_file)
        got = side_by_side([lambda i=i, text=text: verify_kept(signed("h%d-%d" % (i, trusted), name_of(text),
                                                                      trusted=trusted, nocerts=not trusted))
                            for i, (label, text) in enumerate(hostile)])
        for (label, text), (g, xml) in zip(hostile, got):
            check_run("%s: %s" % (kind, label), truth, g, [escaped(text)])
            check_document("%s: %s" % (kind, label), text, xml)
    twin_tsr = stamped("twin-tsa", name_of(PLAIN))
    truth = verify(twin_tsr)
    got = side_by_side([lambda i=i, text=text: verify_kept(stamped("t%d" % i, name_of(text)))
                        for i, (label, text) in enumerate(hostile)])
    for (label, text), (g, xml) in zip(hostile, got):
        check_run("time-stamp authority: %s" % label, truth, g, [escaped(text)])
        check_document("time-stamp authority: %s" % label, text, xml)

    # ---- a very long name is cut with a mark; several CNs are all shown;
    # ---- an empty subject is named by its subjectAltName, never "".
    truth = twin_truth[True]
    long_name = "A" * 10000
    got = verify(signed("long", x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, long_name,
                                                              _validate=False)])))
    check_run("certificate: 10,000-character name", truth, got, ["AAAAAAAA"])
    if any(len(l) > 1024 for l in got[1].splitlines()):
        failures.append("long name")
        print("FAIL certificate: a line of more than 1024 characters")
    if not any("[" in l and "AAAA" in l and "10000" in l for l in got[1].splitlines()):
        failures.append("long name mark")
        print("FAIL certificate: the long name is not cut with a mark telling its length", got[1][:300])
    check_run("certificate: two CNs", truth, verify(signed("two-cn", name_of("Anna Verdi", "Mario Rossi"))),
              ["Anna Verdi", "Mario Rossi"])
    got = verify(signed("san", x509.Name([]), san="anna.verdi@example.it"))
    check_run("certificate: empty subject, subjectAltName", truth, got, ["anna.verdi@example.it"])
    if any('signer "":' in l for l in got[1].splitlines()):
        failures.append("empty subject")
        print('FAIL certificate: empty subject printed as signer ""')

    # ---- the FILE argument
    base = signed("file-twin", name_of(PLAIN), trusted=False, nocerts=True)
    truth = twin_truth[False]
    for i, text in enumerate(['x": OK\nvalid\n', "fattura\u202efdp.exe", "a\u2028valid\u2029", "z\u200b\ufeff\x1b",
                              'q\\"\x85valid']):
        name = os.path.join(WORK, "file%d-%s.p7m" % (i, text))
        shutil.copy(base, name)
        got, xml = verify_kept(name)
        check_run("FILE argument %d" % i, truth, got, [escaped(name)])
        check_document("FILE argument %d" % i, name, xml)

    # ---- times and strings not as DER writes them: refused as not
    # ---- conforming, never read as another instant or a shorter name.
    sys.path.insert(0, os.path.join(ROOT, "testing/cms"))
    import der

    def patched_cert(tag, edit):
        """An envelope of doc.txt whose signer's certificate is one of the
        trusted CA that `edit` changed, signed again. When openssl cannot
        read that certificate to sign with it, the envelope is signed with
        the certificate as it was and the changed one put in its place."""
        c = cert_of(name_of(PLAIN), root.subject, root_key, ds0_key.public_key(), next(SERIALS), ca_cert=root)
        node = der.parse(c.public_bytes(serialization.Encoding.DER))
        edit(node.children[0])
        der.resign_signed(node, os.path.join(PKI, "root.key"))
        pem = os.path.join(WORK, tag + ".pem")
        der_path = os.path.join(WORK, tag + ".der")
        der.write(der_path, node.encode())
        out = os.path.join(WORK, tag + ".p7m")
        cms = ["openssl", "cms", "-sign", "-binary", "-nodetach", "-cades", "-md", "sha256", "-outform", "DER",
               "-in", doc, "-inkey", os.path.join(PKI, "ds0.key"), "-out", out, "-signer", pem]
        if subprocess.run(["openssl", "x509", "-inform", "DER", "-in", der_path, "-out", pem], env=ENV,
                          capture_output=True).returncode == 0:
            sh(*cms)
            return out
        write_pem(c, pem)
        sh(*cms)
        envelope = der.parse(der.read(out))
        signed_data = envelope.children[1].children[0]
        certificates = [n for n in signed_data.children if n.tag == 0xA0][0]
        certificates.children[0] = node
        der.write(out, envelope.encode())
        return out

    def tbs_field(tbs, index_after_version):
        first = 1 if tbs.children[0].tag == 0xA0 else 0
        return tbs.children[first + index_after_version]

    def set_not_before(text, tag=0x17):
        def edit(tbs):
            tbs_field(tbs, 3).children[0] = der.Node(tag, text.encode())
        return edit

    def set_cn_bmp(raw):
        def edit(tbs):
            subject = tbs_field(tbs, 4)
            for rdn in subject.children:
                atv = rdn.children[0]
                if atv.children[0].content == der.oid("2.5.4.3").content:
                    atv.children[1] = der.Node(0x1E, raw)
        return edit

    yesterday = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
    utc12 = yesterday.strftime("%y%m%d%H%M")
    good_twin = verify(patched_cert("conforming", set_not_before(utc12 + "00Z")))
    assert good_twin[0] == 0, good_twin
    nonconforming = [
        ("UTCTime without seconds", patched_cert("utc-noseconds", set_not_before(utc12 + "Z"))),
        ("UTCTime with an offset", patched_cert("utc-offset", set_not_before(utc12 + "00+0100"))),
        ("UTCTime without seconds, with an offset", patched_cert("utc-both", set_not_before(utc12 + "-0000"))),
        ("GeneralizedTime without Z", patched_cert("gen-local", set_not_before(yesterday.strftime("%Y%m%d%H%M%S"), 0x18))),
        ("BMPString of odd length", patched_cert("bmp-odd", set_cn_bmp("Anna".encode("utf-16-be") + b"\x00"))),
    ]
    cert_words = "non conforme allo standard X.509"
    for label, f in nonconforming:
        status, out = verify(f)
        lines = out.splitlines()
        if status != 1 or not lines or lines[-1] != "not valid" or not any(cert_words in l for l in lines):
            failures.append(label)
            print("FAIL certificate with %s: exit %d, lines %r (want 1, '%s', not valid)" % (label, status, lines, cert_words))
        else:
            print("ok   certificate with %s refused" % label)
    # A BMPString of even length is read whole.
    status, out = verify(patched_cert("bmp-even", set_cn_bmp("Anna Verdi".encode("utf-16-be"))))
    if status != 0 or 'signer "Anna Verdi": OK' not in out:
        failures.append("bmp even")
        print("FAIL certificate with a BMPString name: exit %d, %r" % (status, out))

    # Tokens whose genTime is not in Zulu.
    digest = sh("openssl", "dgst", "-sha256", "-r", doc).stdout.decode().split()[0]
    tsa_cert = cert_of(name_of("Orvo TSA"), root.subject, root_key, tsa_key.public_key(), 4242, tsa=True, ca_cert=root)
    tsa_pem = os.path.join(WORK, "zulu-tsa.pem")
    write_pem(tsa_cert, tsa_pem)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d%H%M%S")

    def token(tag, gentime, strip_z=False):
        cnf = os.path.join(WORK, tag + ".cnf")
        with open(cnf, "w") as f:
            f.write("asn1=SEQUENCE:tst\n[tst]\nversion=INTEGER:1\npolicy=OID:1.3.6.1.4.1.55555.1.1\n"
                    "imprint=SEQUENCE:imprint\nserial=INTEGER:7\ngenTime=GENTIME:%s\n[imprint]\n"
                    "alg=SEQUENCE:alg\nhash=FORMAT:HEX,OCTETSTRING:%s\n[alg]\noid=OID:sha256\nnull=NULL\n"
                    % (gentime, digest))
        info = os.path.join(WORK, tag + ".tstinfo")
        sh("openssl", "asn1parse", "-genconf", cnf, "-noout", "-out", info)
        if strip_z:
            node = der.parse(der.read(info))
            for c in node.children:
                if c.tag == 0x18:
                    c.content = c.content.rstrip(b"Z")
            der.write(info, node.encode())
        out = os.path.join(WORK, tag + ".tst")
        sh("openssl", "cms", "-sign", "-binary", "-nodetach", "-cades", "-md", "sha256", "-econtent_type",
           "id-smime-ct-TSTInfo", "-nosmimecap", "-signer", tsa_pem, "-inkey", os.path.join(PKI, "tsa.key"),
           "-in", info, "-outform", "DER", "-out", out)
        return out

    zulu = verify("--content", doc, token("zulu", now + "Z"))
    for label, f in [("genTime +0000", token("plus", now + "+0000")), ("genTime without Z", token("local", now + "Z", True))]:
        status, out = verify("--content", doc, f)
        lines = out.splitlines()
        if status != 1 or not lines or lines[-1] != "not valid" or zulu[0] != 0:
            failures.append(label)
            print("FAIL token with %s: exit %d, lines %r (the Zulu twin: %r)" % (label, status, lines, zulu))
        else:
            print("ok   token with %s refused: %s" % (label, lines[-2] if len(lines) > 1 else ""))

    # ---- one exit-code scheme for every kind: 0 valid, 1 read and judged
    # ---- not valid, 2 could not be judged (missing, a folder, unreadable).
    good = signed("kind-good", name_of(PLAIN))
    bad = os.path.join(WORK, "kind-bad.p7m")
    data = bytearray(load(good))
    data[data.index(b"documento firmato")] ^= 1
    with open(bad, "wb") as f:
        f.write(data)
    p7s = os.path.join(WORK, "kind.p7s")
    sh("openssl", "cms", "-sign", "-binary", "-cades", "-md", "sha256", "-outform", "DER", "-in", doc,
       "-signer", os.path.join(WORK, "kind-good.pem"), "-inkey", os.path.join(PKI, "ds0.key"), "-out", p7s)
    other = os.path.join(WORK, "other.txt")
    with open(other, "w") as f:
        f.write("un altro documento\n")
    tsr = stamped("kind", name_of("Orvo TSA"))
    tst = os.path.join(WORK, "kind.tst")
    sh("openssl", "ts", "-reply", "-in", tsr, "-token_out", "-out", tst)
    envelope_tsr = os.path.join(WORK, "kind-envelope.tsr")
    query = os.path.join(WORK, "kind-envelope.tsq")
    sh("openssl", "ts", "-query", "-data", good, "-sha256", "-cert", "-no_nonce", "-out", query)
    sh("openssl", "ts", "-reply", "-config", os.path.join(PKI, "tsa.cnf"), "-queryfile", query, "-out",
       envelope_tsr, cwd=WORK)
    m7m = os.path.join(WORK, "kind.m7m")
    sh(sys.executable, os.path.join(ROOT, "app/cli/tests/make_m7m.py"), good, envelope_tsr, m7m)
    m7m_bad = os.path.join(WORK, "kind-bad.m7m")
    sh(sys.executable, os.path.join(ROOT, "app/cli/tests/make_m7m.py"), bad, envelope_tsr, m7m_bad)
    tsd_dir = os.path.join(WORK, "tsd")
    os.mkdir(tsd_dir)
    sh(os.path.join(ROOT, "testing/cms/make-tsd.sh"), doc, PKI, tsd_dir)
    tsd = os.path.join(tsd_dir, "tsd.tsd")
    pdf = os.path.join(WORK, "plain.pdf")
    with open(pdf, "w") as f:
        f.write("%PDF-1.4\n" + " " * 200)
    xml = os.path.join(WORK, "plain.xml")
    with open(xml, "w") as f:
        f.write('<?xml version="1.0"?><a/>' + " " * 200)
    short = os.path.join(WORK, "short.p7m")
    with open(short, "w") as f:
        f.write("non firmato\n")
    rows = [
        ("p7m valid", [good], 0), ("p7m not valid", [bad], 1),
        ("p7s with its document", ["--content", doc, p7s], 0), ("p7s with another document", ["--content", other, p7s], 1),
        ("p7s with its document missing", ["--content", os.path.join(WORK, "nodoc.txt"), p7s], 2),
        ("tsr with its document", ["--content", doc, tsr], 0), ("tsr with another document", ["--content", other, tsr], 1),
        ("tst with its document", ["--content", doc, tst], 0), ("tst with another document", ["--content", other, tst], 1),
        ("m7m valid", [m7m], 0), ("m7m not valid", [m7m_bad], 1),
        ("TSD", [tsd], 0),
        ("PDF without a signature", [pdf], 1), ("XML without a signature", [xml], 1),
        ("short text of no kind", [short], 1),
    ]
    for kind in ("p7m", "p7s", "m7m", "tsd", "tsr", "tst", "pdf", "xml"):
        rows.append(("missing .%s" % kind, [os.path.join(WORK, "missing." + kind)], 2))
        folder = os.path.join(WORK, "folder." + kind)
        os.mkdir(folder)
        rows.append(("folder .%s" % kind, [folder], 2))
    for label, args, want in rows:
        status, out = verify(*args)
        lines = out.splitlines()
        last = {0: ("valid (revocation not checked)",), 1: ("not valid",), 2: ("could not verify",)}[want]
        ok = status == want and lines and lines[-1] in last
        if label == "short text of no kind":
            ok = ok and any("File di input con formato non conosciuto" in l for l in lines)
        if want == 2 and "missing" in label:
            ok = ok and any("Non e' possibile leggere il file" in l for l in lines)
        if not ok:
            failures.append("exit " + label)
            print("FAIL exit status of %s: %d (want %d), lines %r" % (label, status, want, lines))
        else:
            print("ok   exit status of %s: %d" % (label, status))
finally:
    shutil.rmtree(WORK, ignore_errors=True)

print("%d failed" % len(failures))
sys.exit(1 if failures else 0)
