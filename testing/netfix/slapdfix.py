"""A private OpenLDAP server on 127.0.0.1 for the directory tests.

    slapdfix.py PKIDIR [LIFETIME]

Makes a private folder holding slapd.conf (Debian's core, cosine and
inetorgperson schemas, one mdb database, pid file and database inside the
folder), loads it with slapadd and runs slapd as a plain child in the
foreground on a free port. Prints SLAPD_URL=ldap://127.0.0.1:PORT/ once the
server answers, and stops it (removing the folder) on SIGTERM or when the
lifetime (seconds, default 120) ends.

Entries under o=Orvo Test,c=IT, from the test PKI in PKIDIR:
  cn=Orvo Test Root CA  applicationProcess + pkiCA: cACertificate;binary
                        (root.der), certificateRevocationList;binary
                        (root-crl.der)
  cn=ROSSI MARIO        inetOrgPerson: userCertificate;binary (ds0.der)
  cn=Big CRL            cRLDistributionPoint: certificateRevocationList;binary
                        (big-crl.der)
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BASE = "o=Orvo Test,c=IT"
SCHEMAS = "/etc/ldap/schema"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(folder):
    conf = os.path.join(folder, "slapd.conf")
    os.mkdir(os.path.join(folder, "db"), 0o700)
    with open(conf, "w", encoding="utf-8") as f:
        for schema in ("core", "cosine", "inetorgperson"):
            f.write("include %s/%s.schema\n" % (SCHEMAS, schema))
        f.write("pidfile %s/slapd.pid\n" % folder)
        f.write("argsfile %s/slapd.args\n" % folder)
        f.write("modulepath /usr/lib/ldap\nmoduleload back_mdb\n")
        f.write("database mdb\nmaxsize 268435456\n")
        f.write('suffix "%s"\n' % BASE)
        f.write('rootdn "cn=admin,%s"\n' % BASE)
        f.write("directory %s/db\n" % folder)
    return conf


def write_ldif(folder, pki):
    def url(name):
        return "file://" + os.path.join(pki, name)

    ldif = os.path.join(folder, "data.ldif")
    with open(ldif, "w", encoding="utf-8") as f:
        f.write("dn: %s\nobjectClass: organization\no: Orvo Test\n\n" % BASE)
        f.write("dn: cn=Orvo Test Root CA,%s\nobjectClass: applicationProcess\n"
                "objectClass: pkiCA\ncn: Orvo Test Root CA\n"
                "cACertificate;binary:< %s\n"
                "certificateRevocationList;binary:< %s\n\n"
                % (BASE, url("root.der"), url("root-crl.der")))
        f.write("dn: cn=ROSSI MARIO,%s\nobjectClass: inetOrgPerson\ncn: ROSSI MARIO\n"
                "sn: ROSSI\nuserCertificate;binary:< %s\n\n" % (BASE, url("ds0.der")))
        f.write("dn: cn=Big CRL,%s\nobjectClass: cRLDistributionPoint\ncn: Big CRL\n"
                "certificateRevocationList;binary:< %s\n\n" % (BASE, url("big-crl.der")))
    return ldif


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def main():
    pki = os.path.abspath(sys.argv[1])
    lifetime = int(sys.argv[2]) if len(sys.argv) > 2 else 120
    folder = tempfile.mkdtemp(prefix="orvo-slapd-")
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    conf = write_config(folder)
    subprocess.run(["slapadd", "-f", conf, "-l", write_ldif(folder, pki)], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    server = None
    for _ in range(5):
        port = free_port()
        server = subprocess.Popen(
            ["slapd", "-f", conf, "-h", "ldap://127.0.0.1:%d/" % port, "-d", "0"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline and server.poll() is None and not answers(port):
            time.sleep(0.05)
        if server.poll() is None and answers(port):
            break
        server.kill()
        server.wait()
        server = None
    if server is None:
        shutil.rmtree(folder, ignore_errors=True)
        print("SLAPD_FAILED", flush=True)
        sys.exit(1)

    def finish(*_):
        server.terminate()
        try:
            server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(folder, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, finish)
    threading.Timer(lifetime, finish).start()
    print("SLAPD_URL=ldap://127.0.0.1:%d/" % port, flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
