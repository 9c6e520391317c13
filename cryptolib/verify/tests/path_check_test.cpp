// The certification-path check over a PKI made at test time with openssl
// (root of the path PKI -> mid CAs -> leaves, CRLs served by httpfix):
// each path's result and code beside `openssl verify -crl_check_all`
// (validity rows with -attime), revoked CAs, a cross-certified loop, and
// revocation sources down.
#include "CaPathChecker.h"
#include "CertificateTable.h"
#include "CrlTestSupport.h"
#include "StoreCodes.h"
#include "TimeValue.h"

namespace {

using namespace verifytest;
using orvo::testing::writeFile;

// A CA made here: certificate, key and an `openssl ca` database for its
// revocations and CRLs.
struct TestCa {
  std::string pem, der, key, cnf;
};

class PathTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CertificateStore::setCrlDownloadMode(2);
    CertificateStore::setCrlTimestampCheck(false);
    CertificateStore::setNetworkTimeout(5);
  }
  void TearDown() override {
    CertificateStore::setCrlDownloadMode(2);
    StoreTest::TearDown();
  }

  std::string path(const std::string& name) const { return world.dir() + "/" + name; }

  TestCa makeDb(const std::string& name, const std::string& pem, const std::string& key) {
    const std::string d = path("db-" + name);
    sh("mkdir -p " + q(d) + " && : > " + q(d + "/index.txt") + " && echo 1000 > " +
       q(d + "/crlnumber"));
    TestCa ca{pem, pem.substr(0, pem.size() - 4) + ".der", key, d + "/ca.cnf"};
    writeFile(ca.cnf, "[ca]\ndefault_ca = d\n[d]\ndatabase = " + d + "/index.txt\ncrlnumber = " +
                          d + "/crlnumber\ndefault_md = sha256\nunique_subject = no\n[e]\n" +
                          "authorityKeyIdentifier = keyid:always\n");
    return ca;
  }

  // A certificate valid from `from` seconds from now for `days` days,
  // through the CA's database (which records it as valid).
  std::string issueFrom(const std::string& name, const std::string& subject,
                        const std::string& key, const TestCa& ca, long from,
                        const std::string& ext, int days = 3650) {
    const std::string p = path(name);
    const std::string d = ca.cnf.substr(0, ca.cnf.size() - 7);
    std::string cnf = orvo::testing::readFile(ca.cnf);
    cnf.replace(cnf.find("[d]\n") + 4, 0,
                "new_certs_dir = " + d + "\nserial = " + d + "/serial\npolicy = p\n");
    writeFile(p + ".cnf", cnf + "[p]\ncommonName = supplied\norganizationName = optional\n"
                                "[x]\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n" +
                                ext);
    if (orvo::testing::run("test -f " + q(d + "/serial") + " || echo 4000 > " + q(d + "/serial")) != 0 ||
        orvo::testing::run("openssl req -new -key " + q(key) + " -subj " + q(subject) + " -out " +
                           q(p + ".csr") + " 2>/dev/null && openssl ca -batch -notext -config " +
                           q(p + ".cnf") + " -cert " + q(ca.pem) + " -keyfile " + q(ca.key) +
                           " -in " + q(p + ".csr") + " -startdate " + opensslTime(from) +
                           " -enddate " + opensslTime(from + days * kDay) +
                           " -extensions x -out " + q(p + ".pem") +
                           " >/dev/null 2>&1 && openssl x509 -in " + q(p + ".pem") +
                           " -outform DER -out " + q(p + ".der")) != 0)
      ADD_FAILURE() << "issue " << name;
    return p + ".pem";
  }

  // A certificate of subject `subject` with key `key`, signed by ca; PEM
  // and DER beside each other. Gives the PEM path.
  std::string issue(const std::string& name, const std::string& subject, const std::string& key,
                    const TestCa& ca, const std::string& serialHex, const std::string& ext,
                    int days = 3650) {
    const std::string p = path(name);
    writeFile(p + ".ext", "[x]\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n" + ext);
    if (orvo::testing::run("openssl req -new -key " + q(key) + " -subj " + q(subject) + " -out " +
                           q(p + ".csr") + " 2>/dev/null && openssl x509 -req -in " +
                           q(p + ".csr") + " -CA " + q(ca.pem) + " -CAkey " + q(ca.key) +
                           " -set_serial 0x" + serialHex + " -days " + std::to_string(days) +
                           " -sha256 -extfile " + q(p + ".ext") + " -extensions x -out " +
                           q(p + ".pem") + " 2>/dev/null && openssl x509 -in " + q(p + ".pem") +
                           " -outform DER -out " + q(p + ".der")) != 0)
      ADD_FAILURE() << "issue " << name;
    return p + ".pem";
  }
  TestCa issueCa(const std::string& name, const std::string& subject, const std::string& key,
                 const TestCa& ca, const std::string& serialHex, const std::string& crlUrl) {
    const std::string pem =
        issue(name, subject, key, ca, serialHex,
              "basicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n" +
                  (crlUrl.empty() ? std::string() : "crlDistributionPoints = URI:" + crlUrl + "\n"));
    return makeDb(name, pem, key);
  }
  void revoke(const TestCa& ca, const std::string& pem, const std::string& how = "") {
    if (orvo::testing::run("openssl ca -batch -config " + q(ca.cnf) + " -cert " + q(ca.pem) +
                           " -keyfile " + q(ca.key) + " -revoke " + q(pem) + " " + how +
                           " >/dev/null 2>&1") != 0)
      ADD_FAILURE() << "revoke " << pem;
  }
  // The CA's CRL, valid from an hour ago for 30 days: DER served as
  // `file` by server, PEM in the test folder. Gives the PEM path.
  std::string crl(const TestCa& ca, CrlWorld& server, const std::string& file) {
    const std::string pem = path(file + ".pem");
    if (orvo::testing::run("openssl ca -batch -gencrl -config " + q(ca.cnf) + " -cert " +
                           q(ca.pem) + " -keyfile " + q(ca.key) + " -crl_lastupdate " +
                           opensslTime(-3600) + " -crl_nextupdate " + opensslTime(30 * kDay) +
                           " -crlexts e -out " + q(pem) + " >/dev/null 2>&1 && openssl crl -in " +
                           q(pem) + " -outform DER -out " + q(server.www(file))) != 0)
      ADD_FAILURE() << "crl " << file;
    return pem;
  }

  // "OK" or openssl's error number for the leaf.
  std::string opensslVerdict(const std::string& leafPem, const std::string& untrusted,
                             const std::vector<std::string>& crls, long atOffset) {
    std::string cmd = "openssl verify -crl_check_all -CAfile " + q(pki("root.pem")) +
                      " -untrusted " + q(untrusted);
    for (const std::string& c : crls) cmd += " -CRLfile " + q(c);
    if (atOffset) cmd += " -attime " + std::to_string(std::time(nullptr) + atOffset);
    const std::string out = sh(cmd + " " + q(leafPem) + " 2>&1");
    if (out.find(": OK") != std::string::npos) return "OK";
    const size_t at = out.find("error ");
    return at == std::string::npos ? out : out.substr(at + 6, out.find(' ', at + 6) - at - 6);
  }

  std::unique_ptr<Certificate> certAt(const std::string& pem) {
    Buffer b;
    if (!b.loadFile((pem.substr(0, pem.size() - 4) + ".der").c_str())) return nullptr;
    return certfacts::decodeWholeCertificate(&b);
  }

  CrlWorld world;
};

