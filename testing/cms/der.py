#!/usr/bin/env python3
"""A small DER helper for the CMS corpus: parse, splice, re-length, re-sign.

    der.py reverse-signed IN KEY OUT      signer 0's signed attributes in
                                          reverse order, signature redone
    der.py long-form IN KEY OUT           one signed Attribute header of
                                          signer 0 in long form (30 81 nn),
                                          signed over the bytes as carried
    der.py indefinite-signer IN OUT [--unsigned]
                                          signer 0 alone, its SEQUENCE in
                                          indefinite form; --unsigned adds an
                                          unsigned attribute [1]
    der.py ext-cert-info CERT OUT         PKCS#6 ExtendedCertificateInfo
                                          { 0, CERT, SET OF one Attribute }
    der.py assemble BODY SIG OUT          SEQUENCE { BODY, sha256WithRSA,
                                          BIT STRING SIG }
    der.py set OUT TAG FORM FILE:TAG...   the elements of the files, each
                                          under the tag given (hex), inside
                                          TAG (hex) in FORM definite or
                                          indefinite
    der.py definite IN OUT                IN (any BER) re-written with
                                          definite lengths throughout; a
                                          segmented string stays segmented
    der.py splice-crls IN CRL OUT [--other]
                                          crls [1] { CRL } put before the
                                          signer infos; --other adds an
                                          other-format item [1] { OID,
                                          INTEGER 7 } after the CRL
    der.py tamper IN CASE OUT [ARG]       a copy of IN with one change to
                                          its first signer (see TAMPER below)
    der.py tamper-list FILE               one tamper per line of FILE: IN CASE
                                          OUT [ARG], separated by tabs
    der.py merge-signers OUT IN...        the first IN with the digest
                                          algorithms, certificates and signer
                                          infos of the others added (signed
                                          data over the same content)
    der.py set-order PEM...               prints the PEM certificate files in
                                          the order of a DER SET OF: by their
                                          DER encodings
    der.py nest-content IN DEPTH:OUT...   the encrypted content of an
                                          enveloped data re-cut as BER: [0] in
                                          indefinite form holds a piece, a
                                          constructed OCTET STRING and a piece,
                                          the constructed one likewise, DEPTH
                                          constructed levels deep (indefinite
                                          and definite forms alternating),
                                          one OUT for each DEPTH

    der.py nest-signed-content IN DEPTH:OUT...
                                          the encapsulated content of a
                                          signed data re-cut as BER in the
                                          same way (nest-content)
    der.py crl-no-next-update IN KEY OUT  the CRL IN without its nextUpdate,
                                          signed again with KEY
    der.py cert-add-ext IN KEY OUT DONOR OID [FIRST]
                                          the certificate IN with the
                                          extension OID of the certificate
                                          DONOR added after its own
                                          extensions (FIRST: before them),
                                          signed again with KEY
    der.py retime IN KEY OUT FIELD TAG TEXT
                                          the certificate or CRL IN with one
                                          time written as TAG (17 UTCTime, 18
                                          GeneralizedTime, hex) and TEXT as
                                          given, signed again with KEY: FIELD
                                          notBefore, notAfter, thisUpdate,
                                          nextUpdate, or revocationDate:SERIAL
                                          or invalidityDate:SERIAL (hex) of a
                                          CRL entry

TAMPER cases (KEY: a PEM key to sign again with; CERT: a PEM certificate):
    content-byte            a byte of the encapsulated content flipped
    md-value                a byte of the messageDigest value flipped
    md-removed              the messageDigest attribute removed
    md-twice KEY            a second messageDigest attribute, signed again
    signing-time-digit      the last seconds digit of signingTime changed
    signature-byte          a byte of the signature flipped
    cert-subject-byte       a byte of the first certificate's last subject
                            attribute changed
    cert-serial-byte        the first certificate's serial number changed
    cert-swap CERT          the first certificate replaced by CERT
    scv2-other KEY:CERT     the signingCertificateV2 hash made over CERT,
                            signed again
    scv2-removed KEY        signingCertificateV2 removed, signed again
    scv2-no-dirname KEY     the IssuerSerial names a URI instead of a
                            directoryName, signed again
    content-type-other KEY  contentType names id-ct-TSTInfo, signed again
    content-type-removed KEY
                            contentType removed, signed again
    content-type-twice KEY  a second contentType attribute, signed again
    sigalg-sha256rsa        signatureAlgorithm sha256WithRSAEncryption
    countersignature-garbage
                            the first countersignature value replaced by an
                            INTEGER
    countersignature-nest N the first countersignature holding itself as
                            its countersignature, N levels deep
    scv2-sha224 KEY:CERT    the ESSCertIDv2 hashes CERT with SHA-224 (named),
                            signed again with KEY
    signed-data-version N   the SignedData's version set to N (no signature
                            covers it)
    keyid-byte              a byte of the signer's subject key identifier
                            flipped
    token-garbage           a signature time-stamp token attribute whose
                            value is an INTEGER
    graft-countersignature SRC
                            the unsigned attributes of SRC's first signer
                            (a countersignature over that signer) put on
                            IN's last signer, SRC's other certificates added

IN files are DER ContentInfo { signedData } (enveloped data for
nest-content); KEY is a PEM private key that
`openssl pkeyutl -sign -pkeyopt digest:sha256` signs with. Re-signing covers
the signed attributes as a SET (first byte 31), RFC 5652 section 5.4.
Everything written is DER but for what the command says it changes.
"""
import hashlib
import os
import subprocess
import sys
import tempfile


