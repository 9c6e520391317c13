#!/usr/bin/python3
"""Local HTTP server for the network client tests.

    httpfix.py --root DIR --log FILE [--lifetime S]

Prints HTTP_URL=http://127.0.0.1:PORT and logs every request as one JSON
line (method, target as sent, headers in order, body as Latin-1 text).
Requests with an absolute URI are answered as a proxy would, for the path
of that URI. The first path segment chooses a behaviour; NAME is a file of
DIR, served with Content-Length and Last-Modified from its mtime:

  /files/NAME           the file
  /nolm/NAME            the file without Last-Modified
  /lm/HEX/NAME          the file with "Last-Modified: " and the bytes of HEX
  /keepalive/NAME       HTTP/1.1, the connection kept open afterwards
  /chunked/NAME         HTTP/1.1 chunked, in 1000-byte chunks, kept open
  /noclose/NAME         no Content-Length, HTTP/1.1, kept open (never ends)
  /redirect/N/NAME      N relative 302s (header "LOCATION"), then /files/NAME
  /absredirect/NAME     301 to the absolute URL of /files/NAME
  /html/NAME            a page linking to /files/NAME
  /relhtml/NAME         a page linking relatively to ../files/NAME
  /status/CODE          that status with a text body
  /loop                 302 to itself
  /selflink             a page linking to itself
  /otherscheme          302 to https://127.0.0.1/
  /endless              200 and an endless Base64-looking body
  /biglength            Content-Length 4294967296 and 10 bytes, then close
  /bigder               a DER header announcing 3 GiB and 10 bytes, kept open
  /slowheaders          a header line that never ends, a byte every 0.2 s
  /slowbody             headers, then a body that never ends, a byte every 0.2 s
                        (the slow routes log {"method": "CLOSED", "target": ...}
                        once the client has gone)
  /slowredirect/N/MS/NAME  after MS milliseconds a 302 to
                        /slowredirect/N-1/MS/NAME, from N = 0 to /files/NAME
  /manyheaders          100 header lines
  /longline             a 10 KB header line
  /nostatus             no status line, then a DER body
  /echo                 POST: the body back (200, application/octet-stream)
  /nocontinue           POST with Expect: 100-continue: never sends 100
  /delay/MS/NAME        the file after MS milliseconds
  /reply/NAME           any request (GET or POST) answered with the file as
                        application/ocsp-response
"""
import argparse
import email.utils
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402
import http.server  # noqa: E402
import urllib.parse  # noqa: E402


