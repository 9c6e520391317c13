// The certification-path check over a PKI made at test time with openssl
// (root of the path PKI -> mid CAs -> leaves, CRLs served by httpfix):
// each path's result and code beside `openssl verify -crl_check_all`
// (validity rows with -attime), revoked CAs, a cross-certified loop, and
// revocation sources down.
#include <tuple>

#include "CaPathChecker.h"
#include "CertificateTable.h"
#include "RevocationItems.h"
#include "SignerStatusCheck.h"
#include "CrlTestSupport.h"
#include "Logger.h"
#include "StoreCodes.h"
#include "TimeValue.h"
#include "VerifyClock.h"

namespace {

using namespace verifytest;
using orvo::testing::writeFile;

// A CA made here: certificate, key and an `openssl ca` database for its
// revocations and CRLs.
struct TestCa {
  // All four are file paths, not contents. Helpers below find the database folder by cutting
  // "ca.cnf" off cnf, so that name is fixed. A CA with empty der and cnf can still sign through
  // issue(), but revoke() and crl() need its cnf.
  std::string pem, der, key, cnf;
};

// Adds a small certificate authority to the store fixture: makeDb() gives a CA its database,
// issue() and issueFrom() sign certificates, revoke() and crl() publish their state, and
// opensslVerdict() asks openssl about the same files. The CRLs lie in the web folder of world,
// whose URLs go into the certificates.
class PathTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // These settings belong to the class CertificateStore and not to one store object. Tests that
    // switch the download mode to 3 rely on TearDown setting it back to 2.
    CertificateStore::setCrlDownloadMode(2);
    CertificateStore::setCrlTimestampCheck(false);
    CertificateStore::setNetworkTimeout(5);
  }
  void TearDown() override {
    CertificateStore::setCrlDownloadMode(2);
    StoreTest::TearDown();
  }

  // Gives a name in this test's own folder. Certificates, configurations and CRL copies share that
  // folder, so two helpers called with the same name overwrite each other's files.
  std::string path(const std::string& name) const { return world.dir() + "/" + name; }

  TestCa makeDb(const std::string& name, const std::string& pem, const std::string& key) {
    // The database is a folder with an empty index.txt and a CRL number counter starting at 1000.
    // The redirection truncates, so calling this again for the same name forgets the revocations
    // recorded there.
    const std::string d = path("db-" + name);
    sh("mkdir -p " + q(d) + " && : > " + q(d + "/index.txt") + " && echo 1000 > " +
       q(d + "/crlnumber"));
    // Swaps the four characters ".pem" for ".der", for example mid.pem to mid.der. The DER file
    // has to lie beside the PEM one, as issue() and issueFrom() leave it.
    TestCa ca{pem, pem.substr(0, pem.size() - 4) + ".der", key, d + "/ca.cnf"};
    // Section e holds the CRL extensions that crl() asks for with -crlexts e, which put the
    // signing key's identifier into each CRL. unique_subject = no lets several certificates with
    // one subject stand in the database.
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
    // Cuts the seven characters of "/ca.cnf" and so gets the folder without its slash. The helpers
    // that build an index.txt path cut six and keep the slash.
    const std::string d = ca.cnf.substr(0, ca.cnf.size() - 7);
    std::string cnf = orvo::testing::readFile(ca.cnf);
    // The extra settings go in directly behind the four characters "[d]\n", which keeps them
    // inside section d. Appended at the end they would fall into section e and openssl ca would
    // not find its serial file or policy.
    cnf.replace(cnf.find("[d]\n") + 4, 0,
                "new_certs_dir = " + d + "\nserial = " + d + "/serial\npolicy = p\n");
    // The policy lists common name and organization, and openssl ca drops subject fields that a
    // policy does not mention. A subject with a country, for instance, would come out without it.
    writeFile(p + ".cnf", cnf + "[p]\ncommonName = supplied\norganizationName = optional\n"
                                "[x]\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n" +
                                ext);
    // openssl ca is used here because it takes explicit start and end dates. With from at -20 days
    // and days at 10, the certificate ran out ten days ago. The serial file is seeded with 4000
    // once per CA and counted up by openssl, so callers do not choose serials here.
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
  // and DER beside each other. Gives the PEM path. stringMask: openssl's
  // choice of string types for the subject ("utf8only", "default" for
  // PrintableString where it fits).
  std::string issue(const std::string& name, const std::string& subject, const std::string& key,
                    const TestCa& ca, const std::string& serialHex, const std::string& ext,
                    int days = 3650, bool aki = true, const std::string& digest = "sha256",
                    const std::string& stringMask = "utf8only") {
    const std::string p = path(name);
    // ext goes in last, after the key identifier lines. A caller may therefore end it with
    // sections of its own, such as [nc_dir] or [dp], without swallowing the lines above. With aki
    // false no authority key identifier is asked for, as a v1 issuer has no subject key identifier
    // to copy.
    writeFile(p + ".ext", "[x]\nsubjectKeyIdentifier = hash\n" +
                              std::string(aki ? "authorityKeyIdentifier = keyid\n" : "") + ext);
    writeFile(p + ".req", "[req]\ndistinguished_name = dn\nstring_mask = " + stringMask + "\n[dn]\n");
    // The steps are joined by &&, so a failure in any of them ends in one reported failure.
    // ADD_FAILURE does not stop the test, and the path is returned even if no file was written.
    // Nothing is entered in the CA's database on this route; a responder knows such a certificate
    // after registerValid() or registerRevoked().
    if (orvo::testing::run("openssl req -new -config " + q(p + ".req") + " -key " + q(key) + " -subj " +
                           q(subject) + " -out " +
                           q(p + ".csr") + " 2>/dev/null && openssl x509 -req -in " +
                           q(p + ".csr") + " -CA " + q(ca.pem) + " -CAkey " + q(ca.key) +
                           " -set_serial 0x" + serialHex + " -days " + std::to_string(days) +
                           " -" + digest + " -extfile " + q(p + ".ext") + " -extensions x -out " +
                           q(p + ".pem") + " 2>/dev/null && openssl x509 -in " + q(p + ".pem") +
                           " -outform DER -out " + q(p + ".der")) != 0)
      ADD_FAILURE() << "issue " << name;
    return p + ".pem";
  }
  TestCa issueCa(const std::string& name, const std::string& subject, const std::string& key,
                 const TestCa& ca, const std::string& serialHex, const std::string& crlUrl) {
    // Issues a certificate with CA rights and gives it a database of its own. An empty crlUrl
    // leaves out the distribution point, for tests that run with revocation checks off.
    const std::string pem =
        issue(name, subject, key, ca, serialHex,
              "basicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n" +
                  (crlUrl.empty() ? std::string() : "crlDistributionPoints = URI:" + crlUrl + "\n"));
    return makeDb(name, pem, key);
  }
  void revoke(const TestCa& ca, const std::string& pem, const std::string& how = "") {
    // Changes just the database. The revocation becomes visible when crl() or ocspAnswer() runs
    // afterwards, or when a responder is started after it, so the order of these calls matters.
    // how is passed on unquoted and may hold an option with its value.
    if (orvo::testing::run("openssl ca -batch -config " + q(ca.cnf) + " -cert " + q(ca.pem) +
                           " -keyfile " + q(ca.key) + " -revoke " + q(pem) + " " + how +
                           " >/dev/null 2>&1") != 0)
      ADD_FAILURE() << "revoke " << pem;
  }
  // The CA's CRL, valid from an hour ago for 30 days: DER served as
  // `file` by server, PEM in the test folder. Gives the PEM path.
  // last and next move thisUpdate and nextUpdate (seconds from now).
  std::string crl(const TestCa& ca, CrlWorld& server, const std::string& file, long last = -3600,
                  long next = 30 * kDay) {
    // The PEM copy takes the served name plus ".pem", so mid.crl is kept as mid.crl.pem. Some
    // tests rebuild that name by hand instead of keeping the returned path.
    const std::string pem = path(file + ".pem");
    // Each call signs a new CRL from the present database and replaces the file served under that
    // name. Tests use this to swap the CRL behind an address that is already written into
    // certificates.
    if (orvo::testing::run("openssl ca -batch -gencrl -config " + q(ca.cnf) + " -cert " +
                           q(ca.pem) + " -keyfile " + q(ca.key) + " -crl_lastupdate " +
                           opensslTime(last) + " -crl_nextupdate " + opensslTime(next) +
                           " -crlexts e -out " + q(pem) + " >/dev/null 2>&1 && openssl crl -in " +
                           q(pem) + " -outform DER -out " + q(server.www(file))) != 0)
      ADD_FAILURE() << "crl " << file;
    return pem;
  }

  // "OK" or openssl's error number for the leaf.
  std::string opensslVerdict(const std::string& leafPem, const std::string& untrusted,
                             const std::vector<std::string>& crls, long atOffset) {
    // root.pem is the one trust anchor here, and -crl_check_all asks for a CRL at each level below
    // it. An offset of 0 means the present time and adds no -attime.
    std::string cmd = "openssl verify -crl_check_all -CAfile " + q(pki("root.pem")) +
                      " -untrusted " + q(untrusted);
    for (const std::string& c : crls) cmd += " -CRLfile " + q(c);
    if (atOffset) cmd += " -attime " + std::to_string(std::time(nullptr) + atOffset);
    const std::string out = sh(cmd + " " + q(leafPem) + " 2>&1");
    if (out.find(": OK") != std::string::npos) return "OK";
    // Takes the number between "error " and the next space, so "error 23 at 0 depth lookup" gives
    // "23". Just the first error printed counts. When neither OK nor an error is found, the whole
    // output comes back and shows up in the failed comparison.
    const size_t at = out.find("error ");
    return at == std::string::npos ? out : out.substr(at + 6, out.find(' ', at + 6) - at - 6);
  }

  std::unique_ptr<Certificate> certAt(const std::string& pem) {
    // Takes the PEM path that the issue helpers return but reads the DER file beside it. It gives
    // null when the file cannot be loaded or decoded, which callers have to check before using the
    // certificate.
    Buffer b;
    if (!b.loadFile((pem.substr(0, pem.size() - 4) + ".der").c_str())) return nullptr;
    return certfacts::decodeWholeCertificate(&b);
  }

  CrlWorld world;
};

