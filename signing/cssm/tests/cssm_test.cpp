// The crypto service object's file work judged by openssl: digests, signer
// names, content extraction, copies.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "CssmLayer.h"
#include "CssmTestSupport.h"
#include "testsupport.h"

namespace {

using cssmtest::q;
using orvo::testing::readFile;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::testPki;
using orvo::testing::writeFile;

// Each test gets a temporary folder of its own, and file() turns a bare name into a path inside
// it, so the tests can reuse names such as "out" or "s.p7m".
class Cssm : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = orvo::testing::makePrivateTempDir("cssm"); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // A DER PKCS#7 signed by the named test certificates, one signer each.
  std::string signedBy(const std::string& name, std::initializer_list<const char*> signers) {
    const auto& pki = testPki();
    writeFile(file("content"), "contenuto firmato");
    // With -nodetach the content travels inside the PKCS#7, which the extraction tests rely on,
    // and -binary keeps openssl from translating its line ends.
    std::string cmd = "openssl smime -sign -binary -nodetach -outform DER -in " +
                      shellQuote(file("content")) + " -out " + shellQuote(file(name));
    // openssl pairs each -signer with the -inkey that follows it, so the two options are added
    // together for every name.
    for (const char* s : signers)
      cmd += std::string(" -signer ") + shellQuote(pki.path(std::string(s) + ".pem")) + " -inkey " +
             shellQuote(pki.path(std::string(s) + ".key"));
    // EXPECT rather than ASSERT, since gtest's fatal checks return without a value and cannot be
    // used in a function that returns a string.
    EXPECT_EQ(run(cmd), 0);
    return file(name);
  }
  std::string dir_;
};

TEST_F(Cssm, DigestIsTheSha1OfTheFile) {
  CssmLayer cssm;
  EXPECT_EQ(cssm.attach(), 0);
  // An empty file, a short one and one of 3 << 20 = 3145728 bytes, so that both no input and a
  // large input are covered.
  for (const std::string& content :
       {std::string(), std::string("marca"), std::string(3 << 20, 'x')}) {
    writeFile(file("f"), content);
    ASSERT_EQ(cssm.digest(q(file("f"))), 0);
    std::string want;
    // The -r output starts with the 40 hex digits of the SHA-1, and cut keeps just those and ends
    // the line, hence the "\n" added on the other side.
    run("openssl sha1 -r " + shellQuote(file("f")) + " | cut -c1-40", &want);
    EXPECT_EQ(cssm.digest().toStdString() + "\n", want);
  }
  EXPECT_EQ(cssm.digest(q(file("missing"))), 5);
  EXPECT_EQ(cssm.error(), QStringLiteral("Err2"));
}

// Names as openssl prints them; each file lists its own signers only.
TEST_F(Cssm, SignerNamesAndCertificates) {
  CssmLayer cssm;
  const std::string two = signedBy("two.p7m", {"ds0", "ds1"});
  ASSERT_EQ(cssm.getCertificateInfo(q(two)), 0);
  // Fatal, because the loop below reads the entries 0 and 1, and expects them in the order of the
  // names given to signedBy().
  ASSERT_EQ(cssm.signersNum(), 2);
  const char* names[] = {"ds0", "ds1"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    std::string want;
    run("openssl x509 -noout -subject -issuer -nameopt compat -in " +
            shellQuote(testPki().path(std::string(names[i]) + ".pem")),
        &want);
    // The expected text is openssl's whole output, the subject line and then the issuer line, so
    // both names must match to the character.
    EXPECT_EQ("subject=" + cssm.subject(i).toStdString() +
                  "\nissuer=" + cssm.issuer(i).toStdString() + "\n",
              want);
    std::string der;
    run("openssl x509 -outform DER -in " +
            shellQuote(testPki().path(std::string(names[i]) + ".pem")),
        &der);
    EXPECT_EQ(cssm.certificateAtIndex(i).toStdString(), der);
  }
  EXPECT_EQ(cssm.subjectCN(0), QStringLiteral("ROSSI MARIO"));
  // For this certificate the surname getter gives the whole common name, and the given name is
  // null rather than empty.
  EXPECT_EQ(cssm.cognomeSoggetto(0), QStringLiteral("ROSSI MARIO"));
  EXPECT_TRUE(cssm.nomeSoggetto(0).isNull());
  EXPECT_EQ(cssm.issuerCN(1), QStringLiteral("Orvo Test Intermediate CA"));
  EXPECT_EQ(cssm.organizzazione(0), QStringLiteral("Orvo Test"));
  EXPECT_EQ(cssm.paese(0), QStringLiteral("IT"));
  EXPECT_EQ(cssm.pemData().size(), 2);

  const std::string one = signedBy("one.p7m", {"far"});
  ASSERT_EQ(cssm.getCertificateInfo(q(one)), 0);
  EXPECT_EQ(cssm.signersNum(), 1);
  EXPECT_EQ(cssm.subjectCN(0), QStringLiteral("FAR SIGNER"));
  // Index 1 was valid for the file with two signers; after reading this one it is past the end and
  // gives a null text.
  EXPECT_TRUE(cssm.subjectCN(1).isNull());

  QByteArray shown;
  cssm.setCertificateViewer([&](const QByteArray& der) { shown = der; });
  cssm.showCertificateFirm();
  EXPECT_EQ(shown, cssm.certificateAtIndex(0));

  // A file that cannot be parsed gives 21 and also empties the list left by the previous file,
  // while a missing one gives 5.
  writeFile(file("text"), "not PKCS#7");
  EXPECT_EQ(cssm.getCertificateInfo(q(file("text"))), 21);
  EXPECT_EQ(cssm.signersNum(), 0);
  EXPECT_EQ(cssm.getCertificateInfo(q(file("missing"))), 5);
  EXPECT_EQ(cssm.verify(q(file("text")), q(file("out"))), 21);
}

