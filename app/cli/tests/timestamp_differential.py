#!/usr/bin/env python3
"""Differential test of the time-stamp client against a hostile service.

    timestamp_differential.py ORVO_CLI SOURCE_DIR [--seed N] [--cases N] [--jobs N]

A local service (testing/tsa/tsa_server.py, mode /served/NAME) answers
`orvo-cli timestamp` (CAdES-T, or --m7m) with replies changed by the
mutations of testing/tsa/mutations.py and signed again (made by its mode
/mutate/NAMES before the client asks). The first cases are every mutation
alone on one road, then on the other (as many as --cases allows), then
drawn pairs and triples on a drawn road. The client must either refuse the reply and
write nothing, or write a file that both `orvo-cli verify` and
`openssl ts -verify` accept. Besides:
  - a reply whose mutations are all "accept" must be written;
  - a reply with a "refuse" mutation must not be;
  - what the client says on standard error stays short, holds no control
    character, and tells a service's status once.
A difference not listed in KNOWN fails the run. ORVO_TSDIFF_SEED and
ORVO_TSDIFF_CASES are read when the options are absent. Exit status 0 when
every difference is listed, 1 otherwise, 2 when the set-up failed.
"""
import argparse
import concurrent.futures
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

# Differences kept on purpose: ("name+name", road) -> reason. None today.
KNOWN = {}

# Set when the run is asked to stop.
STOP = []

# Most bytes the client may write to standard error for one refusal.
MAX_STDERR = 2048


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, **kw)


def find_attr(attrs, oid_content):
    for a in attrs.children:
        if a.children[0].content == oid_content:
            return a
    return None


