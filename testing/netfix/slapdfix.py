"""A private OpenLDAP server on 127.0.0.1 for the directory tests.

    slapdfix.py PKIDIR [LIFETIME [EXTRA_LDIF]]

Makes a private folder holding slapd.conf (Debian's core, cosine and
inetorgperson schemas, one mdb database, pid file and database inside the
folder), loads it with slapadd and runs slapd as a plain child in the
foreground on a free port. Prints SLAPD_URL=ldap://127.0.0.1:PORT/ once the
server answers, and stops it (removing the folder) on SIGTERM, when the
process that started it is gone, or when a LIFETIME (seconds) above 0 ends.
EXTRA_LDIF, when given, is added to the entries below (its entries under the
base DN).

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
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

BASE = "o=Orvo Test,c=IT"
# A normal user's PATH often lacks /usr/sbin.
SBIN = ["/usr/sbin", "/usr/local/sbin"]


def program(name):
    return shutil.which(name) or shutil.which(name, path=os.pathsep.join(SBIN)) or name
SCHEMAS = "/etc/ldap/schema"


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


def write_ldif(folder, pki, extra=None):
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
        if extra:
            with open(extra, encoding="utf-8") as e:
                f.write(e.read().rstrip("\n") + "\n\n")
    return ldif


def main():
    pki = os.path.abspath(sys.argv[1])
    lifetime = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    extra = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    folder = tempfile.mkdtemp(prefix="orvo-slapd-")
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    conf = write_config(folder)
    subprocess.run([program("slapadd"), "-f", conf, "-l", write_ldif(folder, pki, extra)], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    fixture.run_child_server(
        lambda port: [program("slapd"), "-f", conf, "-h", "ldap://127.0.0.1:%d/" % port, "-d", "0"],
        lambda port: "SLAPD_URL=ldap://127.0.0.1:%d/" % port, lifetime,
        lambda: shutil.rmtree(folder, ignore_errors=True))


if __name__ == "__main__":
    main()
