#!/usr/bin/python3
"""Local remote certificate-check server for the network client tests:
XML documents framed by a 4-byte big-endian length, one exchange per
connection.

    certsrvfix.py --dir DIR [--release TEXT] [--download N]

Prints CERTSRV_URL=http://127.0.0.1:PORT. Each request is written as
DIR/request-N.xml (N from 1). An opening request (opCode 100) gets a root
element with the attributes release and downloadCRL. A check request's
"cert" text is a ';'-separated list of NAME=VALUE: each becomes an element
NAME with text VALUE in the reply, except the key "hostile", which picks a
broken reply instead: "length" announces FFFFFFFF bytes, "badxml" sends a
framed text that is not XML, "close" closes in the middle of the reply,
"silent" never answers.
"""
import argparse
import os
import socketserver
import struct
import sys
import threading
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402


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
            fields = [f.split("=", 1) for f in (root.findtext("cert") or "").split(";") if "=" in f]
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
                time.sleep(30)

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--release", default="3.1.4")
    p.add_argument("--download", default="2")
    args = p.parse_args()
    fixture.serve(fixture.tcp_server(make_handler(args)), "CERTSRV")


if __name__ == "__main__":
    main()
