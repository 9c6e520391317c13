#!/usr/bin/python3
"""Local stand-in for the web time-stamp service, for tests only.

    tsa_server.py --pki DIR --log FILE [--user U --password P] [--lifetime S]

Listens on 127.0.0.1 on a free port, prints
TSA_URL=http://127.0.0.1:PORT/cdie/DtsService and answers the service's POST
forms (fTIPO = HASH-MARCA, CONTA-MARCA, VERIFICAHASH-ESITO) with
`openssl ts` behind it (DIR holds tsa.cnf and root.pem of make-pki.sh). It
stops by itself after the lifetime (120 s by default).

Each request is logged to FILE as one JSON line: path, Content-Type, the raw
body (as Latin-1 text) and the decoded fields in order.

A path prefix before /cdie/DtsService chooses a behaviour:
  /oneline     Base64 reply on one line (default: 64-column lines)
  /errno       "ERRNO=4300 ..." for every request
  /http500     HTTP 500 with the usual body (a valid Base64 reply for HASH-MARCA)
  /silent      no answer for 6 seconds, then the connection is closed
  /reject      a TimeStampResp with status rejection
  /otherhash   a token over another hash
  /big         a token over 8 KiB (it carries every certificate of DIR)
  /notbase64   a body that is not Base64
  /notutf8     a body that is not UTF-8
  /fixed       VERIFICAHASH-ESITO answers UTCTime=20120301100000Z SN=0000ABCD
  /redirect    307 to the normal service
Wrong credentials get "ERRNO=4300 credenziali errate".
"""
import argparse
import base64
import calendar
import hashlib
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "netfix"))
import fixture  # noqa: E402

SERVICE = "/cdie/DtsService"


def run(args, cwd, data=None):
    return subprocess.run(args, cwd=cwd, input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)


class Service:
    def __init__(self, pki, work):
        self.pki = pki
        self.work = work
        self.lock = threading.Lock()

    def reply(self, hash_hex, algorithm, chain=None):
        """DER TimeStampResp of openssl ts over hash_hex."""
        with self.lock:
            q = os.path.join(self.work, "q.tsq")
            r = os.path.join(self.work, "r.tsr")
            for f in (q, r):
                if os.path.exists(f):
                    os.unlink(f)
            res = run(["openssl", "ts", "-query", "-digest", hash_hex, "-" + algorithm,
                       "-cert", "-no_nonce", "-out", q], self.work)
            if res.returncode != 0:
                return None
            args = ["openssl", "ts", "-reply", "-config", os.path.join(self.pki, "tsa.cnf"),
                    "-queryfile", q, "-out", r]
            if chain:
                args += ["-chain", chain]
            run(args, self.work)
            if not os.path.exists(r):
                return None
            with open(r, "rb") as f:
                return f.read()

    def verify(self, hash_hex, marca):
        """(genTime digits, serial) when openssl ts -verify accepts, else None."""
        with self.lock:
            r = os.path.join(self.work, "v.tsr")
            try:
                der = base64.b64decode(marca, validate=False)
            except ValueError:
                return None
            with open(r, "wb") as f:
                f.write(der)
            res = run(["openssl", "ts", "-verify", "-digest", hash_hex, "-in", r,
                       "-CAfile", os.path.join(self.pki, "root.pem")], self.work)
            if res.returncode != 0:
                return None
            text = run(["openssl", "ts", "-reply", "-in", r, "-text"], self.work).stdout
            when = serial = None
            for line in text.decode("utf-8", "replace").splitlines():
                if line.startswith("Time stamp:"):
                    stamp = " ".join(line.split(":", 1)[1].split())
                    stamp = stamp.split(".")[0] if "." in stamp.split()[2] else stamp
                    stamp = stamp.replace(" GMT", "")
                    t = time.strptime(stamp.split(".")[0], "%b %d %H:%M:%S %Y")
                    when = time.strftime("%Y%m%d%H%M%S", time.gmtime(calendar.timegm(t)))
                if line.startswith("Serial number:"):
                    serial = int(line.split(":", 1)[1].strip(), 16)
            if when is None or serial is None:
                return None
            return when, "%08X" % serial


