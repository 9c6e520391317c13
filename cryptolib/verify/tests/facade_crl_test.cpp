// orvo-cli verify with the CRL checks on, against CRLs of the path PKI's
// root made by `openssl ca` and served by httpfix: a good signer is valid,
// a revoked one is not, and one whose CRL could not be fetched could not
// be verified. The result documents are checked against
// testing/verify/result.rng.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "CrlTestSupport.h"
#include "FacadeTestSupport.h"
#include "VerifyTestSupport.h"

namespace {

using verifytest::CrlWorld;
using verifytest::kDay;
using verifytest::pki;

class CliWithCrls : public ::testing::Test {
 protected:
  // A file signed (CAdES, attached) by the leaf made at that path.
  std::string signedWith(const std::string& name, const std::string& leaf) {
    const std::string out = world.dir() + "/" + name + ".p7m";
    EXPECT_EQ(facadetest::sh("printf 'documento\\n' > " + facadetest::shellQuote(world.dir() + "/doc.txt") +
                             " && openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER -in " +
                             facadetest::shellQuote(world.dir() + "/doc.txt") + " -signer " +
                             facadetest::shellQuote(leaf + ".pem") + " -inkey " +
                             facadetest::shellQuote(pki("leaf-inter.key")) + " -out " +
                             facadetest::shellQuote(out) + " && echo ok"),
              "ok");
    return out;
  }
  // orvo-cli verify with its trust folder (after the environment words
  // env, when given): the exit status; out holds the lines, xml the
  // document.
  int cli(const std::string& file, const std::string& env = "") {
    int status = -1;
    out = facadetest::sh("env " + env + " ORVO_VERIFY_DIR=" + facadetest::shellQuote(trust) + " " +
                             facadetest::shellQuote(ORVO_CLI_PATH) + " verify --xml " +
                             facadetest::shellQuote(xml) + " " + facadetest::shellQuote(file),
                         &status);
    EXPECT_TRUE(facadetest::grammarOk(xml));
    return status;
  }
  // The line of the signer of that name, "" when there is none.
  std::string signerLine(const std::string& name) const {
    const std::string head = "signer \"" + name + "\": ";
    const size_t at = out.find(head);
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  }

  void SetUp() override {
    ASSERT_EQ(facadetest::sh("ORVO_VERIFY_DIR=" + facadetest::shellQuote(trust) + " " +
                             facadetest::shellQuote(ORVO_CLI_PATH) + " verify --load-ca " +
                             facadetest::shellQuote(pki("root.der")) + " >/dev/null && echo ok"),
              "ok");
  }