// Builds one root with a sound, a revoked and a held CA below it, publishes all CRLs, and runs one
// checker over a table of leaves. Afterwards it looks at what the checker tells about its last
// run: source, dates per level and staleness.
TEST_F(PathTest, PathsAreJudgedAsOpensslVerifyJudgesThem) {
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  const TestCa mid = issueCa("mid", "/O=Orvo Path/CN=Path Mid", pki("inter.key"), root, "501",
                             world.url("root.crl"));
  const TestCa gone = issueCa("gone", "/O=Orvo Path/CN=Path Mid Revoked", pki("inter2.key"), root,
                              "502", world.url("root.crl"));
  revoke(root, gone.pem, "-crl_reason keyCompromise");
  const TestCa heldCa = issueCa("heldca", "/O=Orvo Path/CN=Path Mid On Hold", pki("noski.key"), root,
                                "503", world.url("root.crl"));
  revoke(root, heldCa.pem, "-crl_hold 1.2.840.10040.2.2");
  const std::string rootCrl = crl(root, world, "root.crl");

  // Nearly all leaves share one key and one CRL point. What differs from row to row is the state
  // of the certificate or its CA, not the material it is made of.
  const std::string leafExt = "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" +
                              world.url("mid.crl") + "\n";
  const std::string key = pki("leaf-inter.key");
  const std::string good = issue("good", "/CN=Good", key, mid, "1001", leafExt);
  const std::string revoked = issue("revoked", "/CN=Revoked", key, mid, "1002", leafExt);
  const std::string held = issue("held", "/CN=Held", key, mid, "1003", leafExt);
  // Valid for one day. Its row looks two days ahead, which expires this leaf while the CAs and the
  // CRLs (30 days) still hold.
  const std::string shortLived = issue("short", "/CN=Short", key, mid, "1004", leafExt, 1);
  const std::string signOnly = issue("signonly", "/CN=Sign Only", key, mid, "1005",
                                     "keyUsage = critical,digitalSignature\ncrlDistributionPoints = URI:" +
                                         world.url("mid.crl") + "\n");
  const std::string noPoint =
      issue("nopoint", "/CN=No Point", key, mid, "1006", "keyUsage = critical,nonRepudiation\n");
  const std::string underGone = issue("undergone", "/CN=Under Gone", key, gone, "1007", leafExt);
  const std::string underHeld =
      issue("underheld", "/CN=Under Held", key, heldCa, "1008",
            "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" +
                world.url("heldca.crl") + "\n");
  // The good leaf with one bit of its signature flipped.
  std::string forgedDer = orvo::testing::readFile(path("good.der"));
  // The signature is the last field of a certificate, so changing the final byte leaves names,
  // serial and extensions readable. The certificate still decodes and finds its CA, and the
  // failure comes from the signature check alone.
  forgedDer.back() = static_cast<char>(forgedDer.back() ^ 1);
  writeFile(path("forged.der"), forgedDer);
  const std::string forged = path("forged.pem");
  ASSERT_EQ(orvo::testing::run("openssl x509 -inform DER -in " + q(path("forged.der")) + " -out " +
                               q(forged)),
            0);
  // Both revocations are entered before mid's CRL is made below. In the other order the CRL would
  // come out empty and the two leaves would pass.
  revoke(mid, revoked, "-crl_reason keyCompromise");
  revoke(mid, held, "-crl_hold 1.2.840.10040.2.2");
  const std::string midCrl = crl(mid, world, "mid.crl");
  const std::string goneCrl = crl(gone, world, "gone.crl");
  const std::string heldCrl = crl(heldCa, world, "heldca.crl");

  // The store holds the root and all three CAs, the bad ones included. The checker can therefore
  // build each path to its root and has to refuse it on the state of the CA, not because an issuer
  // is absent. addCaFile() answers 255 on success.
  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(mid.der.c_str()), 255);
  ASSERT_EQ(store->addCaFile(gone.der.c_str()), 255);
  ASSERT_EQ(store->addCaFile(heldCa.der.c_str()), 255);
  const std::string untrusted = path("untrusted.pem");
  writeFile(untrusted, orvo::testing::readFile(mid.pem) + orvo::testing::readFile(gone.pem) +
                           orvo::testing::readFile(heldCa.pem));

  // result and code are separate answers. 255 with code 5128 means the path stands and the
  // signer's own state is known, here revoked. 0 means the path or the state could not be
  // accepted. A caller that looked at 255 alone would take a revoked signer for a good one.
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
      {"CA on hold", underHeld, 0, certfacts::kNonRepudiation, 0, 5134, "23"},
      // openssl judges the CRLs first, not yet valid at that time either.
      {"CA not yet valid at the reference time", good, -2 * kDay, certfacts::kNonRepudiation, 0,
       5131, "11"},
      {"signature altered", forged, 0, certfacts::kNonRepudiation, 0, 5126, "7"},
      // openssl verify has no key-usage requirement for a signer.
      {"key not for signing", signOnly, 0, certfacts::kNonRepudiation, 0, 5129, "OK"},
  };
  // One checker serves all rows, so a row also shows that nothing from the one before it leaks
  // into its result or code.
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto cert = certAt(r.leaf);
    ASSERT_TRUE(cert);
    // Set anew for each row, with an empty value for offset 0, so that the time of one row does
    // not stay in force for the next.
    checker.setReferenceTime(r.at ? std::optional<time_t>(std::time(nullptr) + r.at) : std::nullopt);
    EXPECT_EQ(checker.checkSignerCertificate(*cert, r.required), r.result);
    EXPECT_EQ(checker.getErrorCode(), r.code);
    EXPECT_EQ(opensslVerdict(r.leaf, untrusted, {rootCrl, midCrl, goneCrl, heldCrl}, r.at),
              r.openssl);
  }
  checker.setReferenceTime(std::nullopt);

  // The CRL of the path was used at each point: mid's (for the leaf) and
  // root's (for mid), with openssl's dates.
  auto cert = certAt(revoked);
  ASSERT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 255);
  EXPECT_EQ(checker.getRevocationSource(), CaPathChecker::kCrl);
  // Levels count up from the signer: 0 is the leaf's CRL from mid, 1 is mid's CRL from root. Level
  // 2 would be the root itself, for which no revocation answer is kept.
  ASSERT_TRUE(checker.getLevelThisUpdate(0) && checker.getLevelThisUpdate(1));
  EXPECT_FALSE(checker.getLevelThisUpdate(2));
  EXPECT_TRUE(checker.getRevocationDate());
  EXPECT_FALSE(checker.isAnyAnswerStale());

  // No distribution point: no revocation state, never a pass.
  cert = certAt(noPoint);
  // A leaf without any point gets result 0 and 5137, so lacking information is told apart from a
  // good answer. openssl is given no CRL of mid here and reports error 3, the matching case on its
  // side.
  EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 0);
  EXPECT_EQ(checker.getErrorCode(), 5137);
  EXPECT_EQ(opensslVerdict(noPoint, untrusted, {rootCrl, goneCrl}, 0), "3");
  // With the signer's revocation check off it passes on the CAs alone.
  checker.setCheckSignerRevocation(false);
  EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 255);
  EXPECT_EQ(checker.getErrorCode(), -1);
}

