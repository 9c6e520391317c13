// The signer walk through the PKCS#7 file worker, put together as the
// application does (testing/verify/VerifyHarness.h): the CMS corpus
// (testing/cms/make-corpus.sh), what orvo-cli signs over SoftHSM2, and
// tampered copies made by der.py. Every document passes xmllint against
// testing/verify/result.rng; the verdict is xmllint's
// `count(//status[.="KO"]) = 0 and count(//signer) > 0`; items are
// compared with openssl's view of the same certificates and content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ResultDocument.h"
#include "ResultTestUtil.h"
#include "VerifyHarness.h"
#include "XmlDocument.h"
#include "testsupport.h"

namespace {

using verify::testutil::readBack;
using verifytest::HarnessRun;
using verifytest::VerifyHarness;

const orvo::testing::Pki& corpus() { return orvo::testing::testCmsCorpus(ORVO_CLI_PATH); }
std::string cms(const std::string& name) { return corpus().path(name); }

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