  CrlWorld world;
  std::string trust = world.dir() + "/trust";
  std::string xml = world.dir() + "/result.xml";
  std::string out;
};

// A TCP port of 127.0.0.1 that refuses connections: bound, never
// listening, so that no other process takes it while the test runs.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      ADD_FAILURE() << "no port to refuse";
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A good signer is valid and a revoked one not valid; a signer whose CRL
// could not be fetched (its point's name not resolved, its server refusing,
// an HTTP error) is neither: "could not verify", exit 2, its line naming
// the URL and why, the document keeping "Impossibile scaricare la CRL".
// Once the server is gone, a CRL kept in the cache and still current
// answers alone.
TEST_F(CliWithCrls, GoodRevokedAndUnreachable) {
  const RefusingPort refusing;
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/root.crl";
  const std::string unresolvedUrl = "http://crl.orvo-test.invalid/root.crl";
  const std::string goneUrl = world.url("absent.crl");
  struct Row {
    const char* signer;
    const char* serial;
    std::string url;
    int exit;
    const char* verdict;
    std::vector<std::string> onLine;
  } rows[] = {
      {"Good Signer", "5101", world.url("root.crl"), 0, "valid", {"OK"}},
      {"Revoked Signer", "5102", world.url("root.crl"), 1, "not valid", {"KO - Certificato del Firmatario revocato"}},
      {"Unresolved Signer", "5103", unresolvedUrl, 2, "could not verify",
       {"KO - Impossibile scaricare la CRL", unresolvedUrl, "nome non risolto"}},
      {"Refused Signer", "5104", refusedUrl, 2, "could not verify",
       {"KO - Impossibile scaricare la CRL", refusedUrl, "connessione rifiutata"}},
      {"Gone Signer", "5105", goneUrl, 2, "could not verify",
       {"KO - Impossibile scaricare la CRL", goneUrl, "risposta HTTP 404"}},
  };
  std::vector<std::string> files;
  for (const Row& row : rows) {
    const std::string leaf = world.leaf(row.signer, "root", row.serial,
                                        "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" +
                                            row.url + "\n");
    files.push_back(signedWith(row.signer, leaf));
  }
  world.revoke("root", world.dir() + "/Revoked Signer", "-crl_reason keyCompromise");
  world.crl("root.crl", "root", -60, kDay);

  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.signer);
    EXPECT_EQ(cli(files[i]), row.exit) << out;
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), row.verdict) << out;
    const std::string line = signerLine(row.signer);
    for (const std::string& part : row.onLine) EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << out;
    if (row.exit == 2) {
      // The document keeps its values.
      EXPECT_EQ(facadetest::xpath(xml, "string(//signer/status)"), "KO");
      EXPECT_EQ(facadetest::xpath(xml, "string(//signer/errorMessage)"), "Impossibile scaricare la CRL");
    }
  }
  EXPECT_GE(world.requests("root.crl"), 1);
  EXPECT_EQ(facadetest::xpath(xml, "string(/aubade/@controlloCRLPKCS7)"), "abilitato");
  EXPECT_EQ(facadetest::xpath(xml, "count(//signer/crlRevocationDate)"), "0");
  EXPECT_EQ(cli(files[1]), 1) << out;
  EXPECT_EQ(facadetest::xpath(xml, "count(//signer/crlRevocationDate)"), "1");

  // Offline: the cached CRL, current, still answers for both.
  world.stopServer();
  EXPECT_EQ(cli(files[0]), 0) << out;
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "valid") << out;
  EXPECT_EQ(cli(files[1]), 1) << out;
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "not valid") << out;
}