TEST_F(PathTest, PathsAreJudgedAsOpensslVerifyJudgesThem) {
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  const TestCa mid = issueCa("mid", "/O=Orvo Path/CN=Path Mid", pki("inter.key"), root, "501",
                             world.url("root.crl"));
  const TestCa gone = issueCa("gone", "/O=Orvo Path/CN=Path Mid Revoked", pki("inter2.key"), root,
                              "502", world.url("root.crl"));
  revoke(root, gone.pem, "-crl_reason keyCompromise");
  const std::string rootCrl = crl(root, world, "root.crl");

  const std::string leafExt = "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" +
                              world.url("mid.crl") + "\n";
  const std::string key = pki("leaf-inter.key");
  const std::string good = issue("good", "/CN=Good", key, mid, "1001", leafExt);
  const std::string revoked = issue("revoked", "/CN=Revoked", key, mid, "1002", leafExt);
  const std::string held = issue("held", "/CN=Held", key, mid, "1003", leafExt);
  const std::string shortLived = issue("short", "/CN=Short", key, mid, "1004", leafExt, 1);
  const std::string signOnly = issue("signonly", "/CN=Sign Only", key, mid, "1005",
                                     "keyUsage = critical,digitalSignature\ncrlDistributionPoints = URI:" +
                                         world.url("mid.crl") + "\n");
  const std::string noPoint =
      issue("nopoint", "/CN=No Point", key, mid, "1006", "keyUsage = critical,nonRepudiation\n");
  const std::string underGone = issue("undergone", "/CN=Under Gone", key, gone, "1007", leafExt);
  // The good leaf with one bit of its signature flipped.
  std::string forgedDer = orvo::testing::readFile(path("good.der"));
  forgedDer.back() = static_cast<char>(forgedDer.back() ^ 1);
  writeFile(path("forged.der"), forgedDer);
  const std::string forged = path("forged.pem");
  ASSERT_EQ(orvo::testing::run("openssl x509 -inform DER -in " + q(path("forged.der")) + " -out " +
                               q(forged)),
            0);
  revoke(mid, revoked, "-crl_reason keyCompromise");
  revoke(mid, held, "-crl_hold 1.2.840.10040.2.2");
  const std::string midCrl = crl(mid, world, "mid.crl");
  const std::string goneCrl = crl(gone, world, "gone.crl");

  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(mid.der.c_str()), 255);
  ASSERT_EQ(store->addCaFile(gone.der.c_str()), 255);
  const std::string untrusted = path("untrusted.pem");
  writeFile(untrusted, orvo::testing::readFile(mid.pem) + orvo::testing::readFile(gone.pem));

  struct Row {
    const char* what;
    std::string leaf;
    long at;  // reference time offset from now (0: now)
    uint8_t required;
    uint8_t result;
    int32_t code;
    const char* openssl;
  };
  const Row rows[] = {
      {"good", good, 0, certfacts::kNonRepudiation, 255, -1, "OK"},
      {"revoked", revoked, 0, certfacts::kNonRepudiation, 255, 5128, "23"},
      {"on hold", held, 0, certfacts::kNonRepudiation, 255, 5161, "23"},
      {"expired at the reference time", shortLived, 2 * kDay, certfacts::kNonRepudiation, 255, 5127,
       "10"},
      {"CA revoked", underGone, 0, certfacts::kNonRepudiation, 0, 5134, "23"},
      // openssl judges the CRLs first, not yet valid at that time either.
      {"CA not yet valid at the reference time", good, -2 * kDay, certfacts::kNonRepudiation, 0,
       5133, "11"},
      {"signature altered", forged, 0, certfacts::kNonRepudiation, 0, 5126, "7"},
      // openssl verify has no key-usage requirement for a signer.
      {"key not for signing", signOnly, 0, certfacts::kNonRepudiation, 0, 5129, "OK"},
  };
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto cert = certAt(r.leaf);
    ASSERT_TRUE(cert);
    checker.setReferenceTime(r.at ? std::optional<time_t>(std::time(nullptr) + r.at) : std::nullopt);
    EXPECT_EQ(checker.checkSignerCertificate(*cert, r.required), r.result);
    EXPECT_EQ(checker.getErrorCode(), r.code);
    EXPECT_EQ(opensslVerdict(r.leaf, untrusted, {rootCrl, midCrl, goneCrl}, r.at), r.openssl);
  }
  checker.setReferenceTime(std::nullopt);

  // The CRL of the path was used at each point: mid's (for the leaf) and
  // root's (for mid), with openssl's dates.
  auto cert = certAt(revoked);
  ASSERT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 255);
  EXPECT_EQ(checker.getRevocationSource(), CaPathChecker::kCrl);
  ASSERT_TRUE(checker.getLevelThisUpdate(0) && checker.getLevelThisUpdate(1));
  EXPECT_FALSE(checker.getLevelThisUpdate(2));
  EXPECT_TRUE(checker.getRevocationDate());
  EXPECT_FALSE(checker.isAnyAnswerStale());

  // No distribution point: no revocation state, never a pass.
  cert = certAt(noPoint);
  EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 0);
  EXPECT_EQ(checker.getErrorCode(), 5137);
  EXPECT_EQ(opensslVerdict(noPoint, untrusted, {rootCrl, goneCrl}, 0), "3");
  // With the signer's revocation check off it passes on the CAs alone.
  checker.setCheckSignerRevocation(false);
  EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 255);
  EXPECT_EQ(checker.getErrorCode(), -1);
}