class Node:
    """One element: tag, content bytes (primitive) or children (constructed).

    long_form writes the length in the long form even when it is short;
    indefinite writes 80 and end-of-contents octets."""

    def __init__(self, tag, content=b"", children=None):
        self.tag = tag
        self.content = content
        self.children = children
        self.long_form = False
        self.indefinite = False

    def constructed(self):
        return self.children is not None

    def body(self):
        if self.constructed():
            return b"".join(c.encode() for c in self.children)
        return self.content

    def encode(self, tag=None):
        body = self.body()
        t = bytes([self.tag if tag is None else tag])
        if self.indefinite:
            return t + b"\x80" + body + b"\x00\x00"
        return t + length_octets(len(body), self.long_form) + body


def length_octets(n, long_form=False):
    if n < 0x80 and not long_form:
        return bytes([n])
    b = n.to_bytes(max(1, (n.bit_length() + 7) // 8), "big")
    return bytes([0x80 | len(b)]) + b


def oid(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    out = bytearray()
    for v in [arcs[0] * 40 + arcs[1]] + arcs[2:]:
        chunk = [v & 0x7F]
        v >>= 7
        while v:
            chunk.append(0x80 | (v & 0x7F))
            v >>= 7
        out += bytes(reversed(chunk))
    return Node(0x06, bytes(out))


def parse_one(data, pos):
    """Parses the element at pos; returns (node, next position)."""
    tag = data[pos]
    if tag & 0x1F == 0x1F:
        raise ValueError("high tag numbers are not used here")
    first = data[pos + 1]
    pos += 2
    indefinite = first == 0x80
    if first & 0x80 and not indefinite:
        k = first & 0x7F
        n = int.from_bytes(data[pos:pos + k], "big")
        pos += k
    else:
        n = first
    if not tag & 0x20:
        if indefinite:
            raise ValueError("indefinite primitive")
        return Node(tag, data[pos:pos + n]), pos + n
    children = []
    if indefinite:
        while data[pos:pos + 2] != b"\x00\x00":
            child, pos = parse_one(data, pos)
            children.append(child)
        node = Node(tag, children=children)
        node.indefinite = True
        return node, pos + 2
    end = pos + n
    while pos < end:
        child, pos = parse_one(data, pos)
        children.append(child)
    if pos != end:
        raise ValueError("element overruns its container")
    return Node(tag, children=children), end


def parse(data):
    node, end = parse_one(data, 0)
    if end != len(data):
        raise ValueError("bytes after the element")
    return node


def signer_infos(content_info):
    """The signerInfos SET of a ContentInfo { signedData }."""
    signed_data = content_info.children[1].children[0]
    return signed_data.children[-1]


def signed_attrs(signer):
    for child in signer.children:
        if child.tag == 0xA0:
            return child
    raise ValueError("no signed attributes")


def signature_of(signer):
    """The signature OCTET STRING: the element after the [0] set and the
    signature algorithm."""
    kinds = [c.tag for c in signer.children]
    i = kinds.index(0xA0) + 2
    assert signer.children[i].tag == 0x04
    return signer.children[i]


def sign_sha256(key, data):
    digest = hashlib.sha256(data).digest()
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "digest"), os.path.join(d, "sig")
        with open(src, "wb") as f:
            f.write(digest)
        subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-pkeyopt",
                        "digest:sha256", "-in", src, "-out", out], check=True)
        with open(out, "rb") as f:
            return f.read()