// Every way a signer's revocation data can fail to give a current state,
// through orvo-cli against real servers (httpfix, a private slapd, loopback
// listeners that refuse or never answer): "could not verify", exit 2, its
// line naming the point and the cause; the document keeps status "KO" and
// its text. A CRL that validly lists the signer, over HTTP or LDAP, is
// "not valid", exit 1. A time-out is reached through ORVO_CRL_DEADLINE_MS.
TEST_F(CliWithCrls, NoCurrentRevocationStateCouldNotVerify) {
  const RefusingPort refusing;
  uint16_t silentPort = 0;
  const int silent = orvo::testing::loopbackListener(&silentPort);
  ASSERT_GE(silent, 0);
  const std::string silentHost = "127.0.0.1:" + std::to_string(silentPort);
  const std::string refusedHost = "127.0.0.1:" + std::to_string(refusing.port());
  const std::string fast = "ORVO_CRL_DEADLINE_MS=300";
  const std::string crlDn = "/cn=Test%20Root%20CRL%2Co=Orvo%20Test%2Cc=IT";
  const std::string stale = "KO - Almeno una delle CRL utilizzate nella verifica e' scaduta";
  const std::string notFetched = "KO - Impossibile scaricare la CRL";
  struct Row {
    const char* signer;
    const char* serial;
    std::string url;  // "slapd:PATH": that path of the private slapd
    int exit;
    std::vector<std::string> onLine;
    std::string env = "";
  } rows[] = {
      {"Http Good", "5301", world.url("root.crl"), 0, {"OK"}},
      {"Http Revoked", "5302", world.url("root.crl"), 1, {"KO - Certificato del Firmatario revocato"}},
      {"Http Loop", "5303", world.at("/loop"), 2, {notFetched, "/loop", "troppi rinvii"}},
      {"Http Error", "5304", world.at("/status/500"), 2, {notFetched, "risposta HTTP 500"}},
      {"Http Empty", "5305", world.url("empty.crl"), 2, {notFetched, "empty.crl", "risposta vuota"}},
      {"Http Too Big", "5306", world.at("/bigder"), 2, {notFetched, "/bigder", "oltre il limite"}},
      {"Http Not Crl", "5307", world.url("text.crl"), 2, {notFetched, "text.crl", "non e' un oggetto DER"}},
      {"Http Not A Crl", "5318", world.url("cert.crl"), 2, {notFetched, "cert.crl", "la risposta non e' una CRL"}},
      {"Http Silent", "5308", "http://" + silentHost + "/root.crl", 2, {notFetched, silentHost, "tempo scaduto"}, fast},
      {"Http Stale", "5309", world.url("stale.crl"), 2, {stale, "stale.crl", "CRL scaduta il"}},
      {"Http Tampered", "5310", world.url("tampered.crl"), 2,
       {notFetched, "tampered.crl", "Firma sulla CRL non verificata"}},
      {"Http Other Ca", "5311", world.url("inter.crl"), 2, {notFetched, "inter.crl", "Firma sulla CRL non verificata"}},
      {"Ldap Good", "5312", "slapd:" + crlDn, 0, {"OK"}},
      {"Ldap Revoked", "5313", "slapd:" + crlDn, 1, {"KO - Certificato del Firmatario revocato"}},
      {"Ldap No Entry", "5314", "slapd:/cn=Nobody%2Co=Orvo%20Test%2Cc=IT", 2,
       {notFetched, "cn=Nobody", "voce LDAP inesistente"}},
      {"Ldap No Crl", "5315", "slapd:/cn=ROSSI%20MARIO%2Co=Orvo%20Test%2Cc=IT", 2,
       {notFetched, "ROSSI", "nessuna CRL nella voce LDAP"}},
      {"Ldap Refused", "5316", "ldap://" + refusedHost + crlDn, 2, {notFetched, refusedHost, "connessione rifiutata"}},
      {"Ldap Silent", "5317", "ldap://" + silentHost + crlDn, 2, {notFetched, silentHost, "tempo scaduto"}, fast},
  };
  // slapd serves the root's CRL, so it starts once the CRL lists the
  // revoked serials (leaves of them, revoked first); the signers' leaves,
  // whose points name slapd's port, come after.
  world.revoke("root", world.leaf("Http Revoked", "root", "5302"), "-crl_reason keyCompromise");
  world.revoke("root", world.leaf("Ldap Revoked", "root", "5313"), "-crl_reason keyCompromise");
  world.crl("root.crl", "root", -60, kDay);
  world.crl("stale.crl", "root", -2 * kDay, -kDay);
  world.crl("inter.crl", "inter", -60, kDay);
  orvo::testing::writeFile(world.www("empty.crl"), "");
  orvo::testing::writeFile(world.www("text.crl"), "not a CRL\n");
  orvo::testing::writeFile(world.www("cert.crl"), orvo::testing::readFile(pki("root.der")));
  std::string tampered = orvo::testing::readFile(world.www("root.crl"));
  ASSERT_FALSE(tampered.empty());
  tampered.back() = static_cast<char>(tampered.back() ^ 0x01);
  orvo::testing::writeFile(world.www("tampered.crl"), tampered);
  const std::string ldif = world.dir() + "/crl.ldif";
  orvo::testing::writeFile(ldif, "dn: cn=Test Root CRL,o=Orvo Test,c=IT\nobjectClass: cRLDistributionPoint\n"
                                 "cn: Test Root CRL\ncertificateRevocationList;binary:< file://" +
                                     world.www("root.crl") + "\n");
  orvo::testing::FixtureProcess slapd(orvo::testing::sourceDir() + "/testing/netfix/slapdfix.py",
                                      {orvo::testing::testPki().dir, "0", ldif}, "SLAPD_URL");
  std::string slapdHost = slapd.url().substr(std::string("ldap://").size());
  while (!slapdHost.empty() && slapdHost.back() == '/') slapdHost.pop_back();

  std::vector<std::string> files;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string url =
        rows[i].url.rfind("slapd:", 0) == 0 ? "ldap://" + slapdHost + rows[i].url.substr(6) : rows[i].url;
    const std::string leaf = world.leaf(rows[i].signer, "root", rows[i].serial,
                                        "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" + url + "\n");
    files.push_back(signedWith(rows[i].signer, leaf));
  }
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.signer);
    EXPECT_EQ(cli(files[i], row.env), row.exit) << out;
    EXPECT_EQ(out.substr(out.rfind('\n') + 1),
              row.exit == 0 ? "valid" : row.exit == 1 ? "not valid" : "could not verify")
        << out;
    const std::string line = signerLine(row.signer);
    for (const std::string& part : row.onLine) EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << out;
    EXPECT_EQ(facadetest::xpath(xml, "string(//signer/status)"), row.exit == 0 ? "OK" : "KO");
    EXPECT_EQ(facadetest::xpath(xml, "count(//signer/errorMessage/@crlCause)"), row.exit == 2 ? "1" : "0");
  }
  ::close(silent);

  // Offline, the stale CRL kept in the cache tells no current state: its
  // refresh could not be made, and that is the cause.
  world.stopServer();
  size_t staleRow = 0;
  while (staleRow < std::size(rows) && std::string(rows[staleRow].signer) != "Http Stale") ++staleRow;
  ASSERT_LT(staleRow, std::size(rows));
  EXPECT_EQ(cli(files[staleRow]), 2) << out;
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "could not verify") << out;
  const std::string line = signerLine("Http Stale");
  for (const std::string& part : {stale, world.url("stale.crl"), std::string("connessione rifiutata")})
    EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << out;
  // A signer a cached CRL lists stays not valid offline.
  EXPECT_EQ(cli(files[1]), 1) << out;
}

