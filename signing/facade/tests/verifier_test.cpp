// The signing facade over the real verifier (the signing layer's wrappers,
// as the application installs them): trust marks from a CA list made by
// make-ca-list in a verifier folder of the run's own (ORVO_VERIFY_DIR, as
// orvo-cli verify shares it), and a file our signer made verified into a
// result document that xmllint judges. The verifier is initialised once per
// process: the CA list (testing/pki's root alone) is in place before.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QVariantMap>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "SignUtilities.h"
#include "VerificationFacade.h"
#include "VerifierCalls.h"
#include "OnceSecret.h"
#include "testsupport.h"

namespace {

using orvo::testing::secret;

using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;
using orvo::testing::writeFile;

// The initialisations of the verifier in this process.
int inits = 0;

void installCountedVerifier() {
  VerifierCalls calls = layerVerifierCalls();
  calls.initVerifier = [init = calls.initVerifier](const char* ca, const char* crl,
                                                    const char* log, int mode) {
    ++inits;
    return init(ca, crl, log, mode);
  };
  setVerifierCalls(std::move(calls));
}

void markSecondInstance() {
  QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
  s.setValue("isFirstLaunch", "NO");
  s.sync();
}

std::string firstLaunch() {
  QSettings s(QStringLiteral("Orvo"), QStringLiteral("Orvo"));
  s.sync();
  return s.value("isFirstLaunch").toString().toStdString();
}

std::string derOf(const std::string& pem) {
  std::string der;
  run("openssl x509 -outform DER -in " + shellQuote(pem), &der);
  return der;
}

// Signing first: the certificates the list test adds to the token must
// not be there when the signer picks its certificate (a single-process run
// keeps this order).
TEST(FacadeVerifier, SignedFileVerifiesIntoAResultDocumentAndItsContent) {
  const auto& hsm = orvo::testing::testSoftHsmDs0();
  markSecondInstance();
  const std::string dir = orvo::testing::makePrivateTempDir("facade-verify-real");
  const std::string doc = dir + "/contratto.txt";
  writeFile(doc, "Contratto di prova\nseconda riga\n");
  ASSERT_EQ(SignUtilities::signFile(doc, doc + ".p7m", secret(hsm.userPin), hsm.module, false), 0)
      << SignUtilities::lastErrDesc().value_or("");
  // Twice, revocation checks off then on: the second call finds the
  // verifier ready; each extracts the content again.
  for (const bool crl : {false, true}) {
    SCOPED_TRACE(crl ? "with CRL checks" : "without CRL checks");
    const std::string tmp = SignUtilities::tempFolder();
    const std::string out = tmp + "output.xml";
    std::remove((tmp + "contratto.txt").c_str());
    std::remove(out.c_str());
    EXPECT_NE(SignUtilities::verifyCryptedFile(doc + ".p7m", crl), 0);
    std::string messages;
    EXPECT_EQ(run("xmllint --noout --relaxng " +
                      shellQuote(orvo::testing::sourceDir() + "/testing/verify/result.rng") + " " +
                      shellQuote(out) + " 2>&1",
                  &messages),
              0)
        << messages;
    std::string verdict;
    run("xmllint --xpath 'count(//status[.=\"KO\"]) = 0 and count(//signer) > 0' " +
            shellQuote(out),
        &verdict);
    // With the checks on, no CRL of the root can be had: not valid.
    EXPECT_EQ(verdict, crl ? "false\n" : "true\n") << readFile(out);
    if (crl) {
      EXPECT_NE(readFile(out).find("Impossibile scaricare la CRL"), std::string::npos);
    }
    std::string checks;
    run("xmllint --xpath 'concat(/aubade/@controlloCRLPKCS7, \" \", /aubade/@controlloCRLTS, \" \","
        " /aubade/@controlloCACRL)' " + shellQuote(out),
        &checks);
    EXPECT_EQ(checks, crl ? "abilitato abilitato abilitato\n"
                          : "disabilitato disabilitato disabilitato\n");
    EXPECT_EQ(run("cmp " + shellQuote(doc) + " " + shellQuote(tmp + "contratto.txt")), 0);
  }
  // A folder of the caller's own receives the content; the shared one
  // does not.
  const std::string own = orvo::testing::makePrivateTempDir("facade-own") + "/";
  const std::string shared = SignUtilities::tempFolder() + "contratto.txt";
  std::remove(shared.c_str());
  EXPECT_NE(SignUtilities::verifyCryptedFile(doc + ".p7m", false, {}, own), 0);
  EXPECT_EQ(run("cmp " + shellQuote(doc) + " " + shellQuote(own + "contratto.txt")), 0);
  EXPECT_EQ(readFile(shared), "");
  EXPECT_EQ(run("test -e " + shellQuote(shared)), 1);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(firstLaunch(), "NO");
}

// The trust mark is the verifier's: a certificate of a listed CA is
// trusted; one of a CA not listed and one of a CA copying the listed
// root's name (its own key) are not.
TEST(FacadeVerifier, TrustMarkComesFromTheVerifiersCaList) {
  const auto& hsm = orvo::testing::testSoftHsmDs0();
  markSecondInstance();
  const std::string dir = orvo::testing::makePrivateTempDir("facade-trust-real");
  const std::string la = orvo::testing::lookAlikeCertificate(dir);
  ASSERT_FALSE(la.empty());
  const std::map<std::string, std::string> added = {{"OT", testPki().path("ds1.pem")},
                                                    {"LA", la + ".pem"}};
  for (const auto& [id, pem] : added) {
    writeFile(dir + "/" + id + ".der", derOf(pem));
    ASSERT_EQ(run("pkcs11-tool --module " + shellQuote(hsm.module) +
                  " --login --pin " + shellQuote(hsm.userPin) + " --write-object " +
                  shellQuote(dir + "/" + id + ".der") + " --type cert --id $(printf %s " + id +
                  " | od -An -tx1 | tr -d ' \\n') --label " + id + " >/dev/null 2>&1"),
              0)
        << id;
  }
  const QVariantList list = SignUtilities::showAllCertificates(hsm.module);
  ASSERT_EQ(list.size(), 3) << (list.size() == 1 ? list[0].toString().toStdString() : "");
  const std::map<std::string, std::string> pems = {
      {"DS0", testPki().path("ds0.pem")}, {"OT", added.at("OT")}, {"LA", added.at("LA")}};
  std::map<std::string, bool> seen;
  for (const QVariant& v : list) {
    const QVariantMap d = v.toMap();
    const std::string id = d.value("ckaid").toString().trimmed().toStdString();
    SCOPED_TRACE(id);
    ASSERT_TRUE(pems.count(id));
    seen[id] = true;
    EXPECT_EQ(d.value("certificate").toByteArray().toStdString(), derOf(pems.at(id)));
    const bool trusted = id == "DS0";
    EXPECT_EQ(d.value("isTrusted").toString().toStdString(), trusted ? "trusted" : "not trusted");
    EXPECT_EQ(d.value("imgPath").toString().toStdString(),
              trusted ? "coccarda.png" : "certificate.png");
  }
  EXPECT_EQ(seen.size(), 3u);
  // Listing again keeps the one initialisation.
  EXPECT_EQ(SignUtilities::showAllCertificates(hsm.module).size(), 3);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(firstLaunch(), "NO");
}

// A CA list that could not be read tells nothing of trust: no certificate
// is said to be of a CA not trusted, each is "not checked" with the list
// named and why. (Runs last: it sets the verifier up over another folder,
// and back.)
TEST(FacadeVerifier, TrustIsNotToldWhenTheCaListCannotBeRead) {
  const auto& hsm = orvo::testing::testSoftHsmDs0();
  markSecondInstance();
  const std::string dir = orvo::testing::makePrivateTempDir("facade-trust-unread");
  ASSERT_EQ(run("mkdir " + shellQuote(dir + "/caCertsList")), 0);
  const std::string trust = std::getenv("ORVO_VERIFY_DIR");
  // The facade's one set-up first (a listing makes it), then the
  // verifier over the folder whose list is a folder.
  ASSERT_FALSE(SignUtilities::showAllCertificates(hsm.module).empty());
  ASSERT_EQ(verify::initLibrary(dir.c_str(), nullptr, nullptr, 2), 1);
  const QVariantList list = SignUtilities::showAllCertificates(hsm.module);
  ASSERT_FALSE(list.empty());
  for (const QVariant& v : list) {
    const QVariantMap d = v.toMap();
    EXPECT_EQ(d.value("isTrusted").toString().toStdString(), "not checked");
    EXPECT_EQ(d.value("trustNotChecked").toString().toStdString(),
              dir + "/caCertsList: Impossibile leggere la lista dei Certificati: Is a directory");
    EXPECT_EQ(d.value("imgPath").toString().toStdString(), "certificate.png");
  }
  // The list read again: trusted as before.
  ASSERT_EQ(verify::initLibrary(trust.c_str(), nullptr, nullptr, 2), 1);
  const QVariantList again = SignUtilities::showAllCertificates(hsm.module);
  int trusted = 0;
  for (const QVariant& v : again) trusted += v.toMap().value("isTrusted").toString() == QLatin1String("trusted");
  EXPECT_EQ(trusted, 1);  // DS0's
}

}  // namespace

// The settings and the verifier's folder are the run's own; the verifier's
// CA list holds testing/pki's root only.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (ctest does, while the tree builds) makes no test PKI.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  const std::string config = orvo::testing::makePrivateTempDir("facade-verifier-config");
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const std::string trust = orvo::testing::caListFolder({testPki().path("root.pem")});
  setenv("ORVO_VERIFY_DIR", trust.c_str(), 1);
  QCoreApplication app(argc, argv);
  installCountedVerifier();
  return RUN_ALL_TESTS();
}