def resign(signer, key):
    attrs = signed_attrs(signer)
    signature_of(signer).content = sign_sha256(key, attrs.encode(0x31))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def reverse_signed(src, key, out):
    ci = parse(read(src))
    signer = signer_infos(ci).children[0]
    signed_attrs(signer).children.reverse()
    resign(signer, key)
    write(out, ci.encode())


def long_form(src, key, out):
    ci = parse(read(src))
    signer = signer_infos(ci).children[0]
    attrs = signed_attrs(signer).children
    # The first attribute whose content fits in a short length: contentType.
    attrs[0].long_form = True
    resign(signer, key)
    write(out, ci.encode())


def indefinite_signer(src, out, unsigned):
    signer = signer_infos(parse(read(src))).children[0]
    if unsigned:
        # [1] { Attribute { 1.3.6.1.4.1.55555.9, SET { UTF8String } } }
        value = Node(0x0C, b"non firmato")
        attribute = Node(0x30, children=[oid("1.3.6.1.4.1.55555.9"),
                                          Node(0x31, children=[value])])
        signer.children.append(Node(0xA1, children=[attribute]))
    signer.indefinite = True
    write(out, signer.encode())


def ext_cert_info(cert, out):
    # Attribute { emailAddress, SET { IA5String } }
    value = Node(0x16, b"mario.rossi@example.it")
    attribute = Node(0x30, children=[oid("1.2.840.113549.1.9.1"),
                                      Node(0x31, children=[value])])
    info = Node(0x30, children=[Node(0x02, b"\x00"), parse(read(cert)),
                                Node(0x31, children=[attribute])])
    write(out, info.encode())


def assemble(body, sig, out):
    alg = bytes.fromhex("300d06092a864886f70d01010b0500")
    content = read(body) + alg + Node(0x03, b"\x00" + read(sig)).encode()
    write(out, b"\x30" + length_octets(len(content)) + content)


def make_set(out, tag, form, items):
    parts = []
    for item in items:
        path, item_tag = item.rsplit(":", 1)
        parts.append(parse(read(path)).encode(int(item_tag, 16)))
    body = b"".join(parts)
    t = bytes([int(tag, 16)])
    if form == "indefinite":
        write(out, t + b"\x80" + body + b"\x00\x00")
    else:
        write(out, t + length_octets(len(body)) + body)


def pem_der(path):
    import base64
    lines = read(path).decode().splitlines()
    start = lines.index("-----BEGIN CERTIFICATE-----")
    end = lines.index("-----END CERTIFICATE-----")
    return base64.b64decode("".join(lines[start + 1:end]))


MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
SIGNING_TIME = "1.2.840.113549.1.9.5"
CONTENT_TYPE = "1.2.840.113549.1.9.3"
SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47"


def attribute_index(signer, dotted):
    want = oid(dotted).content
    for i, a in enumerate(signed_attrs(signer).children):
        if a.children[0].content == want:
            return i
    raise ValueError("no attribute " + dotted)


def attribute_value(signer, dotted):
    return signed_attrs(signer).children[attribute_index(signer, dotted)].children[1].children[0]


def flip(node, at):
    b = bytearray(node.content)
    b[at] ^= 0x01
    node.content = bytes(b)