TEST_F(PathTest, SourcesDownNeverPass) {
  CrlWorld down;
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  const TestCa mid = issueCa("mid", "/O=Orvo Path/CN=Path Mid Down", pki("inter.key"), root, "601",
                             world.url("root.crl"));
  const TestCa midDown = issueCa("middown", "/O=Orvo Path/CN=Path Mid Down CA", pki("inter2.key"),
                                 root, "602", down.url("root.crl"));
  crl(root, world, "root.crl");
  crl(root, down, "root.crl");
  const std::string key = pki("leaf-inter.key");
  const std::string leafDown =
      issue("leafdown", "/CN=Leaf Down", key, mid, "2001",
            "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" + down.url("mid.crl") + "\n");
  const std::string caDown =
      issue("cadown", "/CN=CA Down", key, midDown, "2002",
            "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" + world.url("md.crl") + "\n");
  crl(mid, down, "mid.crl");
  crl(midDown, world, "md.crl");
  down.stopServer();

  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(mid.der.c_str()), 255);
  ASSERT_EQ(store->addCaFile(midDown.der.c_str()), 255);
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  for (const std::string& leaf : {leafDown, caDown}) {
    SCOPED_TRACE(leaf);
    auto cert = certAt(leaf);
    ASSERT_TRUE(cert);
    for (bool ocsp : {false, true}) {
      checker.setUseOcsp(ocsp);
      EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 0);
      EXPECT_EQ(checker.getErrorCode(), 5137);
    }
  }
}