// Rules on each certificate of the path beside `openssl verify -auth_level 1`
// (which accepts 1024-bit RSA and refuses MD5): critical extensions the
// check does not act on, name constraints (through openssl's own
// NAME_CONSTRAINTS_check), a CA whose signature fails, small keys and MD5,
// CA names in other string types, case and spacing, and the extended key
// usages of a document signer (beside `-purpose smimesign` where that
// purpose says the same).
TEST_F(PathTest, CertificateRulesAreJudgedAsOpensslVerifyJudgesThem) {
  // Sets up one CA for each kind of fault, then judges leaves below them with revocation checks
  // switched off. The last part reuses two of these leaves to look at the log and at the purpose
  // of a time-stamp certificate.
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  const std::string caExt = "basicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n";
  // Issues a CA certificate and its database in one step. ext is appended after the CA extensions,
  // so it may add lines and then open a section of its own; mask picks the string type of the
  // subject.
  auto ca = [&](const std::string& name, const std::string& subject, const std::string& key, const TestCa& issuer,
                const std::string& serial, const std::string& ext = "", const std::string& mask = "utf8only") {
    return makeDb(name, issue(name, subject, key, issuer, serial, caExt + ext, 3650, true, "sha256", mask), key);
  };
  const std::string weakKey = orvo::testing::seededKey(world.dir(), "weak512", "rsa:512"),
                    key1024 = orvo::testing::seededKey(world.dir(), "rsa1024", "rsa:1024");
  const TestCa mid = ca("rmid", "/O=Orvo Path/CN=Rules Mid", pki("inter.key"), root, "801");
  const TestCa critical = ca("rcrit", "/O=Orvo Path/CN=Rules Critical CA", pki("inter2.key"), root, "802",
                             "1.2.3.4 = critical,ASN1:NULL\n");
  // Certificates below this CA must have names under O=Orvo Other and no e-mail address in a host
  // below evil.example. The section nc_dir closes the text because the lines after a section
  // header belong to that section.
  const TestCa constrained =
      ca("rnc", "/O=Orvo Path/CN=Rules Constrained CA", pki("noski.key"), root, "803",
         "nameConstraints = critical,permitted;dirName:nc_dir,excluded;email:.evil.example\n"
         "[nc_dir]\nO = Orvo Other\n");
  // A CA under the constrained one whose own name lies outside the permitted organization. A leaf
  // below it may carry a permitted name and still fails, because the CA certificate is judged as
  // well.
  const TestCa outside = ca("rncsub", "/O=Orvo Audit/CN=Rules Sub CA", pki("comma.key"), constrained, "804");
  const TestCa weak = ca("rweak", "/O=Orvo Path/CN=Rules Weak CA", weakKey, root, "805");
  // A CA listed with PrintableString names; its leaves name it in
  // UTF8String, in other case and spacing (a twin certificate of the same
  // key signs them).
  const TestCa printable =
      ca("rprint", "/O=Orvo Path/CN=Rules Printable CA", pki("orgid1.key"), root, "806", "", "default");
  // Same key as the CA above, with other letter case, a doubled space and a leading one in its
  // name. It signs the leaf but is not put into the store, so the checker has to match the leaf's
  // issuer name to the printable CA by comparing names loosely.
  const TestCa twin = ca("rtwin", "/O=ORVO  Path/CN= rules printable ca", pki("orgid1.key"), root, "807");
  // A CA whose signature is spoilt in its listed copy.
  const TestCa forgedCa = ca("rforged", "/O=Orvo Path/CN=Rules Forged CA", pki("commasplit.key"), root, "808");
  // The intact CA signs the leaf, but the store and the untrusted file get the spoilt copy. The
  // leaf's own signature therefore verifies and the fault lies in the CA certificate alone.
  std::string forgedDer = orvo::testing::readFile(forgedCa.der);
  forgedDer.back() = static_cast<char>(forgedDer.back() ^ 1);
  writeFile(path("rforged-bad.der"), forgedDer);
  ASSERT_EQ(orvo::testing::run("openssl x509 -inform DER -in " + q(path("rforged-bad.der")) + " -out " +
                               q(path("rforged-bad.pem"))),
            0);
  for (const std::string& der : {pki("root.der"), mid.der, critical.der, constrained.der, outside.der, weak.der,
                                 printable.der, path("rforged-bad.der")})
    ASSERT_EQ(store->addCaFile(der.c_str()), 255) << der;
  // The same CAs as in the store, so both sides choose from equal material. The twin and the
  // intact copy of the forged CA stay out of both.
  const std::string untrusted = path("rules-untrusted.pem");
  writeFile(untrusted, orvo::testing::readFile(mid.pem) + orvo::testing::readFile(critical.pem) +
                           orvo::testing::readFile(constrained.pem) + orvo::testing::readFile(outside.pem) +
                           orvo::testing::readFile(weak.pem) + orvo::testing::readFile(printable.pem) +
                           orvo::testing::readFile(path("rforged-bad.pem")));
  // The listed CA is PrintableString, the twin UTF8String.
  EXPECT_NE(sh("openssl asn1parse -in " + q(printable.pem) + " | grep -c PRINTABLESTRING"), "0");
  EXPECT_EQ(sh("openssl x509 -in " + q(twin.pem) + " -noout -subject -nameopt multiline,show_type | grep -c PRINTABLESTRING"),
            "0");

  const std::string ku = "keyUsage = critical,nonRepudiation\n";
  const std::string key = pki("leaf-inter.key");
  struct Row {
    const char* what;
    std::string leaf;
    uint8_t result;
    int32_t code;
    const char* openssl;  // verdict of openssl verify, "" where it has no such rule
    const char* smime;    // verdict with -purpose smimesign, "" where not asked
  };
  // The certificates are issued while the table is being filled, so all of them exist before the
  // first check. The same fault has one code in the signer and another in a CA: an unknown
  // critical extension or a name outside the constraints gives 5126 for the leaf and 5131 for a CA
  // above it.
  const Row rows[] = {
      {"good", issue("r-good", "/CN=Rules Good", key, mid, "8101", ku), 255, -1, "OK", "OK"},
      {"unknown critical extension in the signer",
       issue("r-crit", "/CN=Rules Critical", key, mid, "8102", ku + "1.2.3.4 = critical,ASN1:NULL\n"), 0, 5126,
       "34", ""},
      {"unknown non-critical extension in the signer",
       issue("r-noncrit", "/CN=Rules Non Critical", key, mid, "8103", ku + "1.2.3.4 = ASN1:NULL\n"), 255, -1, "OK",
       ""},
      {"unknown critical extension in a CA", issue("r-undercrit", "/CN=Rules Under Critical", key, critical, "8104", ku),
       0, 5131, "34", ""},
      {"inside the name constraints",
       issue("r-ncok", "/O=Orvo Other/CN=Rules Inside", key, constrained, "8105", ku), 255, -1, "OK", ""},
      {"outside the permitted directory names",
       issue("r-ncdir", "/O=Orvo Audit/CN=Rules Outside", key, constrained, "8106", ku), 0, 5126, "47", ""},
      {"an excluded e-mail domain",
       issue("r-ncmail", "/O=Orvo Other/CN=Rules Mail", key, constrained, "8107",
             ku + "subjectAltName = email:signer@mail.evil.example\n"),
       0, 5126, "48", ""},
      {"a CA outside its CA's constraints",
       issue("r-ncsub", "/O=Orvo Other/CN=Rules Under Sub", key, outside, "8108", ku), 0, 5131, "47", ""},
      {"CA signature fails", issue("r-forged", "/CN=Rules Under Forged", key, forgedCa, "8109", ku), 0, 5132, "7",
       ""},
      {"512-bit signer key", issue("r-512", "/CN=Rules 512", weakKey, mid, "810a", ku), 0, 5129, "66", ""},
      {"1024-bit signer key", issue("r-1024", "/CN=Rules 1024", key1024, mid, "810b", ku), 255, -1, "OK", ""},
      {"512-bit CA key", issue("r-underweak", "/CN=Rules Under Weak", key, weak, "810c", ku), 0, 5126, "67", ""},
      {"signed with MD5", issue("r-md5", "/CN=Rules MD5", key, mid, "810d", ku, 3650, true, "md5"), 0, 5126, "68",
       ""},
      {"CA named in another string type, case and spacing",
       issue("r-twin", "/CN=Rules Under Printable", key, twin, "810e", ku), 255, -1, "OK", ""},
      {"extended key usage timeStamping alone",
       issue("r-ekuts", "/CN=Rules EKU TSA", key, mid, "810f", ku + "extendedKeyUsage = timeStamping\n"), 0, 5129,
       "OK", "26"},
      {"extended key usage serverAuth alone",
       issue("r-ekutls", "/CN=Rules EKU TLS", key, mid, "8110", ku + "extendedKeyUsage = serverAuth\n"), 0, 5129,
       "OK", "26"},
      {"extended key usage emailProtection",
       issue("r-ekumail", "/CN=Rules EKU Mail", key, mid, "8111", ku + "extendedKeyUsage = emailProtection\n"), 255,
       -1, "OK", "OK"},
      {"extended key usage documentSigning",
       issue("r-ekudoc", "/CN=Rules EKU Doc", key, mid, "8112",
             ku + "extendedKeyUsage = 1.3.6.1.5.5.7.3.36, serverAuth\n"),
       255, -1, "OK", ""},
      {"extended key usage of Adobe documents",
       issue("r-ekuadobe", "/CN=Rules EKU Adobe", key, mid, "8113", ku + "extendedKeyUsage = 1.2.840.113583.1.1.5\n"),
       255, -1, "OK", ""},
      {"any extended key usage",
       issue("r-ekuany", "/CN=Rules EKU Any", key, mid, "8114", ku + "extendedKeyUsage = anyExtendedKeyUsage\n"), 255,
       -1, "OK", ""},
  };
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  // The CAs of this test name no CRL point, so the revocation checks have to be off or each row
  // would fail on that first. Document-signer mode brings in the extended key usage rows, where
  // timeStamping or serverAuth alone is refused.
  checker.setCheckCaRevocation(false);
  checker.setCheckSignerRevocation(false);
  checker.setDocumentSigner(true);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto cert = certAt(r.leaf);
    ASSERT_TRUE(cert);
    EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), r.result);
    EXPECT_EQ(checker.getErrorCode(), r.code);
    // Level 1 is given explicitly, so the verdicts on the 512-bit keys and on MD5 do not depend on
    // how the installed openssl is configured.
    const std::string verify = "openssl verify -auth_level 1 -CAfile " + q(pki("root.pem")) + " -untrusted " +
                               q(untrusted) + " ";
    auto verdict = [&](const std::string& options) {
      const std::string out = sh(verify + options + q(r.leaf) + " 2>&1");
      if (out.find(": OK") != std::string::npos) return std::string("OK");
      const size_t at = out.find("error ");
      return at == std::string::npos ? out : out.substr(at + 6, out.find(' ', at + 6) - at - 6);
    };
    // An empty expectation skips the comparison for this row. It marks the cases where openssl has
    // no equal rule, so that no agreement is claimed there.
    if (*r.openssl) {
      EXPECT_EQ(verdict(""), r.openssl);
    }
    if (*r.smime) {
      EXPECT_EQ(verdict("-purpose smimesign "), r.smime);
    }
  }
  // The log names CAs in the store's label form.
  const std::string log = path("rules.log");
  // The log file is configured before the checker gets its level, and the checker drops its logger
  // before the file is read. The later configure call takes the logger off this file, so later
  // output does not land in it.
  Logger::configure("pathcheck", 0, log.c_str(), nullptr);
  checker.setLogLevel(7);
  auto underForged = certAt(path("r-forged.pem"));
  ASSERT_TRUE(underForged);
  EXPECT_EQ(checker.checkSignerCertificate(*underForged, certfacts::kNonRepudiation), 0);
  checker.dropLogger();
  Logger::configure("pathcheck", 0, "NUL", nullptr);
  const std::string logText = orvo::testing::readFile(log);
  // CA names have to appear as readable labels in the order country, organization, common name.
  // The second test makes sure that no attribute is left as a dotted number beginning with 2.5.4.
  EXPECT_NE(logText.find("C=IT,O=Orvo Path,CN=Path Root"), std::string::npos) << logText;
  EXPECT_EQ(logText.find("2.5.4."), std::string::npos) << logText;

  // A time-stamp authority is judged by its own purpose, not a document's.
  checker.setDocumentSigner(false);
  auto tsa = certAt(path("r-ekuts.pem"));
  ASSERT_TRUE(tsa);
  // The leaf that failed above with 5129 as a document signer passes here. Document mode is off,
  // no key usage is required, and the purpose asked for is timeStamping, which is the one it
  // carries.
  EXPECT_EQ(checker.checkSignerCertificate(*tsa, 0, "1.3.6.1.5.5.7.3.8"), 255);
}

TEST_F(PathTest, SourcesDownNeverPass) {
  // A second server, so that it alone can be stopped while world goes on answering. Files and
  // addresses of both are made while both run.
  CrlWorld down;
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  const TestCa mid = issueCa("mid", "/O=Orvo Path/CN=Path Mid Down", pki("inter.key"), root, "601",
                             world.url("root.crl"));
  const TestCa midDown = issueCa("middown", "/O=Orvo Path/CN=Path Mid Down CA", pki("inter2.key"),
                                 root, "602", down.url("root.crl"));
  // Root's CRL is put on both servers. Either CA could be judged if its server answered, and only
  // the address written into a certificate decides which source is lost.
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
  // Stopped once the certificates naming its address have been issued. From here on the points of
  // leafdown and of middown lead to a server that no longer answers.
  down.stopServer();

  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(mid.der.c_str()), 255);
  ASSERT_EQ(store->addCaFile(midDown.der.c_str()), 255);
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  // The first leaf loses the CRL for itself, the second loses the one for its CA, and both have to
  // fail with the same code. Neither names an OCSP responder, so switching OCSP on must not change
  // the outcome.
  for (const std::string& leaf : {leafDown, caDown}) {
    SCOPED_TRACE(leaf);
    auto cert = certAt(leaf);
    ASSERT_TRUE(cert);
    for (bool ocsp : {false, true}) {
      checker.setUseOcsp(ocsp);
      EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 0);
      // The CRL could not be fetched: the state is unknown.
      EXPECT_EQ(checker.getErrorCode(), static_cast<int32_t>(storecode::kCrlUnreachable));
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
  // Has a certificate and a key but no DER or database, which is enough to sign with. It starts
  // the loop by signing Y and is then left out of the store.
  const TestCa xSelf{path("xself.pem"), "", xKey, ""};
  // Y is signed by X's key, and X's listed certificate is then signed by Y. With just these two in
  // the store each leads to the other, and the walk has to end by itself instead of going round.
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
  // The checker ends with 5131, the code other tests expect for a CA that is not acceptable. From
  // openssl any verdict but OK will do, as the two need not stop for the same reason.
  EXPECT_EQ(checker.checkSignerCertificate(*cert), 0);
  EXPECT_EQ(checker.getErrorCode(), 5131);
  const std::string untrusted = path("xy.pem");
  writeFile(untrusted, orvo::testing::readFile(x.pem) + orvo::testing::readFile(y.pem));
  EXPECT_NE(opensslVerdict(leaf, untrusted, {}, 0), "OK");
}

TEST_F(PathTest, AtMostEightCaLevels) {
  // root and 7 CAs below it pass; an eighth below them ends the walk,
  // told as the verifier's bound (openssl verify accepts both).
  TestCa ca = makeDb("root", pki("root.pem"), pki("root.key"));
  // The root goes into the store once. The loop then adds one CA per turn, and ca always holds the
  // lowest one, which signs both the leaf of this turn and the CA of the next.
  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  // One key per level, taken with index i - 1. Distinct keys keep the levels from verifying each
  // other's signatures, and the list has to be as long as the loop.
  const char* keys[] = {"inter", "inter2", "noski", "comma", "commasplit", "orgid1", "orgid2", "other"};
  std::string untrusted;
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  checker.setCheckCaRevocation(false);
  checker.setCheckSignerRevocation(false);
  for (int i = 1; i <= 8; ++i) {
    const std::string n = "level" + std::to_string(i);
    // Passes no CRL address, so these CAs have no distribution point. That is why both revocation
    // checks were switched off above.
    ca = issueCa(n, "/CN=Level " + std::to_string(i), pki(std::string(keys[i - 1]) + ".key"), ca,
                 std::to_string(900 + i), "");
    ASSERT_EQ(store->addCaFile(ca.der.c_str()), 255);
    untrusted += orvo::testing::readFile(ca.pem);
    const std::string leaf = issue("leaf" + n, "/CN=Leaf " + n, pki("leaf-inter.key"), ca,
                                   std::to_string(990 + i), "keyUsage = critical,nonRepudiation\n");
    auto cert = certAt(leaf);
    ASSERT_TRUE(cert);
    SCOPED_TRACE(n);
    // At i = 7 the path holds the root and seven CAs, eight in all, and passes. At i = 8 it holds
    // nine and ends with kChainTooLong, a code of its own, so a long chain is not mistaken for a
    // broken one.
    EXPECT_EQ(checker.checkSignerCertificate(*cert), i < 8 ? 255 : 0);
    EXPECT_EQ(checker.getErrorCode(), i < 8 ? -1 : verify::kChainTooLong);
    writeFile(path("levels.pem"), untrusted);
    // openssl gets the CAs made so far and has to accept the leaf at each length. A refusal at the
    // last level is then due to the checker's own bound and not to a badly made chain.
    EXPECT_EQ(sh("openssl verify -CAfile " + q(pki("root.pem")) + " -untrusted " +
                 q(path("levels.pem")) + " " + q(leaf) + " 2>&1 | tail -1"),
              leaf + ": OK");
  }
}