// The CRL's download goes to a file of the temporary folder: a TMPDIR that
// cannot hold one (here a path through a regular file, which root meets
// too) is named with the system's reason; the user's runtime folder is
// taken in its place when there is one.
TEST_F(CliWithCrls, UnwritableTemporaryFolderIsNamed) {
  const std::string notFolder = world.dir() + "/plain-file";
  orvo::testing::writeFile(notFolder, "x");
  const std::string tmp = notFolder + "/tmp";
  const std::string runtime = world.dir() + "/runtime";
  ASSERT_EQ(facadetest::sh("mkdir -m 700 " + facadetest::shellQuote(runtime) + " && echo ok"), "ok");
  struct Row {
    const char* signer;
    const char* serial;
    std::string env;
    int exit;
    std::vector<std::string> onLine;
  } rows[] = {
      {"Tmp Signer One", "5201", "-u XDG_RUNTIME_DIR TMPDIR=" + facadetest::shellQuote(tmp), 2,
       {"KO - Impossibile scaricare la CRL", world.url("tmp1.crl"), tmp, "Not a directory"}},
      {"Tmp Signer Two", "5202",
       "TMPDIR=" + facadetest::shellQuote(tmp) + " XDG_RUNTIME_DIR=" + facadetest::shellQuote(runtime), 0, {"OK"}},
  };
  world.crl("tmp1.crl", "root", -60, kDay);
  world.crl("tmp2.crl", "root", -60, kDay);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.signer);
    const std::string crl = "tmp" + std::to_string(++n) + ".crl";
    const std::string leaf = world.leaf(row.signer, "root", row.serial,
                                        "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" +
                                            world.url(crl) + "\n");
    EXPECT_EQ(cli(signedWith(row.signer, leaf), row.env), row.exit) << out;
    const std::string line = signerLine(row.signer);
    for (const std::string& part : row.onLine) EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << out;
  }
}

