#!/usr/bin/env python3
"""Judges verification result documents with outside tools.

  result-judge.py values RNG DOC [DOC ...]
      Per DOC: "document\\x01DOC\\x00", xmllint --relaxng RNG on it as
      "grammar\\x01<xmllint's exit status and messages>\\x00", then "<path>\\x01<text>\\x00" per element ("/aubade/signedData[2]/signer/CN",
      an index only past the first of a name) and "<path>/@<name>\\x01<value>\\x00"
      per attribute.

  result-judge.py render RNG DOC CERT [DOC CERT ...]
      Each DOC holds one signer rendered from the DER certificate CERT. Its
      items must match openssl: "serial" the value of `x509 -serial`; the
      children of "subject" and "issuer" the values of `x509 -subject
      -issuer -nameopt multiline,utf8,-esc_msb`; "certNotBefore" and
      "certNotAfter" the first two times of `asn1parse`; "certificate" the
      PEM of `x509`, without the newline after its END line. Every DOC must
      pass the grammar. Prints one line per mismatch; exit status 1 when
      there is one.
"""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

ENV = {k: v for k, v in os.environ.items()
       if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")}


def run(args):
    return subprocess.run(args, capture_output=True, env=ENV)


def grammar(rng, docs):
    r = run(["xmllint", "--noout", "--relaxng", rng] + docs)
    return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")


def walk(element, path, out):
    for name, value in element.attrib.items():
        out.append((path + "/@" + name, value))
    out.append((path, element.text or ""))
    seen = {}
    for child in element:
        if not isinstance(child.tag, str):
            continue
        seen[child.tag] = seen.get(child.tag, 0) + 1
        n = seen[child.tag]
        walk(child, path + "/" + child.tag + ("" if n == 1 else "[%d]" % n), out)


def values(rng, docs):
    out = []
    for doc in docs:
        rc, messages = grammar(rng, [doc])
        out += [("document", doc), ("grammar", "%d %s" % (rc, messages))]
        try:
            root = ET.parse(doc).getroot()
        except ET.ParseError:
            continue
        walk(root, "/" + root.tag, out)
    sys.stdout.buffer.write(b"".join(
        k.encode() + b"\x01" + v.encode("utf-8", "surrogateescape") + b"\x00" for k, v in out))
    return 0


def strip_zeros(hex_text):
    return hex_text.strip().upper().lstrip("0") or "0"


def openssl_items(cert):
    shown = run(["openssl", "x509", "-inform", "DER", "-in", cert, "-serial", "-subject",
                 "-issuer", "-nameopt", "multiline,utf8,-esc_msb"]).stdout.decode("utf-8")
    items = {"subject": [], "issuer": []}
    current = None
    pem = []
    for line in shown.split("\n"):
        if line.startswith("serial="):
            items["serial"] = line[len("serial="):]
        elif line in ("subject=", "issuer="):
            current = line[:-1]
        elif line.startswith("-----BEGIN") or pem:
            current = None
            pem.append(line)
        elif current and " = " in line:
            items[current].append(line.split(" = ", 1)[1])
    items["certificate"] = "\n".join(pem).rstrip("\n")
    parsed = run(["openssl", "asn1parse", "-inform", "DER", "-in", cert]).stdout.decode()
    times = [l.rsplit(":", 1)[1].strip() for l in parsed.split("\n")
             if "UTCTIME" in l or "GENERALIZEDTIME" in l]
    items["times"] = times[:2]
    return items


def render(rng, pairs):
    bad = []
    rc, messages = grammar(rng, [d for d, _ in pairs])
    if rc != 0:
        bad.append("grammar: " + messages)
    for doc, cert in pairs:
        want = openssl_items(cert)
        signer = ET.parse(doc).getroot().find("signedData/signer")
        if signer is None:
            bad.append("%s: no signer" % doc)
            continue

        def text(name):
            e = signer.find(name)
            return None if e is None else (e.text or "")

        if strip_zeros(text("serial") or "") != strip_zeros(want.get("serial", "")):
            bad.append("%s: serial %r, openssl %r" % (cert, text("serial"), want.get("serial")))
        for name in ("subject", "issuer"):
            got = [(e.text or "") for e in signer.find(name) or []]
            if got != want[name]:
                bad.append("%s: %s %r, openssl %r" % (cert, name, got, want[name]))
        got_times = [text("certNotBefore"), text("certNotAfter")]
        if got_times != want["times"]:
            bad.append("%s: times %r, asn1parse %r" % (cert, got_times, want["times"]))
        if text("certificate") != want["certificate"]:
            bad.append("%s: certificate %r, openssl %r" % (cert, text("certificate"),
                                                            want["certificate"]))
    for line in bad:
        print(line)
    return 1 if bad else 0


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "values":
        return values(sys.argv[2], sys.argv[3:])
    if len(sys.argv) >= 5 and sys.argv[1] == "render" and len(sys.argv) % 2 == 1:
        args = sys.argv[3:]
        return render(sys.argv[2], list(zip(args[0::2], args[1::2])))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
