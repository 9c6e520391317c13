// The signer walk through the PKCS#7 file worker, put together as the
// application does (testing/verify/VerifyHarness.h): the CMS corpus
// (testing/cms/make-corpus.sh), what orvo-cli signs over SoftHSM2, and
// tampered copies made by der.py. Every document passes xmllint against
// testing/verify/result.rng; the verdict is xmllint's
// `count(//status[.="KO"]) = 0 and count(//signer) > 0`; items are
// compared with openssl's view of the same certificates and content.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "ResultDocument.h"
#include "ResultTestUtil.h"
#include "VerifyHarness.h"
#include "XmlDocument.h"
#include "testsupport.h"

namespace {

using orvo::testing::run;
using orvo::testing::shellQuote;
using verify::testutil::readBack;
using verify::testutil::readBackAll;
using verify::testutil::ResultValues;
using verifytest::HarnessRun;
using verifytest::VerifyHarness;

const orvo::testing::Pki& corpus() { return orvo::testing::testCmsCorpus(ORVO_CLI_PATH); }
std::string cms(const std::string& name) { return corpus().path(name); }
std::string derPy() { return orvo::testing::sourceDir() + "/testing/cms/der.py"; }

std::string sh(const std::string& cmd) {
  std::string out;
  run(cmd, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The "status" texts of a document, in document order.
std::vector<std::string> statuses(const ResultValues& v) {
  std::vector<std::string> out;
  for (const auto& e : v.entries) {
    const std::string& k = e.first;
    if (k.size() >= 7 && k.compare(k.size() - 7, 7, "/status") == 0) out.push_back(e.second);
  }
  return out;
}

bool allOk(const ResultValues& v) {
  std::vector<std::string> s = statuses(v);
  if (s.empty()) return false;
  for (const std::string& t : s)
    if (t != "OK") return false;
  return true;
}

// Copies of corpus files changed by der.py's tamper cases, made in one run
// of der.py when make() is called.
class Tampering {
 public:
  explicit Tampering(const std::string& dir) : dir_(dir) {}
  // The path the copy will have.
  std::string operator()(const std::string& in, const std::string& kase, const std::string& arg = "") {
    const std::string out = dir_ + "/" + kase + ".p7m";
    list_ += in + "\t" + kase + "\t" + out + (arg.empty() ? "" : "\t" + arg) + "\n";
    return out;
  }
  void make() {
    const std::string file = dir_ + "/tamper.list";
    orvo::testing::writeFile(file, list_);
    std::string out;
    EXPECT_EQ(run("python3 " + shellQuote(derPy()) + " tamper-list " + shellQuote(file) + " 2>&1", &out), 0)
        << out;
    list_.clear();
  }

 private:
  std::string dir_, list_;
};

// One copy made now.
std::string tampered(const std::string& dir, const std::string& in, const std::string& kase,
                     const std::string& arg = "") {
  Tampering t(dir);
  const std::string out = t(in, kase, arg);
  t.make();
  return out;
}

// The signature time of the result in seconds (UTCTime text YYMMDDhhmmssZ).
time_t utcSeconds(const std::string& text) {
  struct tm t = {};
  if (text.size() != 13 || !strptime(text.c_str(), "%y%m%d%H%M%SZ", &t)) return 0;
  return timegm(&t);
}

TEST(VerifyHarnessTest, JudgesTheDocumentAWorkerWrites) {
  VerifyHarness h(cms("pki"));
  struct Case {
    const char* name;
    const char* status;  // of one signer; null: no signer
    bool valid;
  };
  for (const Case& c : {Case{"ok", "OK", true}, Case{"ko", "KO", false}, Case{"none", nullptr, false}}) {
    SCOPED_TRACE(c.name);
    HarnessRun r = h.run([&](verify::VerificationEngine& engine) -> uint8_t {
      XmlDocument* doc = engine.resultDocument();
      doc->openElement("signedData");
      doc->setAttribute("filename", "made.p7m");
      doc->setAttribute("filetype", "PKCS7 file");
      if (c.status) {
        doc->openElement("signer");
        if (std::string(c.status) == "OK")
          verify::writeOk(doc);
        else
          verify::writeFailure(doc, 5200);
        doc->closeElement();
      }
      doc->closeElement();
      return 255;
    });
    EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.result, 255);
    EXPECT_EQ(readBack(r.path).has("/aubade/signedData/signer"), c.status != nullptr);
  }
  // A PKCS#7 file without a signer.
  HarnessRun r = h.runPkcs7(cms("degenerate.p7m"));
  EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
  EXPECT_FALSE(r.valid);
}

}  // namespace

namespace {

const std::string kSigner = "/aubade/signedData/signer";

class SignerWalkTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = orvo::testing::makePrivateTempDir("walk"); }