def tamper(src, case, out, arg=None):
    ci = parse(read(src))
    sd = ci.children[1].children[0]
    signers = signer_infos(ci)
    signer = signers.children[0]
    certs = next(c for c in sd.children if c.tag == 0xA0)
    attrs = signed_attrs(signer).children
    key = arg.split(":", 1)[0] if arg else None
    if case == "content-byte":
        flip(sd.children[2].children[1].children[0], 0)
    elif case == "md-value":
        flip(attribute_value(signer, MESSAGE_DIGEST), 0)
    elif case == "md-removed":
        del attrs[attribute_index(signer, MESSAGE_DIGEST)]
    elif case == "md-twice":
        attrs.append(parse(attrs[attribute_index(signer, MESSAGE_DIGEST)].encode()))
        resign(signer, key)
    elif case == "signing-time-digit":
        t = attribute_value(signer, SIGNING_TIME)
        b = bytearray(t.content)
        b[-2] = ord("0") + (b[-2] - ord("0") + 1) % 10
        t.content = bytes(b)
    elif case == "signature-byte":
        flip(signature_of(signer), 10)
    elif case in ("cert-subject-byte", "cert-serial-byte"):
        tbs = certs.children[0].children[0]
        if case == "cert-serial-byte":
            flip(tbs.children[1], len(tbs.children[1].content) - 1)
        else:
            value = tbs.children[5].children[-1].children[0].children[1]
            b = bytearray(value.content)
            b[0] = ord("Q") if b[0] != ord("Q") else ord("R")
            value.content = bytes(b)
    elif case == "cert-swap":
        certs.children[0] = parse(pem_der(arg))
    elif case in ("scv2-other", "scv2-no-dirname"):
        ess = attribute_value(signer, SIGNING_CERTIFICATE_V2).children[0].children[0]
        if case == "scv2-other":
            octets = next(c for c in ess.children if c.tag == 0x04)
            octets.content = hashlib.sha256(pem_der(arg.split(":", 1)[1])).digest()
        else:
            names = ess.children[-1].children[0]
            names.children = [Node(0x86, b"http://example.it/ca")]
        resign(signer, key)
    elif case == "scv2-sha224":
        ess = attribute_value(signer, SIGNING_CERTIFICATE_V2).children[0].children[0]
        at = next(i for i, c in enumerate(ess.children) if c.tag == 0x04)
        ess.children[at].content = hashlib.sha224(pem_der(arg.split(":", 1)[1])).digest()
        ess.children[:at] = [Node(0x30, children=[oid("2.16.840.1.101.3.4.2.4")])]
        resign(signer, key)
    elif case == "scv2-removed":
        del attrs[attribute_index(signer, SIGNING_CERTIFICATE_V2)]
        resign(signer, key)
    elif case == "content-type-removed":
        del attrs[attribute_index(signer, CONTENT_TYPE)]
        resign(signer, key)
    elif case == "content-type-twice":
        attrs.append(parse(attrs[attribute_index(signer, CONTENT_TYPE)].encode()))
        resign(signer, key)
    elif case == "content-type-other":
        attrs[attribute_index(signer, CONTENT_TYPE)].children[1].children[0] = oid(
            "1.2.840.113549.1.9.16.1.4")
        resign(signer, key)
    elif case == "sigalg-sha256rsa":
        kinds = [c.tag for c in signer.children]
        signer.children[kinds.index(0xA0) + 1] = Node(
            0x30, children=[oid("1.2.840.113549.1.1.11"), Node(0x05)])
    elif case in ("countersignature-garbage", "countersignature-nest"):
        unsigned = next(c for c in signer.children if c.tag == 0xA1)
        values = next(a for a in unsigned.children
                      if a.children[0].content == oid("1.2.840.113549.1.9.6").content).children[1]
        if case == "countersignature-garbage":
            values.children[0] = Node(0x02, b"\x05")
        else:
            inner = values.children[0]
            for _ in range(int(arg)):
                outer = parse(inner.encode())
                attribute = Node(0x30, children=[oid("1.2.840.113549.1.9.6"),
                                                  Node(0x31, children=[inner])])
                outer.children = [c for c in outer.children if c.tag != 0xA1] + [
                    Node(0xA1, children=[attribute])]
                inner = outer
            values.children[0] = inner
    elif case == "signed-data-version":
        sd.children[0].content = bytes([int(arg)])
    elif case == "keyid-byte":
        flip(next(c for c in signer.children if c.tag == 0x80), 0)
    elif case == "token-garbage":
        attribute = Node(0x30, children=[oid("1.2.840.113549.1.9.16.2.14"),
                                          Node(0x31, children=[Node(0x02, b"\x07")])])
        signer.children = [c for c in signer.children if c.tag != 0xA1] + [
            Node(0xA1, children=[attribute])]
    elif case == "graft-countersignature":
        other = parse(read(arg))
        donor = signer_infos(other).children[0]
        unsigned = next(c for c in donor.children if c.tag == 0xA1)
        target = signers.children[-1]
        target.children = [c for c in target.children if c.tag != 0xA1] + [unsigned]
        have = {c.encode() for c in certs.children}
        other_certs = next(c for c in other.children[1].children[0].children if c.tag == 0xA0)
        certs.children += [c for c in other_certs.children if c.encode() not in have]
    else:
        raise ValueError("unknown case " + case)
    write(out, ci.encode())


