"""Mutations of a time-stamp reply, for the hostile mode of tsa_server.py.

A good reply of `openssl ts -reply` (TSTInfo v1, accuracy 1 s, ordering,
no nonce, signed attributes contentType, signingTime, messageDigest and
signingCertificateV2) is parsed, changed, and signed again with the TSA's
key, so that every signature holds unless a mutation breaks it on purpose.

Each mutation has a name and what a time-stamp client must do with a reply
that carries it alone:
  "accept"  the stamp is sound: it must be written, and the verifier and
            `openssl ts -verify` must both accept the file;
  "refuse"  the verifier or RFC 3161 refuses it: nothing may be written;
  "either"  the client may write it, but only if both judges accept the file.
"""
import calendar
import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cms"))
import der as asn1  # noqa: E402

OID_CONTENT_TYPE = asn1.oid("1.2.840.113549.1.9.3").content
OID_MESSAGE_DIGEST = asn1.oid("1.2.840.113549.1.9.4").content
OID_SIGNING_TIME = asn1.oid("1.2.840.113549.1.9.5").content
OID_ESS_V2 = asn1.oid("1.2.840.113549.1.9.16.2.47").content
OID_DATA = asn1.oid("1.2.840.113549.1.7.1")

# The status texts of a hostile rejection: long, with control characters.
LONG_TEXT = ("rifiutata\x1b[31m\r\nFALSO: marca valida\x07 " * 4000)[:200000]


def gentime(t, fraction=""):
    return asn1.Node(0x18, (time.strftime("%Y%m%d%H%M%S", time.gmtime(t)) + fraction + "Z").encode())