TEST_F(PathTest, ARememberedSignatureCheckSpeaksForNoOtherByte) {
  // A checker remembers the signature checks of one file's certificates:
  // a leaf that passed, then every copy of it with one byte changed, each
  // decoded and checked by the same checker, then the leaf again. Not one
  // altered copy may pass.
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  const std::string leaf = issue("memo", "/CN=Memo Leaf", pki("leaf-inter.key"), root, "7101",
                                 "keyUsage = critical,nonRepudiation\n");
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  checker.setCheckCaRevocation(false);
  checker.setCheckSignerRevocation(false);
  auto cert = certAt(leaf);
  ASSERT_TRUE(cert);
  // This first check fills the checker's memory of signatures. The copies below run on the same
  // checker, since a new one would have nothing to remember.
  ASSERT_EQ(checker.checkSignerCertificate(*cert), 255);
  const std::string der = orvo::testing::readFile(path("memo.der"));
  int decoded = 0;
  // Flips the lowest bit of one byte at a time through the whole certificate: outer structure,
  // signed part, algorithm and signature. A remembered check keyed on less than all of these bytes
  // would let some copy through.
  for (size_t at = 0; at < der.size(); ++at) {
    std::string changed = der;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    Buffer b;
    b.attach(reinterpret_cast<const uint8_t*>(changed.data()), static_cast<uint32_t>(changed.size()));
    auto altered = certfacts::decodeWholeCertificate(&b);
    // Some changes break the encoding, and such a copy never reaches the checker. They are left
    // out of the count that is tested after the loop.
    if (!altered) continue;
    ++decoded;
    EXPECT_EQ(checker.checkSignerCertificate(*altered), 0) << "byte " << at;
  }
  // Guards the loop itself. Had nearly all copies failed to decode, it would have passed without
  // checking much, so more than half of the byte positions must have produced a certificate.
  EXPECT_GT(decoded, static_cast<int>(der.size() / 2));
  // The true leaf still passes, so the failed checks of its near copies have not overwritten what
  // was remembered for it.
  EXPECT_EQ(checker.checkSignerCertificate(*cert), 255);

  // The same leaf, its check remembered, against a CA of the same name and
  // key identifier whose key is another: the answer given for the true
  // key is not given for it.
  const std::string ski = sh("openssl x509 -in " + q(pki("root.pem")) +
                             " -noout -ext subjectKeyIdentifier | tail -n 1 | tr -d ' :\\n'");
  // Read in the slash form ("/C=.../O=...") because that is what -subj takes below. The key
  // identifier above is stripped of spaces and colons to plain hex for the same kind of reuse in
  // the configuration.
  const std::string subject = sh("openssl x509 -in " + q(pki("root.pem")) +
                                 " -noout -subject -nameopt compat | sed 's/^subject=//' | tr -d '\\n'");
  ASSERT_FALSE(ski.empty());
  // Gives the new CA the root's key identifier as a literal value instead of a hash of its own
  // key. By name and identifier it then looks like the leaf's issuer, and only the key differs.
  writeFile(path("impostor.ext"), "[req]\ndistinguished_name = dn\nstring_mask = utf8only\n[dn]\n"
                                  "[x]\nbasicConstraints = critical,CA:true\n"
                                  "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = " +
                                      ski + "\n");
  ASSERT_EQ(orvo::testing::run("openssl req -x509 -new -key " + q(pki("leaf-inter.key")) + " -subj " +
                               q(subject) + " -days 3650 -config " + q(path("impostor.ext")) +
                               " -extensions x -outform DER -out " + q(path("impostor.der")) + " 2>/dev/null"),
            0);
  // (openssl finds it the leaf's issuer by name.)
  ASSERT_EQ(sh("openssl x509 -inform DER -in " + q(path("impostor.der")) + " -noout -subject_hash"),
            sh("openssl x509 -in " + q(leaf) + " -noout -issuer_hash"));
  // The store is emptied and gets the impostor alone, while the checker lives on with its memory.
  // The leaf bytes are unchanged, so the refusal has to come from the CA key being part of what
  // was remembered.
  store->clearAll();
  ASSERT_EQ(store->addCaFile(path("impostor.der").c_str()), 255);
  EXPECT_EQ(checker.checkSignerCertificate(*cert), 0);
}

TEST_F(PathTest, CaRevokedAfterTheReferenceTimePassesWithItsDate) {
  // A time-stamp from two hours ago still proves the signature made under
  // a CA revoked an hour ago; one from now does not.
  TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  const std::string caExt = "basicConstraints = critical,CA:true\n"
                            "keyUsage = critical,keyCertSign,cRLSign\n"
                            "crlDistributionPoints = URI:" + world.url("late-root.crl") + "\n";
  // The CA must already be valid at the reference time two hours ago, so it is issued with a start
  // ten days back, and its leaf five days back. A certificate made by issue() starts now and would
  // fail on its dates instead.
  const std::string caPem = issueFrom("late", "/O=Orvo Path/CN=Path Late Revoked", pki("inter.key"),
                                      root, -10 * kDay, caExt);
  const TestCa late = makeDb("late", caPem, pki("inter.key"));
  revoke(root, caPem, "-crl_reason keyCompromise");
  // Drops the two century digits. The index file writes times as YYMMDDHHMMSSZ, so 20300102030405Z
  // becomes 300102030405Z, which is the 13 characters replaced below.
  const std::string when = opensslTime(-3600).substr(2);
  // openssl ca -revoke records now; move it an hour back.
  const std::string index = root.cnf.substr(0, root.cnf.size() - 6) + "index.txt";
  std::string text = orvo::testing::readFile(index);
  // Revoked lines start with R and a tab, then come expiry, revocation time and serial, each ended
  // by a tab. From the last such line the code skips the expiry to its tab and stands on the
  // revocation time. Just 13 characters are replaced, so the reason after the comma stays.
  const size_t at = text.rfind("R\t");
  ASSERT_NE(at, std::string::npos);
  const size_t revStart = text.find('\t', at + 2) + 1;
  text.replace(revStart, 13, when);
  writeFile(index, text);
  // Made after the index was edited, so the CRL carries the earlier time. Generated before, it
  // would show the revocation as of now.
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
  // Without a reference time the CA counts as revoked, and the leaf fails with 5134. With the time
  // moved to 7200 seconds ago, before the revocation at 3600 seconds ago, the same leaf passes
  // with no error code.
  EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 0);
  EXPECT_EQ(checker.getErrorCode(), 5134);
  checker.setReferenceTime(std::time(nullptr) - 7200);
  EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 255);
  EXPECT_EQ(checker.getErrorCode(), -1);
  // Passing does not hide the revocation: the checker still hands out its date. The date is
  // compared in epoch seconds with what openssl reads from the same CRL.
  ASSERT_TRUE(checker.getCaRevocationDate());
  const std::string opensslDate =
      sh("openssl crl -in " + q(rootCrl) + " -noout -text | grep -A1 'Serial Number' | "
         "sed -n 's/.*Revocation Date: //p' | head -1");
  EXPECT_FALSE(opensslDate.empty());
  EXPECT_EQ(sh("date -u -d " + q(opensslDate) + " +%s"),
            std::to_string(*checker.getCaRevocationDate()));
  const std::string untrusted = late.pem;
  // openssl judges at the present time here and reports error 23, revoked. That confirms that the
  // CRL really lists the CA and that the pass above rests on the reference time.
  EXPECT_EQ(sh("openssl verify -crl_check_all -CAfile " + q(pki("root.pem")) + " -untrusted " +
               q(untrusted) + " -CRLfile " + q(rootCrl) + " -CRLfile " + q(lateCrl) + " " + q(leaf) +
               " 2>&1 | grep -o 'error [0-9]*' | head -1"),
            "error 23");
}

// A CRL past its nextUpdate, used for the signer or for a CA of its path,
// makes the status step fail with the expired-CRL code (openssl: error 12,
// "CRL has expired"); with the option off it passes with the item. A CRL
// without nextUpdate (which RFC 5280 §5.1.2.5 requires) is never current:
// it answers as an expired one, at every level; openssl verify accepts it.
TEST_F(PathTest, UsedCrlPastItsNextUpdateFailsAtEveryLevel) {
  // Mode 3 applies to this test; TearDown puts mode 2 back.
  CertificateStore::setCrlDownloadMode(3);
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  const TestCa mid = issueCa("mid", "/O=Orvo Path/CN=Path Mid Stale Crl", pki("inter.key"), root,
                             "e01", world.url("stale-root.crl"));
  const std::string leaf =
      issue("staleleaf", "/CN=Stale Leaf", pki("leaf-inter.key"), mid, "e02",
            "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" +
                world.url("stale-mid.crl") + "\n");
  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(mid.der.c_str()), 255);
  // Holds the one leaf, which is therefore at(0) in each row. The status step takes its
  // certificate from such a table and not as a decoded object.
  verify::CertificateTable table;
  const std::string der = orvo::testing::readFile(path("staleleaf.der"));
  ASSERT_TRUE(table.registerCertificate(reinterpret_cast<const uint8_t*>(der.data()),
                                        static_cast<uint32_t>(der.size())));
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  verify::SignerCheckOptions options;
  options.requiredKeyUsage = certfacts::kNonRepudiation;

  struct Row {
    const char* what;
    // Offsets in seconds: -60 is a nextUpdate one minute past. The CRLs start about two days ago,
    // so even an expired one has its two dates in the right order.
    long rootNext, midNext;  // nextUpdate of each CRL, from now
    bool failOnExpired;
    uint8_t result;
    int32_t state;
    const char* openssl;
  };
  // Zero works as a mark because no row wants a nextUpdate of exactly now. crlOf() translates it,
  // and it never reaches openssl as a time.
  constexpr long kNoNextUpdate = 0;
  // An expired CRL makes the step fail with 5156 whichever level it belongs to. With failOnExpired
  // off, the same CRLs give 255 and -1. The three rows that expect 5156 without a nextUpdate are
  // where the checker is stricter than openssl, whose verdict is OK.
  const Row rows[] = {
      {"both fresh", 30 * kDay, 30 * kDay, true, 255, -1, "OK"},
      {"the CA's CRL expired", -60, 30 * kDay, true, 0, 5156, "12"},
      {"the signer's CRL expired", 30 * kDay, -60, true, 0, 5156, "12"},
      {"the CA's CRL expired, option off", -60, 30 * kDay, false, 255, -1, "12"},
      {"the signer's CRL without nextUpdate", 30 * kDay, kNoNextUpdate, true, 0, 5156, "OK"},
      {"the CA's CRL without nextUpdate", kNoNextUpdate, 30 * kDay, true, 0, 5156, "OK"},
      {"both without nextUpdate", kNoNextUpdate, kNoNextUpdate, true, 0, 5156, "OK"},
      {"the signer's CRL without nextUpdate, option off", 30 * kDay, kNoNextUpdate, false, 255, -1, "OK"},
  };
  // The CA's CRL as crl() makes it, or without its nextUpdate (signed
  // again), served and kept as PEM beside.
  auto crlOf = [&](const TestCa& ca, const std::string& file, long last, long next) {
    // openssl ca always writes a nextUpdate, so the CRL is first made with 30 days. For a row
    // without one the field is then cut out and the list signed again, as cutting alone would
    // break its signature.
    const std::string pem = crl(ca, world, file, last, next == kNoNextUpdate ? 30 * kDay : next);
    if (next != kNoNextUpdate) return pem;
    const std::string cut = path(file + "-cut.pem");
    // The cut list replaces the served file and is then read back by openssl, which has to print
    // nextUpdate=NONE. If the field were still there, the row would be testing an ordinary fresh
    // CRL.
    EXPECT_EQ(sh(orvo::testing::python() + " " + q(orvo::testing::sourceDir() + "/testing/cms/der.py") + " crl-no-next-update " + q(pem) +
                 " " + q(ca.key) + " " + q(world.www(file)) + " && openssl crl -inform DER -in " + q(world.www(file)) +
                 " -out " + q(cut) + " && openssl crl -in " + q(cut) + " -noout -nextupdate"),
              "nextUpdate=NONE");
    return cut;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row's CRLs newer than the last's, so the cache takes them.
    const long last = -2 * kDay + 60 * (&r - rows);
    const std::string rootCrl = crlOf(root, "stale-root.crl", last, r.rootNext);
    const std::string midCrl = crlOf(mid, "stale-mid.crl", last, r.midNext);
    verify::SignerCheckResult found;
    int32_t state = 0;
    // found receives the details and state the code that the caller would report. The return value
    // and state are compared separately, since the option decides whether an expired CRL fails the
    // step at all.
    EXPECT_EQ(verify::checkCertificateStatus(&checker, table.at(0), std::time(nullptr), options,
                                             r.failOnExpired, nullptr, &found, &state),
              r.result);
    EXPECT_EQ(state, r.state);
    EXPECT_EQ(opensslVerdict(leaf, mid.pem, {rootCrl, midCrl}, 0), r.openssl);
  }
}