  std::string dir_;
};

// Files that must be valid: each element "OK", the verdict valid, the
// signer's items those openssl reads from its certificate, and the content
// extracted equal to what openssl cms -verify writes.
TEST_F(SignerWalkTest, ValidEnvelopesWithTheirItemsAsOpensslReadsThem) {
  VerifyHarness h(cms("pki"));
  // The corpus signer in DER, for the outside judge.
  const std::string ds0 = dir_ + "/ds0.der";
  ASSERT_EQ(run("openssl x509 -in " + shellQuote(cms("pki/ds0.pem")) + " -outform DER -out " + shellQuote(ds0)), 0);
  struct Case {
    std::string name, file, detached;
    int countersigners;
  };
  const std::vector<Case> cases = {
      {"cades-sha256", cms("cades-sha256.p7m"), "", 0},
      {"reversed", cms("reversed.p7m"), "", 0},
      {"long-form", cms("long-form.p7m"), "", 0},
      {"countersigned", cms("countersigned.p7m"), "", 1},
      {"pem", cms("cades-pem.p7m"), "", 0},
      {"detached", cms("detached-v1.p7m"), cms("doc.txt"), 0},
      {"signatureAlgorithm sha256WithRSAEncryption",
       tampered(dir_, cms("cades-sha256.p7m"), "sigalg-sha256rsa"), "", 0},
  };
  std::vector<std::string> paths;
  std::string judgeArgs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string extracted = dir_ + "/" + std::to_string(paths.size()) + ".out";
    HarnessRun r = h.runPkcs7(c.file, c.detached, c.detached.empty() ? extracted : "");
    EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
    EXPECT_TRUE(r.valid) << r.dump;
    EXPECT_EQ(r.result, 255);
    paths.push_back(r.path);
    judgeArgs += " " + shellQuote(r.path) + " " + shellQuote(ds0);
    if (c.detached.empty()) {
      const std::string reference = extracted + ".openssl";
      const std::string inform = c.name == "pem" ? "PEM" : "DER";
      ASSERT_EQ(run("openssl cms -verify -noverify -nosigs -binary -inform " + inform + " -in " + shellQuote(c.file) +
                    " -out " + shellQuote(reference) + " 2>/dev/null"),
                0);
      EXPECT_EQ(run("cmp -s " + shellQuote(extracted) + " " + shellQuote(reference)), 0);
    }
  }
  const std::vector<ResultValues> all = readBackAll(paths);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ResultValues& v = all[i];
    EXPECT_TRUE(allOk(v));
    EXPECT_EQ(v.get(kSigner + "/@cadesCompliant"), "true");
    EXPECT_EQ(v.get(kSigner + "/digestAlgorithm"), "2.16.840.1.101.3.4.2.1");
    EXPECT_FALSE(v.has(kSigner + "/errorMessage"));
    EXPECT_EQ(v.childNames(kSigner + "/signedAttributes").size(), 4u - 1u);
    EXPECT_EQ(v.get(kSigner + "/signedAttributes/signingCertificateV2"), "2.16.840.1.101.3.4.2.1");
    // Judged now: the time written is within a minute of it.
    const time_t judged = utcSeconds(v.get(kSigner + "/verificationTime"));
    EXPECT_LE(std::labs(static_cast<long>(judged - std::time(nullptr))), 60L);
    EXPECT_EQ(v.count("countersigner"), static_cast<size_t>(cases[i].countersigners));
    if (cases[i].countersigners) {
      EXPECT_EQ(v.get(kSigner + "/countersigner/status"), "OK");
      // The countersigner follows its signer's status.
      EXPECT_EQ(v.childNames(kSigner).back(), "countersigner");
      EXPECT_EQ(v.get(kSigner + "/countersigner/serial"),
                sh("openssl x509 -noout -serial -in " + shellQuote(cms("pki/far.pem")) + " | sed 's/serial=//;s/^0*//'"));
    }
  }
  // serial, subject and issuer, times and the PEM form against openssl.
  std::string mismatches;
  EXPECT_EQ(run(shellQuote(verify::testutil::judgePath()) + " render " +
                    shellQuote(verify::testutil::grammarPath()) + judgeArgs,
                &mismatches),
            0)
      << mismatches;
}

}  // namespace