TEST_F(PathTest, CrossCertifiedLoopEndsTheWalk) {
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  // X signs Y, Y signs X: neither reaches a root.
  const std::string xKey = pki("comma.key"), yKey = pki("commasplit.key");
  const std::string cnf = path("x-self.cnf");
  writeFile(cnf, "[req]\ndistinguished_name = dn\n[dn]\n[x]\nbasicConstraints = critical,CA:true\n"
                 "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n");
  ASSERT_EQ(orvo::testing::run("openssl req -new -x509 -key " + q(xKey) +
                               " -subj /CN=Cross\\ X -days 30 -config " + q(cnf) +
                               " -extensions x -out " + q(path("xself.pem")) + " 2>/dev/null"),
            0);
  const TestCa xSelf{path("xself.pem"), "", xKey, ""};
  const TestCa y = issueCa("y", "/CN=Cross Y", yKey, xSelf, "701", world.url("none.crl"));
  const TestCa x = issueCa("x", "/CN=Cross X", xKey, y, "702", world.url("none.crl"));
  const std::string leaf = issue("crossleaf", "/CN=Cross Leaf", pki("leaf-inter.key"), x, "703",
                                 "keyUsage = critical,nonRepudiation\n");
  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(x.der.c_str()), 255);
  ASSERT_EQ(store->addCaFile(y.der.c_str()), 255);
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  auto cert = certAt(leaf);
  ASSERT_TRUE(cert);
  EXPECT_EQ(checker.checkSignerCertificate(*cert), 0);
  EXPECT_EQ(checker.getErrorCode(), 5131);
  const std::string untrusted = path("xy.pem");
  writeFile(untrusted, orvo::testing::readFile(x.pem) + orvo::testing::readFile(y.pem));
  EXPECT_NE(opensslVerdict(leaf, untrusted, {}, 0), "OK");
}