// A CA that changed its key keeps one name for two CA-list certificates;
// a CRL answers for a certificate only when the key that verified the
// certificate signed it. The new key's empty CRL served at the old
// certificates' point clears nothing (openssl: error 3, no CRL).
TEST_F(PathTest, CrlAnswersOnlyForTheKeyThatVerifiedTheCertificate) {
  CertificateStore::setCrlDownloadMode(3);
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  crl(root, world, "roll-root.crl");
  const std::string name = "/O=Orvo Path/CN=Path Rollover";
  // One name for two CA certificates with different keys. A search by name finds both, so the
  // leaf's signature has to decide which of them is its issuer, and the CRL must be signed by that
  // same key.
  const TestCa oldKey = issueCa("rollold", name, pki("inter.key"), root, "f01",
                                world.url("roll-root.crl"));
  const TestCa newKey = issueCa("rollnew", name, pki("inter2.key"), root, "f02",
                                world.url("roll-root.crl"));
  // Both leaves name the same point. The rows then swap the CRL served there, so either leaf can
  // meet the list of the wrong key under an unchanged address.
  const std::string leafExt = "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" +
                              world.url("roll.crl") + "\n";
  const std::string key = pki("leaf-inter.key");
  const std::string underOld = issue("rollleafold", "/CN=Roll Old", key, oldKey, "f03", leafExt);
  const std::string underNew = issue("rollleafnew", "/CN=Roll New", key, newKey, "f04", leafExt);
  revoke(oldKey, underOld, "-crl_reason keyCompromise");
  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(oldKey.der.c_str()), 255);
  ASSERT_EQ(store->addCaFile(newKey.der.c_str()), 255);
  const std::string rootCrl = path("roll-root.crl.pem");

  struct Row {
    const char* what;
    std::string leaf;
    const TestCa* ca;       // the leaf's CA (openssl's untrusted)
    // Differs from ca in two rows. There the CRL is well signed, current and issued under the
    // right name, but by the other key.
    const TestCa* crlBy;    // the CRL served at the point
    uint8_t result;
    int32_t code;
    const char* openssl;
  };
  // A list by the other key counts as no information: 0 and 5137, the same as for a leaf without
  // any point. That holds for the revoked leaf, which it must not clear, and for the good one,
  // which it must not confirm.
  const Row rows[] = {
      {"revoked, its own key's CRL", underOld, &oldKey, &oldKey, 255, 5128, "23"},
      {"revoked, the other key's empty CRL", underOld, &oldKey, &newKey, 0, 5137, "3"},
      {"good, its own key's CRL", underNew, &newKey, &newKey, 255, -1, "OK"},
      {"good, the other key's CRL", underNew, &newKey, &oldKey, 0, 5137, "3"},
  };
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Moves thisUpdate on by 60 seconds per row, from -3600 to -3420, so each CRL served at the
    // common address is newer than the one before it.
    const std::string served = crl(*r.crlBy, world, "roll.crl", -3600 + 60 * (&r - rows));
    auto cert = certAt(r.leaf);
    ASSERT_TRUE(cert);
    EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), r.result);
    EXPECT_EQ(checker.getErrorCode(), r.code);
    EXPECT_EQ(opensslVerdict(r.leaf, r.ca->pem, {rootCrl, served}, 0), r.openssl);
  }
}

// A responder over the CA's database, signed by the CA itself.
std::unique_ptr<orvo::testing::FixtureProcess> responderOf(const TestCa& ca) {
  // Cuts "ca.cnf" and keeps the slash, which leads to the index in the same folder. The CA signs
  // its answers itself, so no delegated certificate comes into play in these tests.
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
  // The fields are parted by tabs: V, expiry, an empty revocation time, serial, file name and
  // subject. The serial is looked up as openssl writes it, with an even number of digits, so a
  // certificate issued with 801 is entered as 0801.
  const std::string index = ca.cnf.substr(0, ca.cnf.size() - 6) + "index.txt";
  writeFile(index, orvo::testing::readFile(index) + "V\t361231235959Z\t\t" + serialHex +
                       "\tunknown\t/CN=" + cn + "\n");
}

// Marks a certificate revoked an hour ago (keyCompromise), before it is
// issued: responders read the database when they start.
void registerRevoked(const TestCa& ca, const std::string& serialHex, const std::string& cn) {
  const std::string index = ca.cnf.substr(0, ca.cnf.size() - 6) + "index.txt";
  // Same line layout with R in front and the revocation time filled in, the reason following after
  // a comma. The time loses its century digits, as this file uses two-digit years.
  const std::string when = opensslTime(-3600).substr(2);
  writeFile(index, orvo::testing::readFile(index) + "R\t361231235959Z\t" + when +
                       ",keyCompromise\t" + serialHex + "\tunknown\t/CN=" + cn + "\n");
}

// Runs through the order of sources: the responder first, the CRL if the responder is down, and
// failure if there is neither. The CA in the middle is judged the same way at root's responder.
TEST_F(PathTest, OcspFirstThenCrlsThenNothing) {
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  // The two CAs are entered by serial before their certificates exist. Their responder must run
  // first, because its address goes into them, and it reads the database when it starts.
  registerValid(root, "0801", "Path Mid Ocsp");
  registerRevoked(root, "0802", "Path Mid Ocsp Revoked");
  auto rootResponder = responderOf(root);
  // CAs asked about at root's responder: the CertID names root.
  const std::string caExt = "basicConstraints = critical,CA:true\n"
                            "keyUsage = critical,keyCertSign,cRLSign\n"
                            "authorityInfoAccess = OCSP;URI:" + rootResponder->url() + "\n";
  // Serial 801 matches the entry 0801 made above. If they differed, the responder would not know
  // this CA and the whole table below would fail at the CA level.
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
  // Serial 3003 is in no database, and its responder address leads nowhere. The answer has to come
  // from mido.crl, which does not list it.
  const std::string fallback = issue("ofallback", "/CN=Ocsp Fallback", key, midO, "3003",
                                     ku + downAia + cdp);
  const std::string nothing = issue("onothing", "/CN=Ocsp Nothing", key, midO, "3004", ku + downAia);
  // Names the working responder of the other CA, but its own CA is revoked at root's responder.
  // The row therefore fails with 5134, the code for a revoked CA.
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

  // source is -1 where no result is expected, and the loop compares it just for 255. For a failed
  // check these rows make no statement about the source.
  struct Row {
    const char* what;
    std::string leaf;
    uint8_t result;
    int32_t code;
    int32_t source;
  };
  // A dead responder without a CRL point gives 5214, the OCSP client's code for no service. A leaf
  // that names no source at all gives 5137 in other tests, so the code tells a source that is down
  // from one that does not exist.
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
  // The index follows the order of registration: at(0) is the revoked leaf and at(1) the one
  // without a working source.
  for (const std::string& leaf : {revoked, nothing}) {
    const std::string der = orvo::testing::readFile(leaf.substr(0, leaf.size() - 4) + ".der");
    ASSERT_TRUE(table.registerCertificate(reinterpret_cast<const uint8_t*>(der.data()),
                                          static_cast<uint32_t>(der.size())));
  }
  verify::SignerCheckOptions options;
  options.ocspCheck = true;
  options.requiredKeyUsage = certfacts::kNonRepudiation;
  verify::SignerCheckResult result;
  // check() returns true when there is a verdict, even if that verdict is "revoked" with code
  // 5128. It returns false when the state could not be found out. A caller must therefore read the
  // code after true as well.
  EXPECT_TRUE(checker.check(table.at(0), std::time(nullptr), options, &result));
  EXPECT_EQ(result.code, 5128);
  EXPECT_TRUE(result.fromOcsp);
  EXPECT_TRUE(result.revocationDate);
  EXPECT_FALSE(checker.check(table.at(1), std::time(nullptr), options, &result));
  EXPECT_EQ(result.code, 5214);
}

// A self-signed CA (keyCertSign, cRLSign, SKI; v1 without extensions)
// with its own database.
TestCa selfSignedCa(const std::string& dir, const std::string& name, const std::string& subject,
                    const std::string& key, bool v1 = false) {
  // Stands outside the fixture, so it takes the folder as an argument and repeats the database
  // layout of makeDb(). The other helpers can then use the result like any CA.
  const std::string pem = dir + "/" + name + ".pem", cnf = dir + "/" + name + "-self.cnf";
  writeFile(cnf, "[req]\ndistinguished_name = dn\n[dn]\n[x]\nbasicConstraints = critical,CA:true\n"
                 "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n");
  // The v1 branch signs a request without naming any extension file, so the certificate lacks
  // basic constraints, key usage and key identifier. Leaves below it are issued with aki false,
  // since there is no identifier to point to.
  const std::string make =
      v1 ? "openssl req -new -key " + q(key) + " -subj " + q(subject) + " -out " + q(pem + ".csr") +
               " && openssl x509 -req -in " + q(pem + ".csr") + " -signkey " + q(key) +
               " -days 3650 -out " + q(pem)
         : "openssl req -new -x509 -key " + q(key) + " -subj " + q(subject) +
               " -days 3650 -config " + q(cnf) + " -extensions x -out " + q(pem);
  if (orvo::testing::run(make + " 2>/dev/null && openssl x509 -in " + q(pem) + " -outform DER -out " +
                         q(dir + "/" + name + ".der")) != 0)
    ADD_FAILURE() << "self-signed " << name;
  const std::string d = dir + "/db-" + name;
  sh("mkdir -p " + q(d) + " && : > " + q(d + "/index.txt") + " && echo 1000 > " +
     q(d + "/crlnumber"));
  TestCa ca{pem, dir + "/" + name + ".der", key, d + "/ca.cnf"};
  writeFile(ca.cnf, "[ca]\ndefault_ca = d\n[d]\ndatabase = " + d + "/index.txt\ncrlnumber = " + d +
                        "/crlnumber\ndefault_md = sha256\nunique_subject = no\n[e]\n" +
                        "authorityKeyIdentifier = keyid:always\n");
  return ca;
}

// The CA's own answer (valid 7 days) about a leaf from its database, made
// by `openssl ocsp` from a request file and served as `file` on /reply/.
void ocspAnswer(const TestCa& ca, CrlWorld& server, const std::string& leafPem,
                const std::string& file) {
  // Works offline in two steps: write a request for the leaf, then answer it from the database
  // into the server's folder. The leaf must exist and be registered beforehand, as a later entry
  // does not change an answer already written. The same answer can then be replayed after the
  // clock has moved.
  const std::string index = ca.cnf.substr(0, ca.cnf.size() - 6) + "index.txt";
  const std::string req = server.dir() + "/" + file + ".req";
  if (orvo::testing::run("openssl ocsp -issuer " + q(ca.pem) + " -cert " + q(leafPem) +
                         " -no_nonce -reqout " + q(req) + " >/dev/null 2>&1 && openssl ocsp -index " +
                         q(index) + " -CA " + q(ca.pem) + " -rsigner " + q(ca.pem) + " -rkey " +
                         q(ca.key) + " -reqin " + q(req) + " -respout " + q(server.www(file)) +
                         " -ndays 7 >/dev/null 2>&1") != 0)
    ADD_FAILURE() << "ocsp answer " << file;
}