def merge_signers(out, paths):
    first = parse(read(paths[0]))
    sd = first.children[1].children[0]
    algorithms = sd.children[1]
    certs = next(c for c in sd.children if c.tag == 0xA0)
    signers = sd.children[-1]
    for path in paths[1:]:
        other = parse(read(path)).children[1].children[0]
        have = {c.encode() for c in algorithms.children}
        algorithms.children += [c for c in other.children[1].children if c.encode() not in have]
        have = {c.encode() for c in certs.children}
        other_certs = next(c for c in other.children if c.tag == 0xA0)
        certs.children += [c for c in other_certs.children if c.encode() not in have]
        signers.children += other.children[-1].children
    write(out, first.encode())


def set_order(paths):
    for path in sorted(paths, key=pem_der):
        print(path)


def definite(src, out):
    def strip(node):
        node.indefinite = False
        for c in node.children or []:
            strip(c)

    root = parse(read(src))
    strip(root)
    write(out, root.encode())


def splice_crls(src, crl, out, other):
    root = parse(read(src))
    signed_data = root.children[1].children[0]
    items = [parse(read(crl))]
    if other:
        items.append(Node(0xA1, children=[oid("1.3.6.1.4.1.55555.4"), Node(0x02, b"\x07")]))
    signed_data.children.insert(len(signed_data.children) - 1, Node(0xA1, children=items))
    write(out, root.encode())


def octets_of(node):
    """The octets of a string element, primitive or in pieces."""
    if not node.constructed():
        return node.content
    return b"".join(octets_of(c) for c in node.children)


def thirds(data):
    third = len(data) // 3
    return data[:third], data[third:len(data) - third], data[len(data) - third:]


def nested_pieces(data, depth, indefinite):
    """A constructed OCTET STRING over data, depth levels deep."""
    head, middle, tail = thirds(data)
    inner = nested_pieces(middle, depth - 1, not indefinite) if depth > 1 else Node(0x04, middle)
    node = Node(0x24, children=[Node(0x04, head), inner, Node(0x04, tail)])
    node.indefinite = indefinite
    return node


def nest_content(src, out, depth):
    root = parse(read(src))
    enveloped = root.children[1].children[0]
    kinds = [c.tag for c in enveloped.children]
    eci = enveloped.children[kinds.index(0x31) + 1]
    content = eci.children[2]
    data = octets_of(content)
    if depth > 0:
        head, middle, tail = thirds(data)
        pieces = [Node(0x04, head), nested_pieces(middle, depth, True), Node(0x04, tail)]
    else:
        pieces = [Node(0x04, data)]
    wrapper = Node(0xA0, children=pieces)
    wrapper.indefinite = True
    eci.children[2] = wrapper
    write(out, root.encode())


def nest_signed_content(src, out, depth):
    """[0] { OCTET STRING } whose string is constructed (indefinite): a
    piece, the middle third nested DEPTH more constructed levels deep
    (nested_pieces), a piece."""
    root = parse(read(src))
    signed_data = root.children[1].children[0]
    eci = signed_data.children[2]
    head, middle, tail = thirds(octets_of(eci.children[1].children[0]))
    string = Node(0x24, children=[Node(0x04, head), nested_pieces(middle, depth, False), Node(0x04, tail)])
    string.indefinite = True
    wrapper = Node(0xA0, children=[string])
    wrapper.indefinite = True
    eci.children[1] = wrapper
    write(out, root.encode())


def resign_signed(node, key):
    """A certificate or CRL: its signature redone over its to-be-signed
    part (sha256WithRSAEncryption, which it must already name)."""
    tbs = node.children[0]
    node.children[2] = Node(0x03, b"\x00" + sign_sha256(key, tbs.encode()))


def crl_no_next_update(src, key, out):
    crl = parse(pem_or_der(src))
    tbs = crl.children[0]
    # version?, signature, issuer, thisUpdate, nextUpdate?
    first = 1 if tbs.children[0].tag == 0x02 else 0
    next_update = first + 3
    if len(tbs.children) <= next_update or tbs.children[next_update].tag not in (0x17, 0x18):
        raise ValueError("no nextUpdate")
    del tbs.children[next_update]
    resign_signed(crl, key)
    write(out, crl.encode())