TEST_F(PathTest, AtMostEightCaLevels) {
  // root and 7 CAs below it pass; an eighth below them ends the walk
  // (openssl verify accepts both).
  TestCa ca = makeDb("root", pki("root.pem"), pki("root.key"));
  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  const char* keys[] = {"inter", "inter2", "noski", "comma", "commasplit", "orgid1", "orgid2", "other"};
  std::string untrusted;
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  checker.setCheckCaRevocation(false);
  checker.setCheckSignerRevocation(false);
  for (int i = 1; i <= 8; ++i) {
    const std::string n = "level" + std::to_string(i);
    ca = issueCa(n, "/CN=Level " + std::to_string(i), pki(std::string(keys[i - 1]) + ".key"), ca,
                 std::to_string(900 + i), "");
    ASSERT_EQ(store->addCaFile(ca.der.c_str()), 255);
    untrusted += orvo::testing::readFile(ca.pem);
    const std::string leaf = issue("leaf" + n, "/CN=Leaf " + n, pki("leaf-inter.key"), ca,
                                   std::to_string(990 + i), "keyUsage = critical,nonRepudiation\n");
    auto cert = certAt(leaf);
    ASSERT_TRUE(cert);
    SCOPED_TRACE(n);
    EXPECT_EQ(checker.checkSignerCertificate(*cert), i < 8 ? 255 : 0);
    EXPECT_EQ(checker.getErrorCode(), i < 8 ? -1 : 5131);
    writeFile(path("levels.pem"), untrusted);
    EXPECT_EQ(sh("openssl verify -CAfile " + q(pki("root.pem")) + " -untrusted " +
                 q(path("levels.pem")) + " " + q(leaf) + " 2>&1 | tail -1"),
              leaf + ": OK");
  }
}

TEST_F(PathTest, CaRevokedAfterTheReferenceTimePassesWithItsDate) {
  // A time-stamp from two hours ago still proves the signature made under
  // a CA revoked an hour ago; one from now does not.
  TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  const std::string caExt = "basicConstraints = critical,CA:true\n"
                            "keyUsage = critical,keyCertSign,cRLSign\n"
                            "crlDistributionPoints = URI:" + world.url("late-root.crl") + "\n";
  const std::string caPem = issueFrom("late", "/O=Orvo Path/CN=Path Late Revoked", pki("inter.key"),
                                      root, -10 * kDay, caExt);
  const TestCa late = makeDb("late", caPem, pki("inter.key"));
  revoke(root, caPem, "-crl_reason keyCompromise");
  const std::string when = opensslTime(-3600).substr(2);
  // openssl ca -revoke records now; move it an hour back.
  const std::string index = root.cnf.substr(0, root.cnf.size() - 6) + "index.txt";
  std::string text = orvo::testing::readFile(index);
  const size_t at = text.rfind("R\t");
  ASSERT_NE(at, std::string::npos);
  const size_t revStart = text.find('\t', at + 2) + 1;
  text.replace(revStart, 13, when);
  writeFile(index, text);
  const std::string rootCrl = crl(root, world, "late-root.crl");
  const std::string leaf = issueFrom("lateleaf", "/CN=Late Leaf", pki("leaf-inter.key"), late,
                                     -5 * kDay, "keyUsage = critical,nonRepudiation\n"
                                                "crlDistributionPoints = URI:" +
                                                    world.url("late.crl") + "\n");
  const std::string lateCrl = crl(late, world, "late.crl");
  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(late.der.c_str()), 255);
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  auto cert = certAt(leaf);
  ASSERT_TRUE(cert);
  EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 0);
  EXPECT_EQ(checker.getErrorCode(), 5134);
  checker.setReferenceTime(std::time(nullptr) - 7200);
  EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 255);
  EXPECT_EQ(checker.getErrorCode(), -1);
  ASSERT_TRUE(checker.getCaRevocationDate());
  const std::string opensslDate =
      sh("openssl crl -in " + q(rootCrl) + " -noout -text | grep -A1 'Serial Number' | "
         "sed -n 's/.*Revocation Date: //p' | head -1");
  EXPECT_FALSE(opensslDate.empty());
  EXPECT_EQ(sh("date -u -d " + q(opensslDate) + " +%s"),
            std::to_string(*checker.getCaRevocationDate()));
  const std::string untrusted = late.pem;
  EXPECT_EQ(sh("openssl verify -crl_check_all -CAfile " + q(pki("root.pem")) + " -untrusted " +
               q(untrusted) + " -CRLfile " + q(rootCrl) + " -CRLfile " + q(lateCrl) + " " + q(leaf) +
               " 2>&1 | grep -o 'error [0-9]*' | head -1"),
            "error 23");
}