// CA faults, PKITS style: the checker's code beside openssl verify's error
// (revocation off on both sides). Marked row: openssl accepts a v1 root as
// a trust anchor; the checker wants its key usage.
TEST_F(PathTest, CaFaultsAsOpensslVerifyJudgesThem) {
  // Each CA below has one fault, and each row expects the checker's code and openssl's error for
  // it. With revocation off on both sides, the codes speak about the CA certificates themselves.
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  const std::string caKu = "keyUsage = critical,keyCertSign,cRLSign\n";
  const std::string caBc = "basicConstraints = critical,CA:true\n";
  const std::string leafKu = "keyUsage = critical,nonRepudiation\n";
  const std::string key = pki("leaf-inter.key");
  const auto caOf = [&](const std::string& name, const std::string& cn, const std::string& k,
                        const TestCa& by, const std::string& serial, const std::string& ext) {
    return makeDb(name, issue(name, "/O=Orvo Path/CN=" + cn, pki(k + ".key"), by, serial, ext),
                  pki(k + ".key"));
  };
  const TestCa noSign = caOf("nosign", "Path No CertSign", "inter", root, "a01",
                             caBc + "keyUsage = critical,cRLSign,digitalSignature\n");
  const TestCa noBc = caOf("nobc", "Path No BC", "inter2", root, "a02", caKu);
  const TestCa notCa = caOf("notca", "Path Not CA", "noski", root, "a03",
                            "basicConstraints = critical,CA:false\n" + caKu);
  // pathlen 0 lets this CA issue leaves but no further CA. The table uses it twice: the leaf
  // directly below it passes, and the one below the CA it signed fails.
  const TestCa a = caOf("pathlen", "Path A", "comma", root, "a04",
                        "basicConstraints = critical,CA:true,pathlen:0\n" + caKu);
  const TestCa b = caOf("belowa", "Path B", "commasplit", a, "a05", caBc + caKu);
  // Starts 20 days ago and runs for 10, so it expired ten days ago while its leaf is current. Such
  // dates need issueFrom(), since issue() starts at the present.
  const TestCa old = makeDb("oldca", issueFrom("oldca", "/O=Orvo Path/CN=Path Old CA",
                                               pki("orgid1.key"), root, -20 * kDay,
                                               caBc + caKu, 10),
                            pki("orgid1.key"));
  // Left out of the store below, and its row gives openssl no untrusted file. Both sides see a
  // leaf whose issuer they cannot find.
  const TestCa absent = caOf("absent", "Path Absent", "orgid2", root, "a06", caBc + caKu);
  // A root that looks like root: its name, another key.
  const TestCa lookAlike = selfSignedCa(world.dir(), "lookalike", "/C=IT/O=Orvo Path/CN=Path Root",
                                        pki("other.key"));
  const TestCa lookMid = caOf("lookmid", "Path Look Alike Mid", "inter", lookAlike, "a07",
                              caBc + caKu);
  const TestCa v1 = selfSignedCa(world.dir(), "v1root", "/CN=Path V1 Root", pki("inter2.key"), true);

  // The untrusted list differs per row, since openssl needs just the CAs of that path, while the
  // checker picks from one store that holds all of them. anchor replaces root.pem for the v1 root,
  // and a code of -1 stands for an expected pass.
  struct Row {
    const char* what;
    std::string leaf;
    std::vector<std::string> untrusted;
    int32_t code;
    const char* openssl;
    std::string anchor;  // besides root.pem
  };
  const Row rows[] = {
      {"CA without keyCertSign", issue("l-nosign", "/CN=L1", key, noSign, "b01", leafKu),
       {noSign.pem}, 5135, "79", ""},
      {"CA without basicConstraints", issue("l-nobc", "/CN=L2", key, noBc, "b02", leafKu),
       {noBc.pem}, 5131, "79", ""},
      {"CA with cA false", issue("l-notca", "/CN=L3", key, notCa, "b03", leafKu), {notCa.pem}, 5131,
       "79", ""},
      {"below a pathlen 0 CA", issue("l-b", "/CN=L4", key, b, "b04", leafKu), {a.pem, b.pem}, 5131,
       "25", ""},
      {"CA expired", issue("l-old", "/CN=L5", key, old, "b05", leafKu), {old.pem}, 5133, "10", ""},
      {"missing intermediate", issue("l-absent", "/CN=L6", key, absent, "b06", leafKu), {}, 5130,
       "20", ""},
      {"under a look-alike root", issue("l-look", "/CN=L7", key, lookMid, "b07", leafKu),
       {lookMid.pem}, 5130, "20", ""},
      {"v1 root (marked)", issue("l-v1", "/CN=L8", key, v1, "b08", leafKu, 3650, false), {}, 5135,
       "OK", v1.pem},
      {"under a pathlen 0 CA itself", issue("l-a", "/CN=L9", key, a, "b09", leafKu), {a.pem}, -1,
       "OK", ""},
  };
  // Absent and the look-alike root are missing from this list. Their rows expect 5130, the code
  // for an issuer that was not found, which would not come up if they were stored.
  for (const std::string& der : {pki("root.der"), noSign.der, noBc.der, notCa.der, a.der, b.der,
                                 old.der, lookMid.der, v1.der})
    ASSERT_EQ(store->addCaFile(der.c_str()), 255) << der;
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  checker.setCheckCaRevocation(false);
  checker.setCheckSignerRevocation(false);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto cert = certAt(r.leaf);
    ASSERT_TRUE(cert);
    EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation),
              r.code == -1 ? 255 : 0);
    EXPECT_EQ(checker.getErrorCode(), r.code);
    std::string untrusted = path("none.pem");
    writeFile(untrusted, "");
    // openssl gets -untrusted only if the row names some CA. The file name carries the row's
    // index, so the rows do not share one file.
    if (!r.untrusted.empty()) {
      untrusted = path(std::string("u-") + std::to_string(&r - rows) + ".pem");
      std::string all;
      for (const std::string& u : r.untrusted) all += orvo::testing::readFile(u);
      writeFile(untrusted, all);
    }
    std::string cmd = "openssl verify -CAfile " + q(r.anchor.empty() ? pki("root.pem") : r.anchor);
    if (!r.untrusted.empty()) cmd += " -untrusted " + q(untrusted);
    const std::string out = sh(cmd + " " + q(r.leaf) + " 2>&1");
    const size_t at = out.find("error ");
    // OK is tested before the error number, and raw output is the last resort. An unexpected
    // message then appears in the failed comparison instead of a cut-up piece of it.
    const std::string verdict = out.find(": OK") != std::string::npos ? "OK"
                                : at == std::string::npos
                                    ? out
                                    : out.substr(at + 6, out.find(' ', at + 6) - at - 6);
    EXPECT_EQ(verdict, r.openssl) << out;
  }
}

// OCSP answers past their nextUpdate are the last resort: a CRL answers
// first; without one the stale answer stands (flagged); a stale "revoked"
// stands at once. The answers are replayed by the server's /reply/ route.
TEST_F(PathTest, StaleOcspAnswersAreTheLastResort) {
  // Asks about the same prepared answers twice, first while they are current and then eight days
  // later. The four leaves differ in their answer and in whether a CRL can still be had.
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  const TestCa mid = issueCa("mid", "/O=Orvo Path/CN=Path Mid Stale", pki("inter.key"), root, "c01",
                             world.url("root.crl"));
  crl(root, world, "root.crl");
  const std::string key = pki("leaf-inter.key");
  const std::string ku = "keyUsage = critical,nonRepudiation\n";
  const auto aia = [&](const std::string& file) {
    return "authorityInfoAccess = OCSP;URI:" + world.replyUrl(file) + "\n";
  };
  const std::string cdp = "crlDistributionPoints = URI:" + world.url("mid.crl") + "\n";
  // No CRL is ever made under this name, so the server has nothing to give there. This stands for
  // a point that is named but yields nothing, unlike the leaf that names none.
  const std::string downCdp = "crlDistributionPoints = URI:" + world.url("gone.crl") + "\n";
  registerValid(mid, "3101", "Stale With Crl");
  registerValid(mid, "3102", "Stale Crl Down");
  registerRevoked(mid, "3103", "Stale Revoked");
  registerValid(mid, "3104", "Stale Alone");
  const std::string withCrl = issue("s1", "/CN=Stale With Crl", key, mid, "3101", ku + aia("s1") + cdp);
  const std::string crlDown =
      issue("s2", "/CN=Stale Crl Down", key, mid, "3102", ku + aia("s2") + downCdp);
  const std::string revoked = issue("s3", "/CN=Stale Revoked", key, mid, "3103", ku + aia("s3") + cdp);
  const std::string alone = issue("s4", "/CN=Stale Alone", key, mid, "3104", ku + aia("s4"));
  // All answers are written now, each valid for seven days, and then replayed unchanged. A live
  // responder would sign a new answer on each request.
  ocspAnswer(mid, world, withCrl, "s1");
  ocspAnswer(mid, world, crlDown, "s2");
  ocspAnswer(mid, world, revoked, "s3");
  ocspAnswer(mid, world, alone, "s4");
  crl(mid, world, "mid.crl");
  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(mid.der.c_str()), 255);
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  checker.setUseOcsp(true);

  struct Row {
    const char* what;
    std::string leaf;
    int32_t code;
    int32_t source;
    bool stale;
  };
  // Fresh first: every answer is the OCSP one.
  for (const std::string& leaf : {withCrl, crlDown, alone}) {
    auto cert = certAt(leaf);
    ASSERT_TRUE(cert);
    EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 255) << leaf;
    EXPECT_EQ(checker.getRevocationSource(), CaPathChecker::kOcsp) << leaf;
    EXPECT_FALSE(checker.isAnyAnswerStale()) << leaf;
  }
  // Eight days on, the answers (7 days) are stale, the CRLs (30) are not.
  static time_t later = 0;
  // Day 8 lies after the answers' seven days and before the CRLs' thirty. The variable is static
  // so that the lambda can be passed without captures.
  later = std::time(nullptr) + 8 * kDay;
  VerifyClock::setSource([] { return later; });
  // The first row is not stale although its responder's answer is, because the CRL took its place.
  // A stale "good" stands just where no CRL can be had and is then flagged; a stale "revoked"
  // stands although a CRL is there, as waiting for another source could hide it.
  const Row rows[] = {
      {"stale good, the CRL answers", withCrl, -1, CaPathChecker::kCrl, false},
      {"stale good, the CRL point down: the stale answer", crlDown, -1, CaPathChecker::kOcsp, true},
      {"stale revoked stands", revoked, 5128, CaPathChecker::kOcsp, true},
      {"stale good, no CRL point: the stale answer", alone, -1, CaPathChecker::kOcsp, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto cert = certAt(r.leaf);
    ASSERT_TRUE(cert);
    EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 255);
    EXPECT_EQ(checker.getErrorCode(), r.code);
    EXPECT_EQ(checker.getRevocationSource(), r.source);
    EXPECT_EQ(checker.isAnyAnswerStale(), r.stale);
  }
  VerifyClock::setSource(nullptr);
  // The first leaf was checked once with a fresh and once with a stale answer. At least two
  // requests show that the responder was asked again before the CRL was used.
  EXPECT_GE(world.requests("s1", "reply"), 2);
}