class World:
    def __init__(self, cli, source, work):
        global asn1, mutations
        sys.path.insert(0, os.path.join(source, "testing", "cms"))
        sys.path.insert(0, os.path.join(source, "testing", "tsa"))
        import der as asn1  # noqa: F401
        import mutations  # noqa: F401
        self.cli, self.source, self.work = cli, source, work
        self.pki = os.path.join(work, "pki")
        if run([os.path.join(source, "testing", "pki", "make-pki.sh"), self.pki]).returncode:
            raise RuntimeError("make-pki.sh failed")
        make_ca_list = os.environ.get("ORVO_MAKE_CA_LIST") or os.path.join(
            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(cli)))), "testing", "make-ca-list")
        verify_dir = os.path.join(work, "verify")
        os.mkdir(verify_dir, 0o700)
        if run([make_ca_list, os.path.join(verify_dir, "caCertsList"), os.path.join(self.pki, "root.pem"),
                os.path.join(self.pki, "inter.pem")]).returncode:
            raise RuntimeError("make-ca-list failed")
        home, tmp = os.path.join(work, "home"), os.path.join(work, "tmp")
        os.mkdir(home, 0o700)
        os.mkdir(tmp, 0o700)
        self.env = dict(os.environ, HOME=home, TMPDIR=tmp, ORVO_VERIFY_DIR=verify_dir,
                        SSL_CERT_FILE=os.path.join(self.pki, "root.pem"),
                        DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-bus"),
                        ORVO_TSA_USER="mario", ORVO_TSA_PASSWORD="p&+%=\u00e8 ok")
        self.doc = os.path.join(work, "doc.txt")
        with open(self.doc, "w") as f:
            f.write("contratto di locazione\n")
        self.signed = os.path.join(work, "doc.txt.p7m")
        if run(["openssl", "cms", "-sign", "-cades", "-binary", "-nodetach", "-md", "sha256", "-outform", "DER",
                "-in", self.doc, "-signer", os.path.join(self.pki, "ds0.pem"), "-inkey",
                os.path.join(self.pki, "ds0.key"), "-out", self.signed]).returncode:
            raise RuntimeError("openssl cms -sign failed")
        # What each road asks to stamp: the signature value's SHA-256
        # (CAdES-T), the signed file's SHA-1 (m7m).
        with open(self.signed, "rb") as f:
            signed = f.read()
        signer = asn1.signer_infos(asn1.parse(signed)).children[0]
        self.digests = {"cades-t": hashlib.sha256(asn1.signature_of(signer).content).hexdigest(),
                        "m7m": hashlib.sha1(signed).hexdigest()}
        # Each case's reply is made before the client asks, and served as
        # it is: the service answers at once, whatever the machine's load.
        self.served = os.path.join(work, "served")
        os.mkdir(self.served, 0o700)
        tsa_tmp = os.path.join(work, "tsa-tmp")
        os.mkdir(tsa_tmp, 0o700)
        env = dict(os.environ, TMPDIR=tsa_tmp)
        env.pop("LD_PRELOAD", None)
        # The service and the replies it serves keep this run's clock
        # (ORVO_PYTHON: the python3 a moved-clock run gives).
        self.python = os.environ.get("ORVO_PYTHON") or "/usr/bin/python3"
        self.tsa = subprocess.Popen(
            [self.python, os.path.join(source, "testing", "tsa", "tsa_server.py"), "--pki", self.pki,
             "--log", os.path.join(work, "tsa.log"),
             "--served", self.served],
            stdout=subprocess.PIPE, env=env, text=True)
        line = self.tsa.stdout.readline()  # the service prints its address once listening
        if not line.startswith("TSA_URL="):
            raise RuntimeError("the time-stamp service did not start")
        self.url = line.strip()[len("TSA_URL="):]
        self.base = self.url[:-len("/cdie/DtsService")]
        # One maker of the cases' replies, each made when its case asks.
        self.maker = subprocess.Popen(
            [self.python, os.path.join(source, "testing", "tsa", "tsa_server.py"), "--pki", self.pki,
             "--replies"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=open(os.path.join(work, "maker.log"), "wb"), cwd=work, env=env, text=True)
        self.maker_lock = threading.Lock()

    def stop(self):
        self.maker.stdin.close()
        self.maker.wait()
        self.tsa.terminate()
        self.tsa.wait()

    def make_reply(self, mode, digest, out):
        """None when the maker wrote the reply of MODE to OUT, else why not."""
        with self.maker_lock:
            try:
                self.maker.stdin.write("%s\t%s\t%s\n" % (mode, digest, out))
                self.maker.stdin.flush()
                told = self.maker.stdout.readline()
            except OSError as e:
                return "the maker of replies is gone: %s" % e
        if not told:
            return "the maker of replies is gone"
        return None if told == "ok\n" else told.strip()

    # ---- the judges ---------------------------------------------------------
    def openssl_cades_t(self, path, folder):
        """openssl ts -verify of the token in the CAdES-T over its signature value."""
        with open(path, "rb") as f:
            ci = asn1.parse(f.read())
        signer = asn1.signer_infos(ci).children[0]
        unsigned = [c for c in signer.children if c.tag == 0xA1]
        if not unsigned:
            return "no unsigned attributes"
        a = find_attr(unsigned[0], asn1.oid("1.2.840.113549.1.9.16.2.14").content)
        if a is None:
            return "no timeStampToken"
        token = os.path.join(folder, "token.der")
        with open(token, "wb") as f:
            f.write(a.children[1].children[0].encode())
        digest = hashlib.sha256(asn1.signature_of(signer).content).hexdigest()
        r = run(["openssl", "ts", "-verify", "-digest", digest, "-token_in", "-in", token, "-CAfile",
                 os.path.join(self.pki, "root.pem")])
        return None if r.returncode == 0 else " | ".join(r.stderr.decode("utf-8", "replace").split("\n"))

    def openssl_m7m(self, path, folder):
        """openssl ts -verify of the m7m's reply over its envelope part."""
        with open(path, "rb") as f:
            data = f.read()
        head = data.index(b"\r\n\r\n", data.index(b"Content-Description: Signed envelope")) + 4
        stamp = data.rindex(b"\r\n--", 0, data.rindex(b"Content-Type: application/timestamp"))
        envelope = os.path.join(folder, "envelope.p7m")
        with open(envelope, "wb") as f:
            f.write(data[head:stamp])
        text_at = data.index(b"\r\n\r\n", data.rindex(b"Content-Description: Timestamp")) + 4
        text = data[text_at:data.rindex(b"\r\n--")]
        reply = os.path.join(folder, "reply.tsr")
        r = run(["openssl", "base64", "-d", "-out", reply], input=text.replace(b"\r", b""))
        if r.returncode:
            return "the time-stamp part is not Base64"
        r = run(["openssl", "ts", "-verify", "-data", envelope, "-in", reply, "-CAfile",
                 os.path.join(self.pki, "root.pem")])
        return None if r.returncode == 0 else " | ".join(r.stderr.decode("utf-8", "replace").split("\n"))

    def orvo_verify(self, path):
        r = run([self.cli, "verify", "--no-crl", path], env=self.env)
        return None if r.returncode == 0 else " | ".join(r.stdout.decode("utf-8", "replace").split("\n"))

    # ---- one case -----------------------------------------------------------
    def case(self, index, names, road):
        """The differences of one case (empty when there are none)."""
        if STOP:
            return ["not run: the run was stopped"]
        folder = os.path.join(self.work, "case%d" % index)
        os.mkdir(folder, 0o700)
        source = os.path.join(folder, "in.p7m")
        shutil.copyfile(self.signed, source)
        out = os.path.join(folder, "out.m7m" if road == "m7m" else "out.p7m")
        why = self.make_reply("mutate/" + "+".join(names), self.digests[road],
                              os.path.join(self.served, "case%d.der" % index))
        if why is not None:
            return ["the hostile service made no reply: " + why[-300:]]
        url = "%s/served/case%d/cdie/DtsService" % (self.base, index)
        args = [self.cli, "timestamp", url] + (["--m7m"] if road == "m7m" else []) + ["--out", out, source]
        r = run(args, env=self.env)
        err = r.stderr
        found = []
        want = mutations.expected(names)
        if len(err) > MAX_STDERR:
            found.append("%d bytes on standard error" % len(err))
        if any(b < 0x20 and b != 0x0A for b in err):
            found.append("a control character on standard error")
        if err.count(b"status ") > 1:
            found.append("the service's status told %d times" % err.count(b"status "))
        with open(source, "rb") as f, open(self.signed, "rb") as g:
            if f.read() != g.read():
                found.append("the input changed")
        if r.returncode != 0:
            if os.path.exists(out):
                found.append("refused, yet %s was written" % os.path.basename(out))
            if want == "accept":
                found.append("a sound stamp refused: " + err.decode("utf-8", "replace").strip()[:300])
        else:
            if not os.path.exists(out):
                found.append("exit 0 without a file")
            else:
                if want == "refuse":
                    found.append("written, though the reply must be refused")
                why = self.orvo_verify(out)
                if why is not None:
                    found.append("written, and orvo-cli verify refuses it: " + why[:300])
                why = (self.openssl_m7m if road == "m7m" else self.openssl_cades_t)(out, folder)
                if why is not None:
                    found.append("written, and openssl ts -verify refuses it: " + why[:300])
        shutil.rmtree(folder, ignore_errors=True)
        os.unlink(os.path.join(self.served, "case%d.der" % index))
        return [] if ("+".join(names), road) in KNOWN else found


def draw(seed, cases):
    """The cases: each mutation alone first, then pairs and triples."""
    rng = random.Random(seed)
    names = sorted(mutations.MUTATIONS)
    roads = ("cades-t", "m7m")
    # Every mutation alone on one road, then on the other, roads taken in turn.
    out = [([n], roads[(i + turn) % 2]) for turn in (0, 1) for i, n in enumerate(names)][:cases]
    while len(out) < cases:
        drawn = sorted(rng.sample(names, rng.choice((2, 2, 3))))
        if mutations.compatible(drawn):
            out.append((drawn, rng.choice(roads)))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("cli")
    p.add_argument("source")
    p.add_argument("--seed", type=int, default=int(os.environ.get("ORVO_TSDIFF_SEED", "7979")))
    p.add_argument("--cases", type=int, default=int(os.environ.get("ORVO_TSDIFF_CASES", "40")))
    p.add_argument("--jobs", type=int, default=1)
    args = p.parse_args()
    # A stop asked from outside skips the cases not begun, then stops the
    # service and removes the folder.
    signal.signal(signal.SIGTERM, lambda *_: STOP.append(True))
    work = tempfile.mkdtemp(prefix="orvo-tsdiff-")
    os.chmod(work, 0o700)
    try:
        try:
            # The service stops by itself too when this script is gone.
            world = World(os.path.abspath(args.cli), os.path.abspath(args.source), work)
        except (RuntimeError, OSError) as e:
            print("set-up failed: %s" % e)
            return 2
        try:
            plan = draw(args.seed, args.cases)
            failures = 0
            with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
                results = pool.map(lambda ic: (ic[1], world.case(ic[0], *ic[1])), enumerate(plan))
                for (names, road), found in results:
                    for f in found:
                        failures += 1
                        print("UNLISTED %s:%s: %s" % (road, "+".join(names), f), flush=True)
            print("seed %d: %d cases, %d unlisted differences" % (args.seed, len(plan), failures))
            return 1 if failures else 0
        finally:
            world.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
