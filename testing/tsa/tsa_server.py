#!/usr/bin/python3
"""Local stand-in for the web time-stamp service, for tests only.

    tsa_server.py --pki DIR --log FILE [--user U --password P] [--lifetime S]
    tsa_server.py --pki DIR --reply MODE --digest HEX --out FILE

Listens on 127.0.0.1 on a free port, prints
TSA_URL=http://127.0.0.1:PORT/cdie/DtsService and answers the service's POST
forms (fTIPO = HASH-MARCA, CONTA-MARCA, VERIFICAHASH-ESITO) with
`openssl ts` behind it (DIR holds tsa.cnf and root.pem of make-pki.sh). It
stops when the process that started it is gone, or after --lifetime seconds
when that is given.

Each request is logged to FILE as one JSON line: path, Content-Type, the raw
body (as Latin-1 text) and the decoded fields in order.

A path prefix before /cdie/DtsService chooses a behaviour:
  /oneline     Base64 reply on one line (default: 64-column lines)
  /errno       "ERRNO=4300 ..." for every request
  /http500     HTTP 500 with the usual body (a valid Base64 reply for HASH-MARCA)
  /silent      no answer, the connection kept open until the client closes it
  /slow        the normal answer, half a second late
  /reject      a TimeStampResp with status rejection
  /otherhash   a token over another hash
  /big         a token over 8 KiB (it carries every certificate of DIR)
  /notbase64   a body that is not Base64
  /notutf8     a body that is not UTF-8
  /fixed       VERIFICAHASH-ESITO answers UTCTime=20120301100000Z SN=0000ABCD
  /redirect    307 to the normal service
Time-stamp authorities that must not be trusted (a granted reply over the
hash asked for, whose token is signed by):
  /ownkey         the signer's DS0 key and certificate (no timeStamping use)
  /selfsigned     a self-signed certificate without extendedKeyUsage
  /selfsignedeku  a self-signed certificate with critical timeStamping
  /ekunotcritical a certificate of the test root with timeStamping not critical
  /keycertsign    a certificate of the test root with critical timeStamping
                  whose keyUsage has keyCertSign too
  /crlsign        the same with cRLSign
  /catrue         the same with basicConstraints cA true (keyUsage
                  digitalSignature, nonRepudiation)
  /essother       the TSA's key and certificate, the ESS attribute naming
                  another certificate of the TSA's key
  /drip           the usual reply sent 2 bytes a second
A hostile service that changes its replies and signs them again:
  /mutate/NAMES   the usual reply with the mutations NAMES ("+" between
                  them) of mutations.py applied
  /served/NAME    the reply in the file NAME.der of the folder --served
                  names (made beforehand, so the answer is immediate)
Wrong credentials get "ERRNO=4300 credenziali errate".

With --reply, the reply of MODE (as above, "" for the normal one) over the
hash HEX is written to FILE as DER and the program ends.

    tsa_server.py --pki DIR --replies

does the same for each line "MODE<TAB>HEX<TAB>FILE" read on standard input,
when the line is read (one process for a run's many replies), and answers
each on standard output with one line: "ok", or "failed: WHY". It ends at
the end of its input.
"""
import argparse
import base64
import calendar
import shutil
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cms"))
import der as asn1  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mutations  # noqa: E402

SERVICE = "/cdie/DtsService"


def run(args, cwd, data=None):
    return subprocess.run(args, cwd=cwd, input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=False)