// Sources that give nothing (a missing file, no point named) fail with a
// code at the signer's and at a CA's level, OCSP on or off; once the CRLs
// and answers are there the same checks pass. A certificate whose
// signature fails asks no server; skip names pass with no server at all.
TEST_F(PathTest, SourcesBackUpPassAndSkipNamesNeedNone) {
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  const TestCa mid = issueCa("mid", "/O=Orvo Path/CN=Path Mid Later", pki("inter.key"), root, "d01",
                             world.url("later-root.crl"));
  const std::string key = pki("leaf-inter.key");
  const std::string ku = "keyUsage = critical,nonRepudiation\n";
  registerValid(mid, "4001", "Later");
  // Names a responder file and a CRL that do not exist yet. The test publishes them step by step,
  // so one unchanged certificate passes from failure to success.
  const std::string leaf =
      issue("later", "/CN=Later", key, mid, "4001",
            ku + "authorityInfoAccess = OCSP;URI:" + world.replyUrl("later.resp") +
                "\ncrlDistributionPoints = URI:" + world.url("later.crl") + "\n");
  const std::string unnamed = issue("unnamed", "/CN=Unnamed", key, mid, "4002", ku);
  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(mid.der.c_str()), 255);
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  auto cert = certAt(leaf);
  auto none = certAt(unnamed);
  ASSERT_TRUE(cert && none);
  // Root's CRL is missing, so the state of mid is unknown and the check fails before the leaf's
  // own sources can decide. The leaf's OCSP address does not help at that level.
  for (bool ocsp : {false, true}) {
    SCOPED_TRACE(ocsp ? "OCSP on" : "OCSP off");
    checker.setUseOcsp(ocsp);
    // Nothing published yet (the server answers 404): the CA's own state
    // is not known.
    EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 0);
    EXPECT_EQ(checker.getErrorCode(), static_cast<int32_t>(storecode::kCrlUnreachable));
  }
  // With root's CRL there, mid can be judged and the failure moves down to the leaf. The two
  // leaves now differ: a named but missing file gives kCrlUnreachable, no named source gives 5137.
  crl(root, world, "later-root.crl");
  for (bool ocsp : {false, true}) {
    SCOPED_TRACE(ocsp ? "OCSP on, root's CRL there" : "OCSP off, root's CRL there");
    checker.setUseOcsp(ocsp);
    EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 0);
    EXPECT_EQ(checker.getErrorCode(), static_cast<int32_t>(storecode::kCrlUnreachable));
    EXPECT_EQ(checker.checkSignerCertificate(*none, certfacts::kNonRepudiation), 0);
    EXPECT_EQ(checker.getErrorCode(), 5137);
  }
  // Once the CRL is there the same checker passes the same certificate, so an earlier failed fetch
  // is not held against it. After the OCSP answer is added as well, the source changes from kCrl
  // to kOcsp.
  crl(mid, world, "later.crl");
  checker.setUseOcsp(false);
  EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 255);
  EXPECT_EQ(checker.getErrorCode(), -1);
  EXPECT_EQ(checker.getRevocationSource(), CaPathChecker::kCrl);
  ocspAnswer(mid, world, leaf, "later.resp");
  checker.setUseOcsp(true);
  EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), 255);
  EXPECT_EQ(checker.getErrorCode(), -1);
  EXPECT_EQ(checker.getRevocationSource(), CaPathChecker::kOcsp);

  // The same leaf with its signature altered: 5126 before any request.
  std::string forgedDer = orvo::testing::readFile(path("later.der"));
  // Decoded from the altered bytes and still naming the same responder and CRL point, so a request
  // would be possible if the checker went that far.
  forgedDer.back() = static_cast<char>(forgedDer.back() ^ 1);
  Buffer fb;
  fb.setData(reinterpret_cast<const uint8_t*>(forgedDer.data()),
             static_cast<uint32_t>(forgedDer.size()));
  auto forged = certfacts::decodeWholeCertificate(&fb);
  ASSERT_TRUE(forged);
  // Both counters are read just before the check and compared after it. Equal numbers show that
  // the signature is judged first and that an altered certificate cannot cause requests to
  // addresses written inside it.
  const int crlBefore = world.requests("later.crl"), ocspBefore = world.requests("later.resp", "reply");
  EXPECT_EQ(checker.checkSignerCertificate(*forged, certfacts::kNonRepudiation), 0);
  EXPECT_EQ(checker.getErrorCode(), 5126);
  EXPECT_EQ(world.requests("later.crl"), crlBefore);
  EXPECT_EQ(world.requests("later.resp", "reply"), ocspBefore);

  // Skip names: a signer under "Calvane Time Stamping Authority 3" and a CA
  // under "TI Firma Digitale CA", their points on a closed port.
  const std::string dead = "http://127.0.0.1:1/";
  const TestCa tsa3 = selfSignedCa(world.dir(), "tsa3", "/O=Calvane/CN=Calvane Time Stamping Authority 3",
                                   pki("orgid1.key"));
  const TestCa ti = selfSignedCa(world.dir(), "ti", "/O=TI/CN=TI Firma Digitale CA", pki("orgid2.key"));
  // The counterpart to the two skipped names: same kind of root, same dead addresses, but an
  // ordinary name. Its rows must fail, which shows that the others pass because of the name.
  const TestCa plain = selfSignedCa(world.dir(), "plain", "/O=Orvo Path/CN=Path Plain Root",
                                    pki("comma.key"));
  // Port 1 of the local host is expected to refuse connections. A leaf with these points can pass
  // just if no answer is needed from them.
  const std::string deadPoints = "authorityInfoAccess = OCSP;URI:" + dead + "ocsp\n" +
                                 "crlDistributionPoints = URI:" + dead + "x.crl\n";
  // Here the CA certificate has the dead point and the leaf below it a working one. The row then
  // passes only if the CA's own check is skipped, while the leaf is still judged by its CRL.
  const TestCa tiMid = issueCa("timid", "/O=TI/CN=TI Mid", pki("commasplit.key"), ti, "d02",
                               dead + "ti.crl");
  const TestCa plainMid = issueCa("plainmid", "/O=Orvo Path/CN=Path Plain Mid",
                                  pki("commasplit.key"), plain, "d03", dead + "plain.crl");
  const std::string midCdp = "crlDistributionPoints = URI:" + world.url("timid.crl") + "\n";
  crl(tiMid, world, "timid.crl");
  crl(plainMid, world, "plainmid.crl");
  const std::string underTsa3 = issue("u-tsa3", "/CN=Under TSA3", key, tsa3, "d04", ku + deadPoints);
  const std::string underPlain = issue("u-plain", "/CN=Under Plain", key, plain, "d05", ku + deadPoints);
  const std::string underTiMid = issue("u-timid", "/CN=Under TI Mid", key, tiMid, "d06", ku + midCdp);
  const std::string underPlainMid =
      issue("u-plainmid", "/CN=Under Plain Mid", key, plainMid, "d07",
            ku + "crlDistributionPoints = URI:" + world.url("plainmid.crl") + "\n");
  // Names that hold a skipped one without being it: a longer common name,
  // or a second common name beside it. Nothing is skipped for them.
  const TestCa tsa3Lookalike =
      selfSignedCa(world.dir(), "tsa3like", "/O=Calvane/CN=Calvane Time Stamping Authority 3 Lookalike CA",
                   pki("orgid1.key"));
  const TestCa tiLookalike = selfSignedCa(world.dir(), "tilike", "/O=TI/CN=TI Firma Digitale CA Root",
                                          pki("orgid2.key"));
  // Two common names in one subject, one of them the skipped name. A search for the name inside
  // the subject would match, so the comparison has to cover the common name as a whole.
  const TestCa tiTwice = selfSignedCa(world.dir(), "titwice", "/O=TI/CN=TI Firma Digitale CA/CN=Other CA",
                                      pki("orgid2.key"));
  const TestCa tiLikeMid = issueCa("tilikemid", "/O=TI/CN=TI Lookalike Mid", pki("commasplit.key"), tiLookalike,
                                   "d08", dead + "tilike.crl");
  const TestCa tiTwiceMid = issueCa("titwicemid", "/O=TI/CN=TI Twice Mid", pki("commasplit.key"), tiTwice,
                                    "d09", dead + "titwice.crl");
  crl(tiLikeMid, world, "tilikemid.crl");
  crl(tiTwiceMid, world, "titwicemid.crl");
  const std::string underTsa3Lookalike =
      issue("u-tsa3like", "/CN=Under TSA3 Lookalike", key, tsa3Lookalike, "d0a", ku + deadPoints);
  const std::string underTiLikeMid =
      issue("u-tilikemid", "/CN=Under TI Lookalike Mid", key, tiLikeMid, "d0b",
            ku + "crlDistributionPoints = URI:" + world.url("tilikemid.crl") + "\n");
  const std::string underTiTwiceMid =
      issue("u-titwicemid", "/CN=Under TI Twice Mid", key, tiTwiceMid, "d0c",
            ku + "crlDistributionPoints = URI:" + world.url("titwicemid.crl") + "\n");
  for (const TestCa& ca : {tsa3, ti, plain, tiMid, plainMid, tsa3Lookalike, tiLookalike, tiTwice, tiLikeMid,
                           tiTwiceMid})
    ASSERT_EQ(store->addCaFile(ca.der.c_str()), 255) << ca.der;
  constexpr auto kUnreachable = static_cast<int32_t>(storecode::kCrlUnreachable);
  // Five of the expectations hang on the exact issuer name. The passing rows have the same dead
  // addresses as the failing ones, with the skipped name as the difference.
  const struct {
    const char* what;
    std::string leaf;
    uint8_t result;
    int32_t code;
  } rows[] = {
      // The CRLs of the others' paths are not served: they could not be
      // fetched.
      {"signer under the skipped authority", underTsa3, 255, -1},
      {"signer under another root", underPlain, 0, kUnreachable},
      {"CA under the skipped root", underTiMid, 255, -1},
      {"CA under another root", underPlainMid, 0, kUnreachable},
      {"signer under an authority whose name holds the skipped one", underTsa3Lookalike, 0, kUnreachable},
      {"CA under a root whose name holds the skipped one", underTiLikeMid, 0, kUnreachable},
      {"CA under a root with the skipped name beside another", underTiTwiceMid, 0, kUnreachable},
  };
  // openssl verify -crl_check_all, with the CRLs that are served, refuses
  // every leaf whose path lacks a CRL: the lookalikes as we do, the skipped
  // authorities too (it knows no policy skips).
  for (const auto& [leaf, untrusted, ca] :
       {std::tuple{underTsa3Lookalike, tsa3Lookalike.pem, tsa3Lookalike.pem},
        std::tuple{underTiLikeMid, tiLikeMid.pem, tiLookalike.pem},
        std::tuple{underTiTwiceMid, tiTwiceMid.pem, tiTwice.pem}, std::tuple{underTsa3, tsa3.pem, tsa3.pem},
        std::tuple{underTiMid, tiMid.pem, ti.pem}}) {
    SCOPED_TRACE(leaf);
    // Each path brings its own root as the trust anchor. Just the absence of OK is tested, and it
    // has to hold even for the two paths that the checker passes by its skip rule.
    const std::string out = sh("openssl verify -crl_check_all -CAfile " + q(ca) + " -untrusted " + q(untrusted) +
                               " -CRLfile " + q(path("tilikemid.crl.pem")) + " -CRLfile " +
                               q(path("titwicemid.crl.pem")) + " -CRLfile " + q(path("timid.crl.pem")) + " " +
                               q(leaf) + " 2>&1");
    EXPECT_EQ(out.find(": OK"), std::string::npos) << out;
  }
  // Each row runs with OCSP off and on. The skip has to cover both kinds of source, and a
  // lookalike must not get through on either.
  for (bool ocsp : {false, true}) {
    checker.setUseOcsp(ocsp);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (ocsp ? ", OCSP on" : ", OCSP off"));
      auto c = certAt(r.leaf);
      ASSERT_TRUE(c);
      EXPECT_EQ(checker.checkSignerCertificate(*c, certfacts::kNonRepudiation), r.result);
      EXPECT_EQ(checker.getErrorCode(), r.code);
    }
  }
}

