#!/usr/bin/env python3
"""Builds PKCS#7 signed and enveloped data (RFC 2315 section 11) from parts
made by the openssl command line tool: no openssl command writes this type.

    sae.py DOC RECIPIENT SIGNER SIGNER_KEY FORM:OUT...

Each OUT gets ContentInfo { signedAndEnvelopedData, [0] SignedAndEnvelopedData {
1, { RecipientInfo for RECIPIENT }, { sha256 }, EncryptedContentInfo { data,
des-ede3-cbc with its IV, [0] the encrypted DOC }, [0] { SIGNER },
{ SignerInfo by SIGNER } } }:
  - the content key and IV come from `openssl rand`, the key is wrapped for
    RECIPIENT by `openssl pkeyutl -encrypt` (RSA PKCS#1 v1.5), the content is
    encrypted by `openssl enc -des-ede3-cbc`;
  - the signer's authenticated attributes (contentType data, messageDigest
    from `openssl dgst -sha256`) are signed as a SET by `openssl dgst -sha256
    -sign SIGNER_KEY`; in the -noattr forms there are none and the signature
    is over DOC itself. The signature is not encrypted again with the content
    key (as openssl's own PKCS#7 code does).
FORM is der, ber, der-noattr or ber-noattr; in the ber forms the
ContentInfo, its [0], the structure and the encrypted content info are in
indefinite form, the encrypted content in 1000-byte pieces. Every OUT has
the same content key. RECIPIENT and SIGNER are PEM certificates.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from der import Node, oid, parse, read, write  # noqa: E402

RSA = "1.2.840.113549.1.1.1"
SHA256 = "2.16.840.1.101.3.4.2.1"
DATA = "1.2.840.113549.1.7.1"


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], check=True, input=stdin,
                          stdout=subprocess.PIPE).stdout


def algorithm(dotted, parameter=None):
    return Node(0x30, children=[oid(dotted), parameter or Node(0x05)])


def certificate(cert_pem):
    """The certificate and its IssuerAndSerialNumber."""
    cert = parse(openssl("x509", "-in", cert_pem, "-outform", "DER"))
    tbs = cert.children[0]
    at = 1 if tbs.children[0].tag == 0xA0 else 0
    return cert, Node(0x30, children=[tbs.children[at + 2], tbs.children[at]])


def attribute(dotted, value):
    return Node(0x30, children=[oid(dotted), Node(0x31, children=[value])])


def build(form, wrapped, encrypted, iv_hex, recipient, signer, signed, signature):
    """recipient and signer: (DER certificate node, IssuerAndSerialNumber node)."""
    ri = Node(0x30, children=[Node(0x02, b"\x00"), recipient[1],
                              algorithm(RSA), Node(0x04, wrapped)])
    si_parts = [Node(0x02, b"\x01"), signer[1], algorithm(SHA256)]
    if signed:
        si_parts.append(signed)
    si_parts += [algorithm(RSA), Node(0x04, signature)]
    cipher = algorithm("1.2.840.113549.3.7", Node(0x04, bytes.fromhex(iv_hex)))
    ber = form.startswith("ber")
    if ber:
        pieces = [Node(0x04, encrypted[i:i + 1000]) for i in range(0, len(encrypted), 1000)]
        content = Node(0xA0, children=pieces)
        content.indefinite = True
    else:
        content = Node(0x80, encrypted)
    eci = Node(0x30, children=[oid(DATA), cipher, content])
    sae = Node(0x30, children=[Node(0x02, b"\x01"), Node(0x31, children=[ri]),
                               Node(0x31, children=[algorithm(SHA256)]), eci,
                               Node(0xA0, children=[signer[0]]),
                               Node(0x31, children=[Node(0x30, children=si_parts)])])
    explicit = Node(0xA0, children=[sae])
    info = Node(0x30, children=[oid("1.2.840.113549.1.7.4"), explicit])
    if ber:
        for node in (info, explicit, sae, eci):
            node.indefinite = True
    return info.encode()


FORMS = ("der", "ber", "der-noattr", "ber-noattr")


def main(argv):
    if len(argv) < 6 or any(":" not in a or a.split(":", 1)[0] not in FORMS for a in argv[5:]):
        sys.exit(__doc__)
    doc, recipient, signer, signer_key = argv[1:5]
    outputs = [a.split(":", 1) for a in argv[5:]]
    with tempfile.TemporaryDirectory() as d:
        key_hex = openssl("rand", "-hex", "24").decode().strip()
        iv_hex = openssl("rand", "-hex", "8").decode().strip()
        key_file = os.path.join(d, "key")
        write(key_file, bytes.fromhex(key_hex))
        wrapped = openssl("pkeyutl", "-encrypt", "-certin", "-inkey", recipient, "-in", key_file)
        encrypted = openssl("enc", "-des-ede3-cbc", "-K", key_hex, "-iv", iv_hex, "-in", doc)
        signatures = {}
        if any(not f.endswith("noattr") for f, _ in outputs):
            digest = openssl("dgst", "-sha256", "-binary", doc)
            attrs = [attribute("1.2.840.113549.1.9.3", oid(DATA)),
                     attribute("1.2.840.113549.1.9.4", Node(0x04, digest))]
            attrs.sort(key=lambda a: a.encode())
            signed = Node(0xA0, children=attrs)
            attrs_file = os.path.join(d, "attrs")
            write(attrs_file, signed.encode(0x31))
            signatures[False] = (signed, openssl("dgst", "-sha256", "-sign", signer_key, attrs_file))
        if any(f.endswith("noattr") for f, _ in outputs):
            signatures[True] = (None, openssl("dgst", "-sha256", "-sign", signer_key, doc))
    recipient_cert, signer_cert = certificate(recipient), certificate(signer)
    for form, path in outputs:
        signed, signature = signatures[form.endswith("noattr")]
        write(path, build(form, wrapped, encrypted, iv_hex, recipient_cert, signer_cert, signed,
                          signature))


if __name__ == "__main__":
    main(sys.argv)