// A responder over the CA's database, signed by the CA itself.
std::unique_ptr<orvo::testing::FixtureProcess> responderOf(const TestCa& ca) {
  const std::string index = ca.cnf.substr(0, ca.cnf.size() - 6) + "index.txt";
  return std::make_unique<orvo::testing::FixtureProcess>(
      orvo::testing::sourceDir() + "/testing/netfix/ocspfix.py",
      std::vector<std::string>{"--index", index, "--ca", ca.pem, "--rsigner", ca.pem, "--rkey",
                               ca.key, "--nrequest", "40", "--ndays", "7"},
      "OCSP_URL");
}

// Marks a certificate valid in the CA's database (openssl x509 -req does
// not record it).
void registerValid(const TestCa& ca, const std::string& serialHex, const std::string& cn) {
  const std::string index = ca.cnf.substr(0, ca.cnf.size() - 6) + "index.txt";
  writeFile(index, orvo::testing::readFile(index) + "V\t361231235959Z\t\t" + serialHex +
                       "\tunknown\t/CN=" + cn + "\n");
}

// Marks a certificate revoked an hour ago (keyCompromise), before it is
// issued: responders read the database when they start.
void registerRevoked(const TestCa& ca, const std::string& serialHex, const std::string& cn) {
  const std::string index = ca.cnf.substr(0, ca.cnf.size() - 6) + "index.txt";
  const std::string when = opensslTime(-3600).substr(2);
  writeFile(index, orvo::testing::readFile(index) + "R\t361231235959Z\t" + when +
                       ",keyCompromise\t" + serialHex + "\tunknown\t/CN=" + cn + "\n");
}