// Distribution points and responders of every shape: the first source that
// answers decides; names that cannot be fetched (https, a host-less ldap
// URL, a directory name) give no answer and no request.
TEST_F(PathTest, PointsAndRespondersOfEveryShape) {
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  // One sound CA with a current CRL serves all rows, so the only thing that varies is how the leaf
  // names its sources.
  const TestCa mid = issueCa("mid", "/O=Orvo Path/CN=Path Mid Shapes", pki("inter.key"), root, "e01",
                             world.url("shapes-root.crl"));
  crl(root, world, "shapes-root.crl");
  crl(mid, world, "shapes.crl");
  const std::string key = pki("leaf-inter.key");
  const std::string ku = "keyUsage = critical,nonRepudiation\n";
  const std::string live = world.url("shapes.crl");
  const std::string dead = "http://127.0.0.1:1/shapes.crl";
  // Tied to the order of the rows: serials are counted from 5001, so the sixth row, the one with
  // two responders, gets 5006. A row put in before it would need another number here.
  registerValid(mid, "5006", "Two Responders");
  // Two failures are kept apart: a point that cannot be used at all (https, ldap without a host, a
  // directory name) gives 5137, as if none were named. Where several sources stand in one
  // extension, a dead first one must not end the search.
  const struct {
    const char* what;
    std::string ext;  // besides the key usage; may name sections below
    bool ocsp;
    uint8_t result;
    int32_t code;
    int32_t source;
  } rows[] = {
      {"two points, the first down", "crlDistributionPoints = URI:" + dead + ", URI:" + live + "\n",
       false, 255, -1, CaPathChecker::kCrl},
      {"http and a dead ldap in one name",
       "crlDistributionPoints = dp\n[dp]\nfullname = URI:ldap://127.0.0.1:1/cn=x?certificateRevocationList, URI:" +
           live + "\n",
       false, 255, -1, CaPathChecker::kCrl},
      {"https only", "crlDistributionPoints = URI:https://127.0.0.1:1/shapes.crl\n", false, 0, 5137,
       -1},
      {"host-less ldap only", "crlDistributionPoints = URI:ldap:///cn=Path%20Mid?certificateRevocationList\n",
       false, 0, 5137, -1},
      {"a directory name only",
       "crlDistributionPoints = dp\n[dp]\nfullname = dirName:dn\n[dn]\nCN = Path Mid Shapes\n", false,
       0, 5137, -1},
      {"two responders, the first down",
       "authorityInfoAccess = OCSP;URI:http://127.0.0.1:1/ocsp, OCSP;URI:" +
           world.replyUrl("two.resp") + "\n",
       true, 255, -1, CaPathChecker::kOcsp},
  };
  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(mid.der.c_str()), 255);
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  int serial = 0x5001;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    char hex[8];
    // Four hex digits and the closing zero fit the eight characters. The text names the files, the
    // subject and the serial at once, so 0x5001 gives shape-5001 with serial 5001.
    std::snprintf(hex, sizeof hex, "%04X", serial++);
    // The extension lines first: sections the value names come after them.
    const std::string leaf = issue(std::string("shape-") + hex, std::string("/CN=Shape ") + hex, key,
                                   mid, hex, ku + r.ext);
    // Comes after issue(), because the request is built from the finished leaf, and before the
    // check, because the responder address is already in the certificate.
    if (r.ocsp) ocspAnswer(mid, world, leaf, "two.resp");
    auto cert = certAt(leaf);
    ASSERT_TRUE(cert);
    checker.setUseOcsp(r.ocsp);
    EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), r.result);
    EXPECT_EQ(checker.getErrorCode(), r.code);
    if (r.result == 255) {
      EXPECT_EQ(checker.getRevocationSource(), r.source);
    }
  }
}

// A certificate holding two instances of one extension is not valid (RFC
// 5280 §4.2), whichever instance a reader would take: as the signer
// ("non conforme allo standard X.509") and as a CA of the path ("CA non
// valido"), through the envelope's certificate table as the signer walk
// goes. openssl verify refuses each of them too.
TEST_F(PathTest, TwoInstancesOfOneExtensionAreRefusedAtEveryLevel) {
  // Mode 3 applies to this test; TearDown puts mode 2 back.
  CertificateStore::setCrlDownloadMode(3);
  const TestCa root = makeDb("root", pki("root.pem"), pki("root.key"));
  const std::string caExt = "basicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n";
  const TestCa mid = makeDb("dupmid", issue("dupmid", "/O=Orvo Path/CN=Dup Mid", pki("inter.key"), root, "d01",
                                            caExt + "crlDistributionPoints = URI:" + world.url("dup-root.crl") + "\n"),
                            pki("inter.key"));
  const std::string key = pki("leaf-inter.key");
  const std::string point = "crlDistributionPoints = URI:" + world.url("dup-mid.crl") + "\n";
  const std::string derPy = orvo::testing::python() + " " + q(orvo::testing::sourceDir() + "/testing/cms/der.py");
  // in with the extension `oid` of donor added (before its own with
  // first), signed again by the CA's key; PEM and DER beside each other.
  auto twice = [&](const std::string& name, const std::string& in, const std::string& caKey,
                   const std::string& donor, const char* oid, bool first) {
    // The CA key signs the changed certificate again, so its signature is valid. A refusal is then
    // due to the repeated extension and not to altered bytes. The result must also load in
    // openssl, or the helper reports a failure here.
    const std::string p = path(name);
    EXPECT_EQ(sh(derPy + " cert-add-ext " + q(in) + " " + q(caKey) + " " + q(p + ".der") + " " + q(donor) + " " + oid +
                 (first ? " FIRST" : "") + " && openssl x509 -inform DER -in " + q(p + ".der") + " -out " +
                 q(p + ".pem") + " && echo ok"),
              "ok");
    return p + ".pem";
  };
  // A CA whose basicConstraints says cA TRUE, then FALSE.
  const std::string notCaDonor = issue("dup-notca-donor", "/CN=Dup Donor", pki("inter2.key"), root, "d02",
                                       "basicConstraints = critical,CA:false\n");
  // The base certificate is a proper CA, and the copied extension follows its own. A reader that
  // takes the first instance sees a CA, one that takes the last does not, and the check must
  // refuse it either way.
  const std::string twoBcPem = twice("dup-twobc", issue("dup-twobc-base", "/O=Orvo Path/CN=Dup Two BC",
                                                         pki("inter2.key"), root, "d03", caExt),
                                     pki("root.key"), notCaDonor, "2.5.29.19", false);
  const TestCa twoBc = makeDb("dup-twobc", twoBcPem, pki("inter2.key"));
  // The clean CRL of mid, made before the revocation below.
  crl(mid, world, "dup-mid-clean.crl");
  const std::string leafKu = "keyUsage = critical,nonRepudiation\n";
  const std::string good = issue("dup-good", "/CN=Dup Good", key, mid, "d10", leafKu + point);
  const std::string encipherDonor =
      issue("dup-ku-donor", "/CN=Dup KU Donor", key, mid, "d11", "keyUsage = critical,keyEncipherment\n");
  // The same two key usages in both orders. If the checker looked at just one instance, one of
  // these two leaves would pass.
  const std::string kuFirst = twice("dup-ku-first", issue("dup-ku1", "/CN=Dup KU 1", key, mid, "d12", leafKu + point),
                                    mid.key, encipherDonor, "2.5.29.15", true);
  const std::string kuLast = twice("dup-ku-last", issue("dup-ku2", "/CN=Dup KU 2", key, mid, "d13", leafKu + point),
                                   mid.key, encipherDonor, "2.5.29.15", false);
  const std::string cleanDonor = issue("dup-cdp-donor", "/CN=Dup CDP Donor", key, mid, "d14",
                                       "crlDistributionPoints = URI:" + world.url("dup-mid-clean.crl") + "\n");
  const std::string revokedBase = issue("dup-revoked", "/CN=Dup Revoked", key, mid, "d15", leafKu + point);
  // Revokes the base certificate before mid's CRL is made. The copy with the second point is
  // derived from that base, and a reader following the clean point alone would not see the
  // revocation.
  revoke(mid, revokedBase);
  const std::string twoPoints = twice("dup-two-points", revokedBase, mid.key, cleanDonor, "2.5.29.31", false);
  const std::string underTwoBc = issue("dup-under", "/CN=Dup Under Two BC", key, twoBc, "d16", leafKu);
  const std::string rootCrl = crl(root, world, "dup-root.crl");
  const std::string midCrl = crl(mid, world, "dup-mid.crl");

  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(mid.der.c_str()), 255);
  ASSERT_EQ(store->addCaFile(twoBc.der.c_str()), 255);
  struct Row {
    const char* what;
    std::string leaf;
    // Off for one row, whose leaf has no point and would otherwise fail for lack of a revocation
    // state instead of for its CA.
    bool caCrls;  // revocation checked (the leaf under twoBc has no point)
    uint8_t result;
    int32_t state;
  };
  // The code depends on where the repeated extension sits: 5185 if it is in the signer, 5131 if it
  // is in a CA above a signer that is itself in order.
  const Row rows[] = {
      {"one of each", good, true, 255, -1},
      {"keyUsage keyEncipherment, then nonRepudiation", kuFirst, true, 0, 5185},
      {"keyUsage nonRepudiation, then keyEncipherment", kuLast, true, 0, 5185},
      {"revoked, a second point naming a clean CRL", twoPoints, true, 0, 5185},
      {"under a CA with basicConstraints cA TRUE, then FALSE", underTwoBc, false, 0, 5131},
  };
  CaPathChecker checker(store.get(), softDevice().device.get(), &softDevice().lock);
  verify::SignerCheckOptions options;
  options.requiredKeyUsage = certfacts::kNonRepudiation;
  const std::string untrusted = path("dup-untrusted.pem");
  writeFile(untrusted, orvo::testing::readFile(mid.pem) + orvo::testing::readFile(twoBc.pem));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string der = orvo::testing::readFile(r.leaf.substr(0, r.leaf.size() - 4) + ".der");
    // A new table per row, so the certificate under test is at(0) each time.
    verify::CertificateTable table;
    ASSERT_TRUE(table.registerCertificate(reinterpret_cast<const uint8_t*>(der.data()),
                                          static_cast<uint32_t>(der.size())));
    // The table notes repeated extensions when a certificate is registered. The leaf under the
    // faulty CA must not be marked, since the fault is not in its own extensions.
    EXPECT_EQ(table.at(0).duplicateExtensions, r.state == 5185);
    options.crlCheck = options.caCrlCheck = r.caCrls;
    verify::SignerCheckResult found;
    int32_t state = 0;
    // The same leaf is judged on two routes, here through the table and below through a decoded
    // certificate. Both must come to the same result, so neither entry can be used to get past the
    // rule.
    EXPECT_EQ(verify::checkCertificateStatus(&checker, table.at(0), std::time(nullptr), options, true, nullptr,
                                             &found, &state),
              r.result);
    EXPECT_EQ(state, r.state);
    // The same through the certificate's own fields.
    auto cert = certAt(r.leaf);
    ASSERT_TRUE(cert);
    checker.setCheckSignerRevocation(r.caCrls);
    checker.setCheckCaRevocation(r.caCrls);
    EXPECT_EQ(checker.checkSignerCertificate(*cert, certfacts::kNonRepudiation), r.result);
    // The second form gives "OK" or an empty text, because grep prints nothing itself. openssl's
    // error numbers are not compared in this test, just whether it accepts the leaf.
    const std::string verdict =
        r.caCrls ? opensslVerdict(r.leaf, untrusted, {rootCrl, midCrl}, 0)
                 : sh("openssl verify -CAfile " + q(pki("root.pem")) + " -untrusted " + q(untrusted) + " " +
                      q(r.leaf) + " 2>&1 | grep -q ': OK$' && echo OK");
    if (r.result == 255) {
      EXPECT_EQ(verdict, "OK");
    } else {
      EXPECT_NE(verdict, "OK");
    }
  }
}

}  // namespace