namespace {

// Copies of the CAdES-BES file changed by der.py: each ends in its reason
// and "KO", never valid.
TEST_F(SignerWalkTest, TamperedCopiesEndInTheirReason) {
  VerifyHarness h(cms("pki"));
  Tampering tampered(dir_);
  const std::string bes = cms("cades-sha256.p7m");
  const std::string key = cms("pki/ds0.key");
  const std::string digest = "Digest in authenticatedAttrs non corretto";
  const std::string notVerified = "Firma non verificata";
  const std::string notFound = "Certificato del Firmatario non trovato";
  const std::string scv2 = "L'attributo SigningCertificateV2 non identifica il firmatario";
  struct Case {
    std::string name, file, detached, element, message;
  };
  const std::vector<Case> cases = {
      {"content byte", tampered(bes, "content-byte"), "", kSigner, digest},
      {"messageDigest value", tampered(bes, "md-value"), "", kSigner, digest},
      {"messageDigest removed", tampered(bes, "md-removed"), "", kSigner, digest},
      {"messageDigest twice", tampered(bes, "md-twice", key), "", kSigner, digest},
      {"contentType of a token", tampered(bes, "content-type-other", key), "", kSigner, digest},
      {"signingTime digit", tampered(bes, "signing-time-digit"), "", kSigner, notVerified},
      {"signature byte", tampered(bes, "signature-byte"), "", kSigner, notVerified},
      {"certificate subject byte", tampered(bes, "cert-subject-byte"), "", kSigner, scv2},
      {"signingCertificateV2 of ds1", tampered(bes, "scv2-other", key + ":" + cms("pki/ds1.pem")), "",
       kSigner, scv2},
      {"IssuerSerial without directoryName", tampered(bes, "scv2-no-dirname", key), "", kSigner, scv2},
      {"certificate serial byte", tampered(bes, "cert-serial-byte"), "", kSigner, notFound},
      {"certificate swapped for enc.pem", tampered(bes, "cert-swap", cms("pki/enc.pem")), "", kSigner,
       notFound},
      {"signingCertificateV2 removed", tampered(bes, "scv2-removed", key), "", kSigner,
       "Busta crittografica non conforme alla normativa vigente"},
      {"countersignature of another signer",
       tampered(cms("two-signers.p7m"), "graft-countersignature", cms("countersigned.p7m")), "",
       "/aubade/signedData/signer[2]/countersigner", digest},
      {"countersignature not a signer info", tampered(cms("countersigned.p7m"), "countersignature-garbage"),
       "", kSigner + "/countersigner", notVerified},
      {"detached with another document", cms("detached-v1.p7m"), derPy(), kSigner, digest},
      {"detached without its document", cms("detached-v1.p7m"), "", "/aubade/signedData",
       "Documento originale non trovato"},
      {"EC certificate in the set", cms("ec-cert.p7m"), "", "/aubade/signedData",
       "Certificato del Firmatario non conforme allo standard X.509"},
      {"no signer", cms("degenerate.p7m"), "", "/aubade/signedData", "Non tutte le Firme sono corrette"},
  };
  tampered.make();
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessRun r = h.runPkcs7(c.file, c.detached);
    EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
    EXPECT_FALSE(r.valid) << r.dump;
    paths.push_back(r.path);
  }
  const std::vector<ResultValues> all = readBackAll(paths);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ResultValues& v = all[i];
    EXPECT_EQ(v.get(cases[i].element + "/errorMessage"), cases[i].message);
    EXPECT_EQ(v.get(cases[i].element + "/status"), "KO");
  }
  // A signer not found: its serial and issuer, no certificate items.
  const ResultValues& missing = all[10];
  EXPECT_EQ(missing.childNames(kSigner),
            (std::vector<std::string>{"serial", "issuer", "errorMessage", "status"}));
  EXPECT_EQ(missing.get(kSigner + "/serial"),
            sh("openssl x509 -noout -serial -in " + shellQuote(cms("pki/ds0.pem")) +
               " | sed 's/serial=//;s/^0*//'"));
  EXPECT_EQ(missing.childTexts(kSigner + "/issuer"),
            (std::vector<std::string>{"IT", "Orvo Test", "Orvo Test Root CA"}));
  // "cadesCompliant" only once the signature part is reached.
  EXPECT_FALSE(all[0].has(kSigner + "/@cadesCompliant") && all[7].has(kSigner + "/@cadesCompliant"));
  EXPECT_EQ(all[12].get(kSigner + "/@cadesCompliant"), "false");
}

// Countersignatures nested deeper than the walk follows end in a refused
// countersigner, and the document stays well formed.
TEST_F(SignerWalkTest, CountersignaturesNestOnlySoDeep) {
  VerifyHarness h(cms("pki"));
  HarnessRun r = h.runPkcs7(tampered(dir_, cms("countersigned.p7m"), "countersignature-nest", "12"));
  EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
  EXPECT_FALSE(r.valid);
  const ResultValues v = readBack(r.path);
  EXPECT_EQ(v.count("countersigner"), 9u);
  EXPECT_EQ(v.get(kSigner + "/status"), "OK");
}

}  // namespace