TEST_F(PathTest, OcspFirstThenCrlsThenNothing) {
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  registerValid(root, "0801", "Path Mid Ocsp");
  registerRevoked(root, "0802", "Path Mid Ocsp Revoked");
  auto rootResponder = responderOf(root);
  // CAs asked about at root's responder: the CertID names root.
  const std::string caExt = "basicConstraints = critical,CA:true\n"
                            "keyUsage = critical,keyCertSign,cRLSign\n"
                            "authorityInfoAccess = OCSP;URI:" + rootResponder->url() + "\n";
  const TestCa midO = makeDb(
      "mido", issue("mido", "/O=Orvo Path/CN=Path Mid Ocsp", pki("inter.key"), root, "801", caExt),
      pki("inter.key"));
  const TestCa goneO = makeDb("goneo",
                              issue("goneo", "/O=Orvo Path/CN=Path Mid Ocsp Revoked",
                                    pki("inter2.key"), root, "802", caExt),
                              pki("inter2.key"));
  registerValid(midO, "3001", "Ocsp Good");
  registerRevoked(midO, "3002", "Ocsp Revoked");
  auto midResponder = responderOf(midO);
  const std::string key = pki("leaf-inter.key");
  const std::string ku = "keyUsage = critical,nonRepudiation\n";
  const std::string aia = "authorityInfoAccess = OCSP;URI:" + midResponder->url() + "\n";
  const std::string downAia = "authorityInfoAccess = OCSP;URI:http://127.0.0.1:1/\n";
  const std::string cdp = "crlDistributionPoints = URI:" + world.url("mido.crl") + "\n";
  const std::string good = issue("ogood", "/CN=Ocsp Good", key, midO, "3001", ku + aia);
  const std::string revoked = issue("orevoked", "/CN=Ocsp Revoked", key, midO, "3002", ku + aia);
  const std::string fallback = issue("ofallback", "/CN=Ocsp Fallback", key, midO, "3003",
                                     ku + downAia + cdp);
  const std::string nothing = issue("onothing", "/CN=Ocsp Nothing", key, midO, "3004", ku + downAia);
  const std::string underGone = issue("ogone", "/CN=Ocsp Under Gone", key, goneO, "3005", ku + aia);
  crl(midO, world, "mido.crl");

  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(midO.der.c_str()), 255);
  ASSERT_EQ(store->addCaFile(goneO.der.c_str()), 255);
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  checker.setUseOcsp(true);

  const std::string chain = path("ochain.pem");
  writeFile(chain, orvo::testing::readFile(pki("root.pem")) + orvo::testing::readFile(midO.pem));
  const auto opensslStatus = [&](const std::string& leafPem) {
    const std::string out = sh("openssl ocsp -issuer " + q(midO.pem) + " -cert " + q(leafPem) +
                               " -url " + q(midResponder->url()) + " -CAfile " + q(chain) +
                               " -no_nonce 2>&1");
    for (const char* st : {"good", "revoked"})
      if (out.find(leafPem + ": " + st) != std::string::npos) return std::string(st);
    return std::string("fail");
  };

  struct Row {
    const char* what;
    std::string leaf;
    uint8_t result;
    int32_t code;
    int32_t source;
  };
  const Row rows[] = {
      {"good by OCSP", good, 255, -1, CaPathChecker::kOcsp},
      {"revoked by OCSP", revoked, 255, 5128, CaPathChecker::kOcsp},
      {"responder down, the CRL answers", fallback, 255, -1, CaPathChecker::kCrl},
      {"responder down, no CRL point", nothing, 0, 5214, -1},
      {"CA revoked by its issuer's responder", underGone, 0, 5134, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto cert = certAt(r.leaf);
    ASSERT_TRUE(cert);
    EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), r.result);
    EXPECT_EQ(checker.getErrorCode(), r.code);
    if (r.result == 255) {
      EXPECT_EQ(checker.getRevocationSource(), r.source);
    }
  }
  EXPECT_EQ(opensslStatus(good), "good");
  EXPECT_EQ(opensslStatus(revoked), "revoked");

  // The same through the engine's seam: a verdict with the state, or none.
  verify::CertificateTable table;
  for (const std::string& leaf : {revoked, nothing}) {
    const std::string der = orvo::testing::readFile(leaf.substr(0, leaf.size() - 4) + ".der");
    ASSERT_TRUE(table.registerCertificate(reinterpret_cast<const uint8_t*>(der.data()),
                                          static_cast<uint32_t>(der.size())));
  }
  verify::SignerCheckOptions options;
  options.ocspCheck = true;
  options.requiredKeyUsage = certfacts::kNonRepudiation;
  verify::SignerCheckResult result;
  EXPECT_TRUE(checker.check(table.at(0), std::time(nullptr), options, &result));
  EXPECT_EQ(result.code, 5128);
  EXPECT_TRUE(result.fromOcsp);
  EXPECT_TRUE(result.revocationDate);
  EXPECT_FALSE(checker.check(table.at(1), std::time(nullptr), options, &result));
  EXPECT_EQ(result.code, 5214);
}

}  // namespace
