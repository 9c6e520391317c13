// The PDF worker with the signer walk and the time-stamp token check, as
// the application puts the verifier together (testing/verify/VerifyHarness.h,
// the corpus's own PKI trusted), over the verifier's PDF corpus of
// testing/verify/make-pdf-corpus.py: signatures pdfsig, orvo-cli and
// openssl made are "OK" where pdfsig says "Signature is Valid." (the
// fixtures test checks pdfsig's words); attacks end in their reason and
// the verdict `count(//status[.="KO"]) = 0 and count(//signer) > 0` never
// holds for them. Every document passes xmllint against result.rng.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "CrlTestSupport.h"
#include "PdfVerification.h"
#include "ResultDocument.h"
#include "ResultTestUtil.h"
#include "VerifyHarness.h"
#include "testsupport.h"

namespace {

using verify::resultMessage;
using verify::testutil::readBackAll;
using verify::testutil::ResultValues;
using verifytest::HarnessRun;
using verifytest::VerifyHarness;

const std::string& corpusDir() {
  static const std::string dir = [] {
    const char* made = std::getenv("ORVO_PDF_CORPUS");
    if (made && *made) return std::string(made);
    std::string d = orvo::testing::makePrivateTempDir("pdfwalk") + "/corpus";
    if (orvo::testing::run(orvo::testing::shellQuote(orvo::testing::sourceDir() +
                                                     "/testing/verify/make-pdf-corpus.py") +
                           " " + orvo::testing::shellQuote(d) + " >/dev/null") != 0)
      throw std::runtime_error("make-pdf-corpus.py failed");
    return d;
  }();
  return dir;
}
std::string corpus(const std::string& name) { return corpusDir() + "/" + name; }

std::string signerPath(size_t i) {
  return "/aubade/signedData/signer" + (i == 0 ? std::string() : "[" + std::to_string(i + 1) + "]");
}

struct Case {
  std::string file;
  std::vector<std::string> messages;  // per signer, newest first: "" for "OK"
};

const std::string kUncovered = resultMessage(5229);

std::vector<HarnessRun> runAll(VerifyHarness& h, const std::vector<Case>& cases) {
  std::vector<HarnessRun> runs;
  for (const Case& c : cases)
    runs.push_back(h.run([&](verify::VerificationEngine& engine) -> uint8_t {
      return verify::verifyPdfFile(engine, corpus(c.file), "");
    }));
  return runs;
}

void expectSigners(const std::vector<Case>& cases, const std::vector<HarnessRun>& runs) {
  std::vector<std::string> paths;
  for (const HarnessRun& r : runs) paths.push_back(r.path);
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].file);
    const ResultValues& v = docs[k];
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(runs[k].result, 255);
    ASSERT_EQ(v.childNames("/aubade/signedData"),
              std::vector<std::string>(cases[k].messages.size(), "signer"));
    bool allOk = true;
    for (size_t i = 0; i < cases[k].messages.size(); ++i) {
      const std::string& m = cases[k].messages[i];
      EXPECT_EQ(v.get(signerPath(i) + "/errorMessage"), m) << i;
      EXPECT_EQ(v.get(signerPath(i) + "/status"), m.empty() ? "OK" : "KO") << i;
      if (!m.empty()) allOk = false;
    }
    EXPECT_EQ(runs[k].valid, allOk);
  }
}

TEST(PdfWalkTest, SignaturesOfPdfsigOrvoAndOpensslAreValidNewestFirst) {
  VerifyHarness h(corpus("pki"));
  const std::vector<Case> cases = {
      {"sig-etsi-cades-detached.pdf", {""}}, {"sig-adbe-pkcs7-detached.pdf", {""}},
      {"sig-adbe-pkcs7-sha1.pdf", {""}},     {"sig-two.pdf", {"", ""}},
      {"sig-pades-t.pdf", {""}},             {"pdfsig-1.pdf", {""}},
      {"pdfsig-2.pdf", {"", ""}},            {"ours-classic-1.pdf", {""}},
      {"ours-classic-2.pdf", {"", ""}},      {"ours-xrefstream-2.pdf", {"", ""}},
      {"ours-after-pdfsig.pdf", {"", ""}},   {"pdfsig-after-ours.pdf", {"", ""}},
      {"sig-cades-keyid.pdf", {""}},
  };
  std::vector<HarnessRun> runs = runAll(h, cases);
  expectSigners(cases, runs);
  std::vector<ResultValues> docs = readBackAll({runs[0].path, runs[3].path, runs[4].path, runs[12].path});
  // ETSI.CAdES.detached of version 1 goes through the PKCS#7 walk, which
  // shows the dictionary's /M.
  EXPECT_EQ(docs[0].get("/aubade/signedData/signer/signingTime"), "261213091500Z");
  EXPECT_EQ(docs[0].get("/aubade/signedData/signer/@cadesCompliant"), "true");
  // Newest first: the adbe.pkcs7.detached signature of the second revision.
  EXPECT_EQ(docs[1].get("/aubade/signedData/signer/@cadesCompliant"), "false");
  EXPECT_EQ(docs[1].get("/aubade/signedData/signer[2]/@cadesCompliant"), "true");
  // PAdES-T: the signature time-stamp fixes the reference time.
  EXPECT_EQ(docs[2].get("/aubade/signedData/signer/signatureTimeStamp/status"), "OK");
  EXPECT_FALSE(docs[2].has("/aubade/signedData/signer/verificationTime"));
  // Version 3 goes through the CMS walk: its own signing time only, no /M.
  EXPECT_FALSE(docs[3].has("/aubade/signedData/signer/signingTime"));
  EXPECT_TRUE(docs[3].has("/aubade/signedData/signer/signedAttributes/signingTime"));
  EXPECT_EQ(docs[3].get("/aubade/signedData/signer/@cadesCompliant"), "true");
}