// The content is written also when a signature does not hold; verified()
// tells which.
TEST_F(Cssm, VerifyWritesTheContentAndTellsTheOutcome) {
  CssmLayer cssm;
  std::string good = readFile(signedBy("s.p7m", {"ds0"}));
  ASSERT_EQ(cssm.verify(q(file("s.p7m")), q(file("out"))), 0);
  EXPECT_TRUE(cssm.verified());
  EXPECT_EQ(readFile(file("out")), "contenuto firmato");
  // Only one bit of a value near the end changes and no length does, so the structure still parses
  // and the content can be taken out, but the signature no longer holds.
  good[good.size() - 5] ^= 1;  // in the signature value
  writeFile(file("bad.p7m"), good);
  ASSERT_EQ(cssm.verify(q(file("bad.p7m")), q(file("out2"))), 0);
  EXPECT_FALSE(cssm.verified());
  EXPECT_EQ(readFile(file("out2")), "contenuto firmato");
  // An output that cannot be created gives 5, though the signed file itself is good.
  EXPECT_EQ(cssm.verify(q(file("s.p7m")), q(file("no/folder/out"))), 5);
}

// The content never replaces the signed file it comes from, by its own
// name or another one.
TEST_F(Cssm, VerifyRefusesToWriteOverTheSignedFile) {
  CssmLayer cssm;
  const std::string signedFile = signedBy("s.p7m", {"ds0"});
  const std::string before = readFile(signedFile);
  ASSERT_EQ(::symlink(signedFile.c_str(), file("link.p7m").c_str()), 0);
  // A hard link has no target to resolve: it is a second name of the same file, so comparing
  // resolved paths would not find it.
  ASSERT_EQ(::link(signedFile.c_str(), file("hard.p7m").c_str()), 0);
  for (const char* out : {"s.p7m", "link.p7m", "hard.p7m"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(cssm.verify(q(signedFile), q(file(out))), 5);
    EXPECT_EQ(readFile(signedFile), before);
  }
  // The other way round: the input is named through the link and the output is the real file.
  EXPECT_EQ(cssm.verify(q(file("link.p7m")), q(signedFile)), 5);
  EXPECT_EQ(readFile(signedFile), before);
}

TEST_F(Cssm, SaveOriginCopiesThenReplaces) {
  CssmLayer cssm;
  writeFile(file("src"), "originale");
  writeFile(file("dst"), "vecchio");
  ASSERT_EQ(::mkdir(file("folder").c_str(), 0700), 0);
  writeFile(file("folder/inside"), "resta");
  // The target comes first and the source second. errno is part of the result, so it is checked
  // right after each call, before another one can change it.
  EXPECT_EQ(cssm.saveOriginAtPath(q(file("folder")), q(file("src"))), 25);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(readFile(file("folder/inside")), "resta");
  // A missing source must leave the target's old text in place.
  EXPECT_EQ(cssm.saveOriginAtPath(q(file("dst")), q(file("missing"))), 25);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(readFile(file("dst")), "vecchio");
  // A target under a regular file (which even root cannot write): why it
  // failed is told.
  EXPECT_EQ(cssm.saveOriginAtPath(q(file("dst/x")), q(file("src"))), 25);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(readFile(file("dst")), "vecchio");
  EXPECT_EQ(cssm.saveOriginAtPath(q(file("dst")), q(file("src"))), 0);
  EXPECT_EQ(readFile(file("dst")), "originale");
  EXPECT_EQ(cssm.errorMessages().value(QStringLiteral("25")),
            QStringLiteral("Errore scrittura file origine!"));
  // Pins the size of the message table, so adding or dropping a code needs a change here too.
  EXPECT_EQ(cssm.errorMessages().size(), 35);
}

}  // namespace