def extensions_of(cert):
    for child in cert.children[0].children:
        if child.tag == 0xA3:
            return child.children[0]
    raise ValueError("no extensions")


def cert_add_ext(src, key, out, donor, dotted, first=False):
    cert = parse(pem_or_der(src))
    wanted = oid(dotted).encode()
    found = [e for e in extensions_of(parse(pem_or_der(donor))).children
             if e.children[0].encode() == wanted]
    if not found:
        raise ValueError("the donor has no " + dotted)
    own = extensions_of(cert).children
    if first:
        own.insert(0, found[0])
    else:
        own.append(found[0])
    resign_signed(cert, key)
    write(out, cert.encode())


def retime(src, key, out, field, tag, text):
    node = parse(pem_or_der(src))
    tbs = node.children[0]
    time = Node(int(tag, 16), text.encode())
    if field in ("notBefore", "notAfter"):
        validity = tbs.children[4 if tbs.children[0].tag == 0xA0 else 3]
        validity.children[0 if field == "notBefore" else 1] = time
    else:
        first = 1 if tbs.children[0].tag == 0x02 else 0
        if field in ("thisUpdate", "nextUpdate"):
            tbs.children[first + (2 if field == "thisUpdate" else 3)] = time
        else:
            what, serial = field.split(":")
            entries = next(c for c in tbs.children[first + 3:] if c.tag == 0x30)
            entry = next(e for e in entries.children
                         if int.from_bytes(e.children[0].content, "big") == int(serial, 16))
            if what == "revocationDate":
                entry.children[1] = time
            else:
                wanted = oid("2.5.29.24").encode()
                ext = next(e for e in entry.children[2].children if e.children[0].encode() == wanted)
                ext.children[-1] = Node(0x04, time.encode())
    resign_signed(node, key)
    write(out, node.encode())


def pem_or_der(path):
    import base64
    data = read(path)
    if data[:1] == b"\x30":
        return data
    text = data.decode()
    body = text[text.index("-----BEGIN"):].split("\n", 1)[1]
    return base64.b64decode(body[:body.index("-----END")])


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    cmd, args = argv[1], argv[2:]
    if cmd == "reverse-signed" and len(args) == 3:
        reverse_signed(*args)
    elif cmd == "long-form" and len(args) == 3:
        long_form(*args)
    elif cmd == "indefinite-signer" and len(args) in (2, 3):
        indefinite_signer(args[0], args[1], args[2:] == ["--unsigned"])
    elif cmd == "ext-cert-info" and len(args) == 2:
        ext_cert_info(*args)
    elif cmd == "assemble" and len(args) == 3:
        assemble(*args)
    elif cmd == "set" and len(args) >= 3:
        make_set(args[0], args[1], args[2], args[3:])
    elif cmd == "definite" and len(args) == 2:
        definite(*args)
    elif cmd == "splice-crls" and len(args) in (3, 4):
        splice_crls(args[0], args[1], args[2], args[3:] == ["--other"])
    elif cmd == "nest-content" and len(args) >= 2:
        for item in args[1:]:
            depth, path = item.split(":", 1)
            nest_content(args[0], path, int(depth))
    elif cmd == "nest-signed-content" and len(args) >= 2:
        for item in args[1:]:
            depth, path = item.split(":", 1)
            nest_signed_content(args[0], path, int(depth))
    elif cmd == "crl-no-next-update" and len(args) == 3:
        crl_no_next_update(*args)
    elif cmd == "retime" and len(args) == 6:
        retime(*args)
    elif cmd == "cert-add-ext" and len(args) in (5, 6):
        cert_add_ext(*args[:5], first=args[5:] == ["FIRST"])
    elif cmd == "tamper" and len(args) in (3, 4):
        tamper(*args)
    elif cmd == "tamper-list" and len(args) == 1:
        for line in read(args[0]).decode().splitlines():
            if line:
                tamper(*line.split("\t"))
    elif cmd == "merge-signers" and len(args) >= 2:
        merge_signers(args[0], args[1:])
    elif cmd == "set-order" and args:
        set_order(args)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