TEST(PdfWalkTest, AttacksAndUnsupportedFormsEndInTheirReason) {
  VerifyHarness h(corpus("pki"));
  const std::string digest = resultMessage(5186), signature = resultMessage(5200);
  const std::vector<Case> cases = {
      {"attack-update-text.pdf", {kUncovered}},
      {"attack-shadow-replace.pdf", {kUncovered}},
      {"attack-shadow-objstm.pdf", {kUncovered}},
      {"attack-bytes-after-eof.pdf", {kUncovered}},
      {"attack-comment-after-eof.pdf", {kUncovered}},
      {"attack-object-without-xref.pdf", {kUncovered}},
      {"attack-two-then-update.pdf", {kUncovered, ""}},
      {"attack-copied-dictionary.pdf", {kUncovered, kUncovered}},
      {"attack-gap-elsewhere.pdf", {kUncovered}},
      {"attack-range-not-from-0.pdf", {kUncovered}},
      {"attack-range-six.pdf", {kUncovered}},
      {"attack-range-sum-wraps.pdf", {kUncovered}},
      {"attack-contents-trailing.pdf", {resultMessage(5123)}},
      {"attack-p7m-moved.pdf", {digest}},
      // Signed content other than data: never walked over the ranges.
      {"attack-econtent-type.pdf", {resultMessage(5124)}},
      {"attack-enveloped.pdf", {resultMessage(5124)}},
      {"attack-content-byte.pdf", {digest}},
      {"attack-signature-byte.pdf", {signature}},
      // A /DSS (PAdES-B-LT) or a document time-stamp after the signature:
      // forms this verifier does not check.
      {"form-dss.pdf", {kUncovered}},
      // Tampered under the /DSS: the walk's own reason, not the coverage.
      {"form-dss-tampered.pdf", {digest}},
      {"form-doc-timestamp.pdf", {resultMessage(5184), kUncovered}},
      {"form-unknown-subfilter.pdf", {resultMessage(5184)}},
      // SHA-1 after June 2011, in the strong mode.
      {"sig-pkcs7-sha1-only.pdf", {resultMessage(5223)}},
  };
  expectSigners(cases, runAll(h, cases));
}

// adbe.x509.rsa_sha1 is verified by the PDF worker itself and judged at
// the reference time as a signer walk judges: valid with the SHA-1 rule
// off, refused by it in the strong mode, not yet valid before its
// notBefore, and "KO" when bytes follow what it signed.
TEST(PdfWalkTest, RsaSha1SignatureGetsTheWalksVerdict) {
  const std::string file = corpus("sig-adbe-x509-rsa_sha1.pdf");
  const std::string dir = orvo::testing::makePrivateTempDir("pdfwalk-rsa");
  const std::string updated = dir + "/updated.pdf";
  orvo::testing::writeFile(updated, orvo::testing::readFile(file) + "% appended\n");
  std::string start;
  ASSERT_EQ(orvo::testing::run("date -u -d \"$(openssl x509 -noout -startdate -in " +
                                   orvo::testing::shellQuote(corpus("pki/ds0.pem")) +
                                   " | cut -d= -f2)\" +%s",
                               &start),
            0);
  const time_t notBefore = std::stoll(start);
  struct Case {
    std::string file;
    uint8_t mode;
    std::optional<time_t> date;
    std::string message;  // "" for "OK"
  };
  const std::vector<Case> cases = {
      {file, 0, std::nullopt, ""},
      {file, 2, std::nullopt, resultMessage(5223)},
      {file, 0, notBefore - 60, resultMessage(5158)},
      {updated, 0, std::nullopt, kUncovered},
  };
  std::vector<HarnessRun> runs;
  for (const Case& c : cases) {
    VerifyHarness h(corpus("pki"));
    h.options().sha1Jul2011Mode = c.mode;
    // The test CAs begin with the leaf: a date before it is judged
    // without their validity.
    h.options().validityCheck = !c.date;
    if (c.date) {
      ASSERT_EQ(h.engine().setVerificationDate(c.date), 255);
    }
    runs.push_back(h.run([&](verify::VerificationEngine& engine) -> uint8_t {
      return verify::verifyPdfFile(engine, c.file, "");
    }));
  }
  std::vector<std::string> paths;
  for (const HarnessRun& r : runs) paths.push_back(r.path);
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const ResultValues& v = docs[k];
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(runs[k].valid, cases[k].message.empty()) << runs[k].dump;
    EXPECT_EQ(v.get(signerPath(0) + "/errorMessage"), cases[k].message);
    EXPECT_EQ(v.get(signerPath(0) + "/status"), cases[k].message.empty() ? "OK" : "KO");
    EXPECT_EQ(v.get(signerPath(0) + "/@cadesCompliant"), "false");
    EXPECT_EQ(v.get(signerPath(0) + "/digestAlgorithm"), "1.3.14.3.2.26");
  }
  // Judged at now, which the valid signer shows.
  EXPECT_TRUE(docs[0].has(signerPath(0) + "/verificationTime"));
}