def make_handler(root, log):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *_):
            pass

        def raw(self, data):
            try:
                self.wfile.write(data)
                self.wfile.flush()
                return True
            except OSError:
                return False

        def hold(self):
            """Keeps the connection open until the client closes it: a
            client that waits for the server's close never ends."""
            try:
                while self.connection.recv(4096):
                    pass
            except OSError:
                pass

        def drip(self, byte):
            """One byte every 0.2 s until the client goes away."""
            while self.raw(byte):
                time.sleep(0.2)
            log.write({"method": "CLOSED", "target": self.path, "headers": [], "body": ""})

        def record(self, body=b""):
            log.write({"method": self.command, "target": self.path,
                       "headers": [[k, v] for k, v in self.headers.items()],
                       "body": body.decode("latin-1")})

        def path_only(self):
            target = self.path
            if "://" in target:
                target = "/" + target.split("://", 1)[1].split("/", 1)[-1]
            return urllib.parse.urlsplit(target).path

        def reply(self, status, body, headers=(), version="HTTP/1.0", length=True):
            out = "%s %d X\r\n" % (version, status)
            for k, v in headers:
                out += "%s: %s\r\n" % (k, v)
            if length:
                out += "Content-Length: %d\r\n" % len(body)
            self.raw((out + "\r\n").encode("latin-1") + body)

        def file(self, name):
            p = os.path.join(root, os.path.basename(name))
            if not name or not os.path.isfile(p):
                return None, None
            with open(p, "rb") as f:
                data = f.read()
            return data, email.utils.formatdate(os.path.getmtime(p), usegmt=True)

        def do_GET(self):
            self.record()
            self.route(self.path_only())

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            path = self.path_only()
            if path == "/nocontinue":
                time.sleep(0.2)
            body = self.rfile.read(n) if n else b""
            self.record(body)
            if path in ("/echo", "/nocontinue"):
                self.reply(200, body, [("Content-Type", "application/octet-stream")])
            else:
                self.route(path)

        do_PUT = do_POST

        def send_response_only(self, code, message=None):
            # The automatic "100 Continue" of the base class, except where a
            # server that never sends it is wanted.
            if code == 100 and self.path_only() == "/nocontinue":
                return
            super().send_response_only(code, message)

        def route(self, path):
            parts = path.split("/")
            mode = parts[1] if len(parts) > 1 else ""
            rest = "/".join(parts[2:])
            if mode in ("files", "nolm", "keepalive", "chunked", "noclose"):
                data, stamp = self.file(rest)
                if data is None:
                    return self.reply(404, b"not found")
                headers = [] if mode == "nolm" else [("Last-Modified", stamp)]
                if mode == "files" or mode == "nolm":
                    return self.reply(200, data, headers)
                if mode == "keepalive":
                    self.reply(200, data, headers + [("Connection", "keep-alive")], "HTTP/1.1")
                    return self.hold()
                if mode == "noclose":
                    self.reply(200, data, headers, "HTTP/1.1", length=False)
                    return self.hold()
                out = [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"]
                for i in range(0, len(data), 1000):
                    c = data[i:i + 1000]
                    out.append(b"%x\r\n" % len(c) + c + b"\r\n")
                self.raw(b"".join(out) + b"0\r\n\r\n")
                return self.hold()
            if mode == "lm":
                data, _ = self.file("/".join(parts[3:]))
                if data is None:
                    return self.reply(404, b"not found")
                return self.reply(200, data, [("Last-Modified", bytes.fromhex(parts[2]).decode("latin-1"))])
            if mode == "delay":
                time.sleep(int(parts[2]) / 1000.0)
                data, stamp = self.file("/".join(parts[3:]))
                if data is None:
                    return self.reply(404, b"not found")
                return self.reply(200, data, [("Last-Modified", stamp)])
            if mode == "reply":
                data, _ = self.file(rest)
                if data is None:
                    return self.reply(404, b"not found")
                return self.reply(200, data, [("Content-Type", "application/ocsp-response")])
            if mode == "redirect":
                n = int(parts[2])
                name = "/".join(parts[3:])
                where = "../%d/%s" % (n - 1, name) if n > 0 else "/files/" + name
                return self.reply(302, b"", [("LOCATION", where)])
            if mode == "slowredirect":
                n, ms = int(parts[2]), int(parts[3])
                name = "/".join(parts[4:])
                time.sleep(ms / 1000.0)
                where = "/slowredirect/%d/%d/%s" % (n - 1, ms, name) if n > 0 else "/files/" + name
                return self.reply(302, b"", [("Location", where)])
            if mode == "absredirect":
                port = self.server.server_address[1]
                return self.reply(301, b"", [("Location", "http://127.0.0.1:%d/files/%s" % (port, rest))])
            if mode == "html":
                page = ('<html><body><A HREF="/files/%s">here</A></body></html>' % rest).encode()
                return self.reply(200, page, [("Content-Type", "text/html; charset=utf-8")])
            if mode == "relhtml":
                page = ("<html><a href='../files/%s'>x</a></html>" % rest).encode()
                return self.reply(200, page, [("Content-Type", "Text/HTML")])
            if mode == "status":
                return self.reply(int(rest), b"<html>error page</html>", [("Content-Type", "text/html")])
            if mode == "loop":
                return self.reply(302, b"", [("Location", "/loop")])
            if mode == "selflink":
                return self.reply(200, b'<a href="/selflink">', [("Content-Type", "text/html")])
            if mode == "otherscheme":
                return self.reply(302, b"", [("Location", "https://127.0.0.1/x.crl")])
            if mode == "endless":
                self.raw(b"HTTP/1.0 200 OK\r\n\r\n")
                while self.raw(b"QUFB" * 16384):
                    pass
                return
            if mode == "biglength":
                self.raw(b"HTTP/1.0 200 OK\r\nContent-Length: 4294967296\r\n\r\n0123456789")
                return
            if mode == "bigder":
                self.raw(b"HTTP/1.0 200 OK\r\n\r\n\x30\x84\xc0\x00\x00\x00" + b"\x00" * 10)
                return self.hold()
            if mode == "slowheaders":
                self.raw(b"HTTP/1.0 200 OK\r\nX-Slow: ")
                return self.drip(b"a")
            if mode == "slowbody":
                self.raw(b"HTTP/1.0 200 OK\r\nContent-Length: 1000005\r\n\r\n\x30\x83\x0f\x42\x40")
                return self.drip(b"\x00")
            if mode == "manyheaders":
                data, _ = self.file("small.der")
                return self.reply(200, data, [("X-Filler-%d" % i, "v") for i in range(100)])
            if mode == "longline":
                data, _ = self.file("small.der")
                return self.reply(200, data, [("X-Long", "a" * 10240)])
            if mode == "nostatus":
                data, _ = self.file("small.der")
                self.raw(b"Content-Length: %d\r\n\r\n" % len(data) + data)
                return
            self.reply(404, b"unknown")

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log", default="")
    p.add_argument("--lifetime", type=float, default=0)
    args = p.parse_args()
    server = fixture.http_server(make_handler(os.path.abspath(args.root), fixture.JsonLog(args.log)))
    fixture.serve(server, "HTTP", "", args.lifetime)


if __name__ == "__main__":
    sys.exit(main())