class Service:
    def __init__(self, pki, work):
        self.pki = pki
        self.work = work
        self.lock = threading.Lock()
        self.served = None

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

    def openssl(self, *args):
        res = run(["openssl"] + list(args), self.work)
        if res.returncode != 0:
            raise RuntimeError("openssl %s: %s" % (args[0], res.stderr.decode("utf-8", "replace")))
        return res.stdout

    def hostile_certs(self):
        """The certificates of the untrusted modes, made once in the work folder."""
        if os.path.exists(os.path.join(self.work, "twin.pem")):
            return
        pki, w = self.pki, self.work
        tsa_key = os.path.join(pki, "tsa.key")
        fake = "/C=IT/O=Orvo Test/CN=Orvo Fake TSA"
        self.openssl("req", "-x509", "-new", "-key", tsa_key, "-subj", fake, "-days", "30",
                     "-out", os.path.join(w, "selfsigned.pem"))
        self.openssl("req", "-x509", "-new", "-key", tsa_key, "-subj", fake, "-days", "30",
                     "-addext", "extendedKeyUsage=critical,timeStamping",
                     "-addext", "basicConstraints=critical,CA:FALSE",
                     "-out", os.path.join(w, "selfsignedeku.pem"))
        with open(os.path.join(w, "certs.ext"), "w") as f:
            f.write("[noncrit]\nbasicConstraints=CA:FALSE\nextendedKeyUsage=timeStamping\n"
                    "[twin]\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,nonRepudiation\n"
                    "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\n"
                    "authorityKeyIdentifier=keyid:always\n")
            # Keys that also certify, otherwise the TSA's extensions.
            for name, bc, ku in (("keycertsign", "CA:FALSE", "digitalSignature,keyCertSign"),
                                 ("crlsign", "CA:FALSE", "digitalSignature,cRLSign"),
                                 ("catrue", "critical,CA:TRUE", "digitalSignature,nonRepudiation")):
                f.write("[%s]\nbasicConstraints=%s\nkeyUsage=critical,%s\n"
                        "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\n"
                        "authorityKeyIdentifier=keyid:always\n" % (name, bc, ku))
        csr = os.path.join(w, "tsa.csr")
        self.openssl("req", "-new", "-key", tsa_key, "-subj", "/C=IT/O=Orvo Test/CN=Orvo Test TSA",
                     "-out", csr)
        # ekunotcritical, and the TSA's certificate issued again with the
        # next serial (twin): same key, same length, another hash.
        for name, serial in (("ekunotcritical", "0x3002"), ("keycertsign", "0x3003"), ("crlsign", "0x3004"),
                             ("catrue", "0x3005"), ("twin", "0x3001")):
            self.openssl("x509", "-req", "-in", csr, "-CA", os.path.join(pki, "root.pem"),
                         "-CAkey", os.path.join(pki, "root.key"), "-set_serial", serial,
                         "-days", "30", "-extfile", os.path.join(w, "certs.ext"),
                         "-extensions", "noncrit" if name == "ekunotcritical" else name,
                         "-out", os.path.join(w, name + ".pem"))

    def der(self, pem):
        return self.openssl("x509", "-in", pem, "-outform", "DER")

    def hostile(self, mode, hash_hex, algorithm):
        """DER TimeStampResp of an untrusted mode over hash_hex."""
        with self.lock:
            self.hostile_certs()
            w, pki = self.work, self.pki
            q, r = os.path.join(w, "hq.tsq"), os.path.join(w, "hr.tsr")
            self.openssl("ts", "-query", "-digest", hash_hex, "-" + algorithm, "-cert",
                         "-no_nonce", "-out", q)
            cnf = os.path.join(pki, "tsa.cnf")
            if mode == "essother":
                twin = os.path.join(w, "twin.pem")
                self.openssl("ts", "-reply", "-config", cnf, "-queryfile", q, "-signer", twin,
                             "-inkey", os.path.join(pki, "tsa.key"), "-out", r)
                with open(r, "rb") as f:
                    der = f.read()
                twin_der, tsa_der = self.der(twin), self.der(os.path.join(pki, "tsa.pem"))
                if len(twin_der) != len(tsa_der) or twin_der not in der:
                    raise RuntimeError("essother: the twin certificate does not fit")
                # The carried certificate and the signer identifier become the
                # TSA's; the signed ESS attribute still names the twin.
                der = der.replace(twin_der, tsa_der)
                at = der.index(tsa_der) + len(tsa_der)
                return der[:at] + der[at:].replace(b"\x02\x02\x30\x01", b"\x02\x02\x30\x00", 1)
            self.openssl("ts", "-reply", "-config", cnf, "-queryfile", q, "-out", r)
            tok, tst = os.path.join(w, "tok.der"), os.path.join(w, "tst.der")
            self.openssl("ts", "-reply", "-in", r, "-token_out", "-out", tok)
            self.openssl("cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in", tok,
                         "-out", tst)
            signer, key = {
                "ownkey": ("ds0.pem", "ds0.key"),
                "selfsigned": (os.path.join(w, "selfsigned.pem"), "tsa.key"),
                "selfsignedeku": (os.path.join(w, "selfsignedeku.pem"), "tsa.key"),
                "ekunotcritical": (os.path.join(w, "ekunotcritical.pem"), "tsa.key"),
                "keycertsign": (os.path.join(w, "keycertsign.pem"), "tsa.key"),
                "crlsign": (os.path.join(w, "crlsign.pem"), "tsa.key"),
                "catrue": (os.path.join(w, "catrue.pem"), "tsa.key"),
            }[mode]
            self.openssl("cms", "-sign", "-binary", "-nodetach", "-cades", "-md", "sha256",
                         "-econtent_type", "id-smime-ct-TSTInfo", "-in", tst,
                         "-signer", os.path.join(pki, signer), "-inkey", os.path.join(pki, key),
                         "-outform", "DER", "-out", tok)
            with open(tok, "rb") as f:
                # TimeStampResp { PKIStatusInfo { granted }, token }
                return asn1.Node(0x30, b"\x30\x03\x02\x01\x00" + f.read()).encode()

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