// A signer revoked before now, its state from the CRL a loopback server
// gives, no time-stamp to fix an earlier reference time: "KO" with the
// walk's reason in the signer walk's form and in adbe.x509.rsa_sha1's;
// the same signatures by a signer not revoked are valid.
TEST(PdfWalkTest, RevokedSignerIsRefusedWithTheCrlOn) {
  verifytest::CrlWorld world;
  const std::string script = orvo::testing::sourceDir() + "/testing/verify/make-pdf-corpus.py";
  const std::string key = verifytest::pki("leaf-inter.key");
  struct Case {
    std::string leaf, subFilter;
    bool revoked;
  };
  const std::vector<Case> cases = {
      {"good", "ETSI.CAdES.detached", false},
      {"good", "adbe.x509.rsa_sha1", false},
      {"revoked", "ETSI.CAdES.detached", true},
      {"revoked", "adbe.x509.rsa_sha1", true},
  };
  const std::string point = "crlDistributionPoints = URI:" + world.url("inter.crl") + "\n";
  world.leaf("good", "inter", "6001", "keyUsage = critical,nonRepudiation\n" + point);
  world.leaf("revoked", "inter", "6002", "keyUsage = critical,nonRepudiation\n" + point);
  std::vector<std::string> files;
  for (const Case& c : cases) {
    files.push_back(world.dir() + "/" + c.leaf + "-" + c.subFilter + ".pdf");
    ASSERT_EQ(orvo::testing::run(orvo::testing::shellQuote(script) + " --sign " +
                                 orvo::testing::shellQuote(corpus("pdfs/classic.pdf")) + " " +
                                 orvo::testing::shellQuote(files.back()) + " " +
                                 orvo::testing::shellQuote(world.dir() + "/" + c.leaf + ".pem") + " " +
                                 orvo::testing::shellQuote(key) + " " + c.subFilter),
              0);
  }
  world.revoke("inter", world.dir() + "/revoked", "-crl_reason keyCompromise");
  world.crl("inter.crl", "inter", -3600, verifytest::kDay);

  std::vector<HarnessRun> runs;
  for (size_t k = 0; k < cases.size(); ++k) {
    VerifyHarness h(verifytest::pathPki().dir);
    h.options().crlCheckPkcs7 = true;
    h.options().sha1Jul2011Mode = 0;
    runs.push_back(h.run([&](verify::VerificationEngine& engine) -> uint8_t {
      return verify::verifyPdfFile(engine, files[k], "");
    }));
  }
  std::vector<std::string> paths;
  for (const HarnessRun& r : runs) paths.push_back(r.path);
  std::vector<ResultValues> docs = readBackAll(paths);
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].leaf + " " + cases[k].subFilter);
    const ResultValues& v = docs[k];
    EXPECT_TRUE(v.passesGrammar());
    EXPECT_EQ(runs[k].valid, !cases[k].revoked) << runs[k].dump;
    EXPECT_EQ(v.get(signerPath(0) + "/subject/CN"), cases[k].leaf);
    EXPECT_EQ(v.get(signerPath(0) + "/errorMessage"),
              cases[k].revoked ? "Certificato del Firmatario revocato" : "");
    EXPECT_EQ(v.get(signerPath(0) + "/status"), cases[k].revoked ? "KO" : "OK");
    EXPECT_EQ(v.has(signerPath(0) + "/crlRevocationDate"), cases[k].revoked);
  }
  EXPECT_GE(world.requests("inter.crl"), 1);
}

}  // namespace
