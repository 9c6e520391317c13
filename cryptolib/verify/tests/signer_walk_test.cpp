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

// A copy of a corpus file changed by der.py's tamper case.
std::string tampered(const std::string& dir, const std::string& in, const std::string& kase,
                     const std::string& arg = "") {
  const std::string out = dir + "/" + kase + ".p7m";
  std::string cmd = "python3 " + shellQuote(derPy()) + " tamper " + shellQuote(in) + " " + kase + " " +
                    shellQuote(out);
  if (!arg.empty()) cmd += " " + shellQuote(arg);
  EXPECT_EQ(run(cmd), 0) << cmd;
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