// A PKI whose names are PrintableString, as many real CAs' are (the
// signer's issuer is read back as UTF8String): root and intermediate made
// here (the envelope carries the intermediate), every CRL served, orvo-cli
// verify with every check on says valid, as openssl verify and cms -verify do.
TEST_F(CliWithCrls, PrintableStringPkiIsValidEndToEnd) {
  const std::string dir = world.dir();
  const std::string root = dir + "/proot", inter = dir + "/pinter";
  facadetest::sh("cp " + facadetest::shellQuote(pki("orgid1.key")) + " " + facadetest::shellQuote(root + ".key") +
                 " && cp " + facadetest::shellQuote(pki("orgid2.key")) + " " + facadetest::shellQuote(inter + ".key"));
  orvo::testing::writeFile(dir + "/printable.cnf",
                           "[req]\ndistinguished_name = dn\nstring_mask = default\n[dn]\n"
                           "[root]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n"
                           "subjectKeyIdentifier = hash\n"
                           "[inter]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n"
                           "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
                           "crlDistributionPoints = URI:" + world.url("proot.crl") + "\n");
  const std::string cnf = facadetest::shellQuote(dir + "/printable.cnf");
  ASSERT_EQ(facadetest::sh("openssl req -new -x509 -config " + cnf + " -extensions root -days 3650 -key " +
                           facadetest::shellQuote(root + ".key") +
                           " -subj '/C=IT/O=Orvo Printable S.p.A./OU=Servizi di certificazione/CN=Printable Root' -out " +
                           facadetest::shellQuote(root + ".pem") + " && openssl req -new -config " + cnf + " -key " +
                           facadetest::shellQuote(inter + ".key") +
                           " -subj '/C=IT/O=Orvo Printable S.p.A./CN=Printable Qualified CA' | openssl x509 -req -CA " +
                           facadetest::shellQuote(root + ".pem") + " -CAkey " + facadetest::shellQuote(root + ".key") +
                           " -set_serial 0x7001 -days 3650 -sha256 -extfile " + cnf + " -extensions inter -out " +
                           facadetest::shellQuote(inter + ".pem") + " 2>/dev/null && for c in proot pinter; do " +
                           "openssl x509 -in " + facadetest::shellQuote(dir) + "/$c.pem -outform DER -out " +
                           facadetest::shellQuote(dir) + "/$c.der || exit 1; done && echo ok"),
            "ok");
  EXPECT_EQ(facadetest::sh("openssl asn1parse -in " + facadetest::shellQuote(inter + ".pem") +
                           " | grep -c UTF8STRING"),
            "0");
  const std::string leaf = world.leaf("Printable Signer", inter, "7101",
                                      "keyUsage = critical,nonRepudiation\nsubjectKeyIdentifier = hash\n"
                                      "authorityKeyIdentifier = keyid\ncrlDistributionPoints = URI:" +
                                          world.url("pinter.crl") + "\n");
  const std::string rootCrl = world.crl("proot.crl", root, -60, kDay);
  const std::string interCrl = world.crl("pinter.crl", inter, -60, kDay);
  const std::string doc = dir + "/doc.txt", signedFile = dir + "/printable.p7m";
  ASSERT_EQ(facadetest::sh("printf 'documento\\n' > " + facadetest::shellQuote(doc) +
                           " && openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER -in " +
                           facadetest::shellQuote(doc) + " -signer " + facadetest::shellQuote(leaf + ".pem") +
                           " -inkey " + facadetest::shellQuote(pki("leaf-inter.key")) + " -certfile " +
                           facadetest::shellQuote(inter + ".pem") + " -out " + facadetest::shellQuote(signedFile) +
                           " && echo ok"),
            "ok");
  // The CA list made of both (--load-ca makes it anew).
  ASSERT_EQ(facadetest::sh("cat " + facadetest::shellQuote(root + ".der") + " " + facadetest::shellQuote(inter + ".der") +
                           " > " + facadetest::shellQuote(dir + "/cas.der") + " && ORVO_VERIFY_DIR=" +
                           facadetest::shellQuote(trust) + " " + facadetest::shellQuote(ORVO_CLI_PATH) +
                           " verify --load-ca " + facadetest::shellQuote(dir + "/cas.der") + " >/dev/null && echo ok"),
            "ok");

  EXPECT_EQ(cli(signedFile), 0) << out;
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "valid") << out;
  EXPECT_NE(out.find("signer \"Printable Signer\": OK"), std::string::npos) << out;
  EXPECT_GE(world.requests("pinter.crl"), 1);
  EXPECT_GE(world.requests("proot.crl"), 1);
  // The outside judges.
  EXPECT_EQ(facadetest::sh("openssl verify -crl_check_all -CAfile " + facadetest::shellQuote(root + ".pem") +
                           " -untrusted " + facadetest::shellQuote(inter + ".pem") + " -CRLfile " +
                           facadetest::shellQuote(rootCrl) + " -CRLfile " + facadetest::shellQuote(interCrl) + " " +
                           facadetest::shellQuote(leaf + ".pem") + " 2>&1 | tail -1"),
            leaf + ".pem: OK");
  EXPECT_EQ(facadetest::sh("openssl cms -verify -binary -inform DER -in " + facadetest::shellQuote(signedFile) +
                           " -CAfile " + facadetest::shellQuote(root + ".pem") + " -out /dev/null 2>&1"),
            "CMS Verification successful");
}

}  // namespace