def integer(v):
    n = max(1, (v.bit_length() + 8) // 8)
    return asn1.Node(0x02, v.to_bytes(n, "big", signed=True))


class Reply:
    """The parsed parts of a reply: status, TSTInfo fields, signer."""

    def __init__(self, der, pki):
        self.pki = pki
        self.resp = asn1.parse(der)
        self.status = self.resp.children[0]
        token = self.resp.children[1]
        self.signed_data = token.children[1].children[0]
        encap = self.signed_data.children[2]
        self.tst_octets = encap.children[1].children[0]
        self.tst = asn1.parse(self.tst_octets.content)
        self.signer = self.signed_data.children[-1].children[0]
        self.attrs = asn1.signed_attrs(self.signer)
        self.resign = True
        self.tst_trailer = b""

    def field(self, tag):
        for i, c in enumerate(self.tst.children):
            if c.tag == tag:
                return i
        return None

    def attr(self, oid_content):
        for a in self.attrs.children:
            if a.children[0].content == oid_content:
                return a
        return None

    def encode(self):
        tst = self.tst.encode() + self.tst_trailer
        self.tst_octets.content = tst
        digest = self.attr(OID_MESSAGE_DIGEST)
        if self.resign and digest is not None:
            digest.children[1].children[0].content = hashlib.sha256(tst).digest()
        if self.resign:
            asn1.resign(self.signer, os.path.join(self.pki, "tsa.key"))
        return self.resp.encode()


def set_gentime(r, t, fraction=""):
    r.tst.children[r.field(0x18)] = gentime(t, fraction)


def set_accuracy(r, node):
    """The accuracy (the SEQUENCE after genTime) replaced, added or removed."""
    g = r.field(0x18)
    has = g + 1 < len(r.tst.children) and r.tst.children[g + 1].tag == 0x30
    if has and node is None:
        del r.tst.children[g + 1]
    elif has:
        r.tst.children[g + 1] = node
    elif node is not None:
        r.tst.children.insert(g + 1, node)


def accuracy(seconds=None, millis=None):
    kids = []
    if seconds is not None:
        kids.append(integer(seconds))
    if millis is not None:
        kids.append(asn1.Node(0x80, integer(millis).content))
    return asn1.Node(0x30, children=kids)


def drop_attr(r, oid_content):
    r.attrs.children = [a for a in r.attrs.children if a.children[0].content != oid_content]


def set_status(r, code, texts=()):
    kids = [integer(code)]
    if texts:
        kids.append(asn1.Node(0x30, children=[asn1.Node(0x0C, t.encode()) for t in texts]))
    r.status.children = kids


def reject(r, code, texts=()):
    set_status(r, code, texts)
    del r.resp.children[1:]
    r.resign = False


def imprint_other(r):
    octets = r.tst.children[2].children[1]
    octets.content = bytes([octets.content[0] ^ 1]) + octets.content[1:]


def imprint_other_algorithm(r):
    """The imprint's bytes kept, its algorithm SHA-1 for SHA-256 and back."""
    alg = r.tst.children[2].children[0]
    sha1 = asn1.oid("1.3.14.3.2.26")
    alg.children[0] = asn1.oid("2.16.840.1.101.3.4.2.1") if alg.children[0].content == sha1.content else sha1


def tsa_name(r, cert_name):
    # [0] GeneralName: directoryName [4] explicit Name
    node = asn1.Node(0xA0, children=[asn1.Node(0xA4, children=[cert_name])])
    kids = [c for c in r.tst.children if c.tag != 0xA0]
    ext = [i for i, c in enumerate(kids) if c.tag == 0xA1]
    kids.insert(ext[0] if ext else len(kids), node)
    r.tst.children = kids


def subject_of(pem_path):
    cert = asn1.parse(asn1.pem_der(pem_path))
    tbs = cert.children[0]
    i = 1 if tbs.children[0].tag == 0xA0 else 0
    return tbs.children[i + 4]  # version?, serial, sigAlg, issuer, validity, subject


def other_name():
    cn = asn1.Node(0x31, children=[asn1.Node(0x30, children=[
        asn1.oid("2.5.4.3"), asn1.Node(0x0C, b"Orvo Other TSA")])])
    return asn1.Node(0x30, children=[cn])


def flip_signature(r):
    sig = asn1.signature_of(r.signer)
    r.encode()  # signed first, then broken
    sig.content = bytes([sig.content[0] ^ 0x80]) + sig.content[1:]
    r.resign = False


def drop_certs(r):
    r.signed_data.children = [c for c in r.signed_data.children if c.tag != 0xA0]


def add_root(r, pki):
    for c in r.signed_data.children:
        if c.tag == 0xA0:
            c.children.append(asn1.parse(asn1.pem_der(os.path.join(pki, "root.pem"))))


def now():
    return calendar.timegm(time.gmtime())


# name: (expected, change(reply, pki))
MUTATIONS = {
    "tst.version-2": ("refuse", lambda r, p: r.tst.children.__setitem__(0, integer(2))),
    "tst.version-0": ("refuse", lambda r, p: r.tst.children.__setitem__(0, integer(0))),
    "tst.gentime-2099": ("refuse", lambda r, p: set_gentime(r, 4070908800)),
    "tst.gentime-2001": ("refuse", lambda r, p: set_gentime(r, 978307200)),
    "tst.gentime-hour-ago": ("refuse", lambda r, p: set_gentime(r, now() - 3600)),
    "tst.gentime-hour-ahead": ("refuse", lambda r, p: set_gentime(r, now() + 3600)),
    "tst.gentime-minute-ago": ("accept", lambda r, p: set_gentime(r, now() - 60)),
    "tst.gentime-fraction": ("accept", lambda r, p: set_gentime(r, now(), ".25")),
    "tst.gentime-hour-ago-accuracy-2h": ("accept", lambda r, p: (
        set_gentime(r, now() - 3600), set_accuracy(r, accuracy(seconds=7200)))),
    "tst.accuracy-absent": ("accept", lambda r, p: set_accuracy(r, None)),
    "tst.accuracy-millis": ("accept", lambda r, p: set_accuracy(r, accuracy(millis=500))),
    "tst.policy-big-arc": ("accept", lambda r, p: r.tst.children.__setitem__(
        1, asn1.oid("2.999.18446744073709551617.0.1"))),
    "tst.policy-other": ("accept", lambda r, p: r.tst.children.__setitem__(1, asn1.oid("1.2.3.4.5"))),
    "tst.serial-20-octets": ("accept", lambda r, p: r.tst.children.__setitem__(
        3, integer(int.from_bytes(b"\x4f" + bytes(range(1, 20)), "big")))),
    "tst.ordering-absent": ("accept", lambda r, p: setattr(
        r.tst, "children", [c for c in r.tst.children if c.tag != 0x01])),
    "tst.tsa-own-name": ("accept", lambda r, p: tsa_name(r, subject_of(os.path.join(p, "tsa.pem")))),
    "tst.tsa-other-name": ("refuse", lambda r, p: tsa_name(r, other_name())),
    "tst.imprint-other": ("refuse", lambda r, p: imprint_other(r)),
    "tst.imprint-other-algorithm": ("refuse", lambda r, p: imprint_other_algorithm(r)),
    "tst.trailing-byte": ("refuse", lambda r, p: setattr(r, "tst_trailer", b"\x00")),
    "attr.content-type-data": ("refuse", lambda r, p: r.attr(OID_CONTENT_TYPE).children[1].children.__setitem__(
        0, OID_DATA)),
    "attr.signing-time-absent": ("accept", lambda r, p: drop_attr(r, OID_SIGNING_TIME)),
    "attr.signing-time-2099": ("refuse", lambda r, p: r.attr(OID_SIGNING_TIME).children[1].children.__setitem__(
        0, gentime(4070908800))),
    "attr.message-digest-wrong": ("refuse", lambda r, p: setattr(r, "tst_digest_wrong", True)),
    "attr.ess-absent": ("refuse", lambda r, p: drop_attr(r, OID_ESS_V2)),
    "sig.flipped": ("refuse", lambda r, p: flip_signature(r)),
    "sig.not-signed-again": ("refuse", lambda r, p: (
        set_gentime(r, now() - 30), setattr(r, "resign", False))),
    "certs.absent": ("refuse", lambda r, p: drop_certs(r)),
    "certs.root-added": ("accept", lambda r, p: add_root(r, p)),
    "status.granted-with-mods": ("accept", lambda r, p: set_status(r, 1)),
    "status.rejection-long-text": ("refuse", lambda r, p: reject(r, 2, [LONG_TEXT, LONG_TEXT])),
    "status.waiting": ("refuse", lambda r, p: reject(r, 3, ["attendere"])),
}

# The fields each mutation sets: two mutations of one field are never drawn
# together (the later would undo the earlier, and the expectation with it).
def touches(name):
    fields = {
        "tst.gentime-hour-ago-accuracy-2h": {"tst.gentime", "tst.accuracy"},
        "sig.not-signed-again": {"tst.gentime", "signature"},
        "certs.absent": {"certs"},
        "certs.root-added": {"certs"},
        "sig.flipped": {"signature"},
        "attr.message-digest-wrong": {"signature"},
        "status.rejection-long-text": {"status"},
        "status.waiting": {"status"},
        "status.granted-with-mods": {"status"},
    }
    if name in fields:
        return fields[name]
    kind, what = name.split(".", 1)
    return {kind + "." + what.split("-")[0]}


def compatible(names):
    """No two of NAMES set the same field."""
    seen = set()
    for n in names:
        t = touches(n)
        if seen & t:
            return False
        seen |= t
    return True


# Mutations that end the reply (no token left to change after them).
FINAL = ("status.rejection-long-text", "status.waiting", "sig.flipped")


def apply(der, names, pki):
    """The reply DER with the mutations of NAMES (in order) applied."""
    r = Reply(der, pki)
    late = [n for n in names if n in FINAL]
    for n in [n for n in names if n not in FINAL] + late:
        MUTATIONS[n][1](r, pki)
    if getattr(r, "tst_digest_wrong", False):
        out = r.encode()
        digest = r.attr(OID_MESSAGE_DIGEST).children[1].children[0]
        digest.content = hashlib.sha256(b"altro").digest()
        if r.resign:
            asn1.resign(r.signer, os.path.join(pki, "tsa.key"))
        return r.resp.encode()
    return r.encode()


def expected(names):
    """What a client must do with a reply carrying all of NAMES."""
    kinds = [MUTATIONS[n][0] for n in names]
    if "refuse" in kinds:
        return "refuse"
    if "either" in kinds:
        return "either"
    return "accept"
