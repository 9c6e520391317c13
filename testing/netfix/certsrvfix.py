#!/usr/bin/python3
"""Local remote certificate-check server for the network client tests:
XML documents framed by a 4-byte big-endian length, one exchange per
connection.

    certsrvfix.py --dir DIR [--release TEXT] [--download N] [--answers FILE]

Prints CERTSRV_URL=http://127.0.0.1:PORT. Each request is written as
DIR/request-N.xml (N from 1). An opening request (opCode 100) gets a root
element with the attributes release and downloadCRL. A check request's
"cert" text is a ';'-separated list of NAME=VALUE: each becomes an element
NAME with text VALUE in the reply, except the key "hostile", which picks a
broken reply instead: "length" announces FFFFFFFF bytes, "badxml" sends a
framed text that is not XML, "close" closes in the middle of the reply,
"silent" never answers and keeps the connection open until the client
closes it.

With --answers, a "cert" text that is a Base64 certificate is answered from
FILE, read at each request: one line per certificate, its SHA-256
fingerprint (hex, colons allowed, as `openssl x509 -fingerprint -sha256`
prints it after "=") or "*" for any other, a tab, then the NAME=VALUE list
as above ("errorCode=1408;crlRevocationDate=261213154704Z"). A certificate
without a line is answered errorCode 1436 (not checked).
"""
import argparse
import base64
import binascii
import hashlib
import os
import socketserver
import struct
import sys
import threading
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402


def answer_for(path, text):
    """The NAME=VALUE list FILE gives for the certificate in text, or None
    when text is no Base64 certificate."""
    try:
        der = base64.b64decode("".join(text.split()), validate=True)
    except (binascii.Error, ValueError):
        return None
    if not der.startswith(b"\x30"):
        return None
    key = hashlib.sha256(der).hexdigest()
    fallback = "errorCode=1436"
    with open(path) as f:
        for line in f.read().splitlines():
            name, _, fields = line.partition("\t")
            name = name.replace(":", "").lower()
            if name == key:
                return fields
            if name == "*":
                fallback = fields
    return fallback


def make_handler(args):
    lock = threading.Lock()
    count = [0]

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                n = struct.unpack(">I", fixture.exact(self.request, 4))[0]
                text = fixture.exact(self.request, n)
            except (EOFError, OSError):
                return
            with lock:
                count[0] += 1
                path = os.path.join(args.dir, "request-%d.xml" % count[0])
            with open(path, "wb") as f:
                f.write(text)
            root = ET.fromstring(text)
            if root.findtext("opCode") == "100":
                reply = ET.Element("aubadeResponse", release=args.release,
                                   downloadCRL=args.download)
                self.send(ET.tostring(reply))
                return
            text = root.findtext("cert") or ""
            if args.answers:
                text = answer_for(args.answers, text) or text
            fields = [f.split("=", 1) for f in text.split(";") if "=" in f]
            reply = ET.Element("aubadeResponse")
            for name, value in fields:
                if name == "hostile":
                    return self.hostile(value)
                ET.SubElement(reply, name).text = value
            self.send(ET.tostring(reply))

        def send(self, body):
            self.request.sendall(struct.pack(">I", len(body)) + body)

        def hostile(self, mode):
            if mode == "length":
                self.request.sendall(b"\xff\xff\xff\xff<a>")
            elif mode == "badxml":
                self.send(b"<aubadeResponse><errorCode>0</errorCode>")
            elif mode == "close":
                self.request.sendall(struct.pack(">I", 100) + b"<aubadeResponse><error")
            elif mode == "silent":
                # Until the client gives up and closes: only its own
                # time-out can end the exchange.
                try:
                    while self.request.recv(4096):
                        pass
                except OSError:
                    pass

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--release", default="3.1.4")
    p.add_argument("--download", default="2")
    p.add_argument("--answers")
    args = p.parse_args()
    fixture.serve(fixture.tcp_server(make_handler(args)), "CERTSRV")


if __name__ == "__main__":
    main()
