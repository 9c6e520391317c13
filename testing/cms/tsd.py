#!/usr/bin/env python3
"""Builds RFC 5544 time-stamped data files around tokens made by openssl ts.

    tsd.py item OUT TOKEN [CRL]    TimeStampAndCRL { TOKEN, CRL }
    tsd.py tsd OUT FORM [--uri URI] [--meta META] [--content DOC]
           [--segment N] EVIDENCE
        ContentInfo { id-ct-timestampedData, [0] TimeStampedData {
        1, URI, META, DOC, EVIDENCE } }; FORM is definite or indefinite
        (indefinite: the ContentInfo, its [0], the TimeStampedData, the
        MetaData, the [0] evidence list and its items in 80 form, the
        content as 24 80 of N-byte segments, N 16 by default).
        EVIDENCE is one of
            tst ITEM...     [0] { the TimeStampAndCRL files }
            other           [2] { 1.3.6.1.4.1.55555.8, SEQUENCE { INTEGER 5,
                            UTF8String }, OCTET STRING 01 02 03 } (the
                            value: the two elements after the OID)
            ers             [1] { an RFC 4998 EvidenceRecord with version 1
                            and sha256 }

TOKEN, CRL, ITEM and META are DER files; tokens are left as they are.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from der import Node, oid, parse, read, write  # noqa: E402

TSD_OID = "1.2.840.113549.1.9.16.1.31"


def item(out, token, crl=None):
    children = [parse(read(token))]
    if crl:
        children.append(parse(read(crl)))
    write(out, Node(0x30, children=children).encode())


def other_evidence():
    value = Node(0x30, children=[Node(0x02, b"\x05"), Node(0x0C, "valore ignoto".encode())])
    return Node(0xA2, children=[oid("1.3.6.1.4.1.55555.8"), value, Node(0x04, b"\x01\x02\x03")])


def ers_evidence():
    sha256 = Node(0x30, children=[oid("2.16.840.1.101.3.4.2.1")])
    hash_tree = Node(0x30, children=[Node(0x30, children=[Node(0x04, bytes(32))])])
    chain = Node(0x30, children=[Node(0x30, children=[hash_tree])])
    record = Node(0x30, children=[Node(0x02, b"\x01"), Node(0x30, children=[sha256]), chain])
    return Node(0xA1, children=[record])


def tsd(out, form, args):
    uri = meta = content = None
    segment = 16
    while args and args[0].startswith("--"):
        flag, value, args = args[0], args[1], args[2:]
        if flag == "--uri":
            uri = value
        elif flag == "--meta":
            meta = value
        elif flag == "--content":
            content = value
        elif flag == "--segment":
            segment = int(value)
        else:
            sys.exit(__doc__)
    indefinite = form == "indefinite"
    kind, rest = args[0], args[1:]
    if kind == "tst":
        items = [parse(read(p)) for p in rest]
        for i in items:
            i.indefinite = indefinite
        evidence = Node(0xA0, children=items)
    elif kind == "other":
        evidence = other_evidence()
    elif kind == "ers":
        evidence = ers_evidence()
    else:
        sys.exit(__doc__)
    evidence.indefinite = indefinite

    members = [Node(0x02, b"\x01")]
    if uri is not None:
        members.append(Node(0x16, uri.encode()))
    if meta:
        m = parse(read(meta))
        m.indefinite = indefinite
        members.append(m)
    if content:
        data = read(content)
        if indefinite:
            pieces = [Node(0x04, data[i:i + segment]) for i in range(0, len(data), segment)]
            c = Node(0x24, children=pieces)
            c.indefinite = True
        else:
            c = Node(0x04, data)
        members.append(c)
    members.append(evidence)
    body = Node(0x30, children=members)
    wrapper = Node(0xA0, children=[body])
    ci = Node(0x30, children=[oid(TSD_OID), wrapper])
    for n in (body, wrapper, ci):
        n.indefinite = indefinite
    write(out, ci.encode())


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    cmd, args = argv[1], argv[2:]
    if cmd == "item" and len(args) in (2, 3):
        item(*args)
    elif cmd == "tsd" and len(args) >= 3 and args[1] in ("definite", "indefinite"):
        tsd(args[0], args[1], args[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