HOSTILE = ("ownkey", "selfsigned", "selfsignedeku", "ekunotcritical", "keycertsign", "crlsign", "catrue",
           "essother")


def reply_for(service, mode, h, alg):
    """DER reply of MODE over h, or None when openssl ts did not give one."""
    if mode in HOSTILE:
        return service.hostile(mode, h, alg)
    if mode.startswith("served/"):
        name = mode[len("served/"):]
        if not service.served or not name.replace("-", "").replace("_", "").isalnum():
            return None
        try:
            with open(os.path.join(service.served, name + ".der"), "rb") as f:
                return f.read()
        except OSError:
            return None
    if mode.startswith("mutate/"):
        names = mode[len("mutate/"):].split("+")
        if any(n not in mutations.MUTATIONS for n in names):
            return None
        der = service.reply(h, alg)
        return der and mutations.apply(der, names, service.pki)
    chain = None
    if mode == "reject":
        h, alg = h[:32], "md5"
    elif mode == "otherhash":
        h = hashlib.new(alg, h.encode()).hexdigest()
    elif mode == "big":
        chain = os.path.join(service.work, "many.pem")
        with open(chain, "wb") as out:
            for name in sorted(os.listdir(service.pki)):
                if name.endswith(".pem"):
                    with open(os.path.join(service.pki, name), "rb") as pem:
                        out.write(pem.read())
    return service.reply(h, alg, chain)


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
            if self.path.startswith("/drip/"):
                self.drip(body)
                return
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
                # Until the client gives up and closes: only its own
                # time-out can end the request.
                try:
                    while self.connection.recv(4096):
                        pass
                except OSError:
                    pass
                self.close_connection = True
                return
            if mode == "slow":
                time.sleep(0.5)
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
            der = reply_for(service, mode, h, alg)
            if der is None:
                self.send(200, "ERRNO=4600 openssl ts non ha risposto")
                return
            text = base64.b64encode(der).decode("ascii")
            if mode != "oneline":
                text = "\n".join(text[i:i + 64] for i in range(0, len(text), 64)) + "\n"
            self.send(200, text)

        def drip(self, body):
            body += b"\n" * max(0, 32 - len(body))  # never whole within 10 s
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            try:
                for i in range(0, len(body), 2):
                    self.wfile.write(body[i:i + 2])
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                pass  # the client gave up
            self.close_connection = True

    return Handler


def write_reply(service, mode, digest, out):
    """Writes the DER reply of MODE over DIGEST to OUT; None, or why not."""
    alg = {40: "sha1", 64: "sha256"}.get(len(digest))
    if alg is None:
        return "a digest of %d hex digits" % len(digest)
    der = reply_for(service, mode, digest, alg)
    if der is None:
        return "no reply for %s" % mode
    with open(out, "wb") as f:
        f.write(der)
    return None


def make_replies(service):
    """--replies: one reply per line of standard input, each told on standard output."""
    for line in sys.stdin:
        parts = line.rstrip("\n").split("\t")
        try:
            why = write_reply(service, *parts) if len(parts) == 3 else "not MODE<TAB>HEX<TAB>FILE"
        except Exception as e:  # noqa: BLE001 - told to the caller, the next line is served
            why = "%s: %s" % (type(e).__name__, e)
        print("ok" if why is None else "failed: " + " ".join(why.split()), flush=True)
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pki", required=True)
    p.add_argument("--log")
    p.add_argument("--reply")
    p.add_argument("--digest")
    p.add_argument("--out")
    p.add_argument("--user", default="mario")
    p.add_argument("--password", default="p&+%=è ok")
    p.add_argument("--lifetime", type=float, default=0)
    p.add_argument("--served")
    p.add_argument("--replies", action="store_true")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="orvo-tsa-")
    service = Service(os.path.abspath(args.pki), work)
    service.served = args.served and os.path.abspath(args.served)
    if args.reply is not None:
        try:
            why = write_reply(service, args.reply, args.digest, args.out)
            if why is not None:
                print("tsa_server.py: " + why, file=sys.stderr)
            return 0 if why is None else 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
    if args.replies:
        try:
            return make_replies(service)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    if not args.log:
        p.error("--log is required")
    server = fixture.http_server(make_handler(service, args, threading.Lock()))
    fixture.serve(server, "TSA", SERVICE, args.lifetime,
                  lambda: subprocess.run(["rm", "-rf", work], check=False))


if __name__ == "__main__":
    sys.exit(main())