def make_handler(service, args, log_lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def send(self, code, body):
            if self.path.startswith("/http500/"):
                code = 500
            if isinstance(body, str):
                body = body.encode("utf-8")
            self.send_response(code)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length > 1 << 20:
                self.send(413, "troppo grande")
                return
            raw = self.rfile.read(length)
            try:
                fields = urllib.parse.parse_qsl(raw.decode("utf-8"), keep_blank_values=True,
                                                strict_parsing=False)
            except UnicodeDecodeError:
                fields = []
            with log_lock, open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"path": self.path,
                                    "content_type": self.headers.get("Content-Type"),
                                    "raw": raw.decode("latin-1"),
                                    "fields": fields}) + "\n")
            path = self.path
            if not path.endswith(SERVICE):
                self.send(404, "")
                return
            mode = path[:-len(SERVICE)].strip("/")
            if mode == "redirect":
                self.send_response(307)
                self.send_header("Location", SERVICE)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
            self.answer(mode, dict(fields))

        def answer(self, mode, f):
            if mode == "silent":
                time.sleep(6)
                self.close_connection = True
                return
            if mode == "errno":
                self.send(200, "ERRNO=4300 Errori nei parametri passati dal client alla servlet")
                return
            kind = f.get("fTIPO")
            if kind in ("HASH-MARCA", "CONTA-MARCA") and (
                    f.get("fUSER") != args.user or f.get("fPSW") != args.password):
                self.send(200, "ERRNO=4300 credenziali errate")
                return
            if kind == "CONTA-MARCA":
                self.send(200, "ESITO = OK DESCR = 42 marche disponibili")
            elif kind == "HASH-MARCA":
                self.hash_marca(mode, f.get("fHASH", ""))
            elif kind == "VERIFICAHASH-ESITO":
                if mode == "fixed":
                    self.send(200, "UTCTime=20120301100000Z SN=0000ABCD")
                    return
                got = service.verify(f.get("fHASH", ""), f.get("fMARCA", ""))
                if got is None:
                    self.send(200, "ESITO = KO")
                else:
                    self.send(200, "UTCTime=%sZ SN=%s" % got)
            else:
                self.send(200, "ERRNO=4300 fTIPO sconosciuto")

        def hash_marca(self, mode, h):
            alg = {40: "sha1", 64: "sha256"}.get(len(h))
            if alg is None:
                self.send(200, "ERRNO=4300 fHASH errato")
                return
            if mode == "notbase64":
                self.send(200, "questa non è una marca temporale %%%")
                return
            if mode == "notutf8":
                self.send(200, b"\xff\xfe\xfd marca")
                return
            chain = None
            if mode == "reject":
                h, alg = h[:32], "md5"
            elif mode == "otherhash":
                h = hashlib.new(alg, h.encode()).hexdigest()
            elif mode == "big":
                chain = os.path.join(service.work, "many.pem")
                with open(chain, "wb") as out:
                    for name in sorted(os.listdir(args.pki)):
                        if name.endswith(".pem"):
                            with open(os.path.join(args.pki, name), "rb") as pem:
                                out.write(pem.read())
            der = service.reply(h, alg, chain)
            if der is None:
                self.send(200, "ERRNO=4600 openssl ts non ha risposto")
                return
            text = base64.b64encode(der).decode("ascii")
            if mode != "oneline":
                text = "\n".join(text[i:i + 64] for i in range(0, len(text), 64)) + "\n"
            self.send(200, text)

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pki", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--user", default="mario")
    p.add_argument("--password", default="p&+%=è ok")
    p.add_argument("--lifetime", type=float, default=120)
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="orvo-tsa-")
    service = Service(os.path.abspath(args.pki), work)
    server = fixture.http_server(make_handler(service, args, threading.Lock()))
    fixture.serve(server, "TSA", SERVICE, args.lifetime,
                  lambda: subprocess.run(["rm", "-rf", work], check=False))


if __name__ == "__main__":
    sys.exit(main())
