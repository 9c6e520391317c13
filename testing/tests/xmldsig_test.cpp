// The XML-signature fixtures: xmlsec1 signs every template, verifies every
// signature, and each kept reference buffer digests to its DigestValue.
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

using orvo::testing::makePrivateTempDir;
using orvo::testing::run;
using orvo::testing::shellQuote;
using orvo::testing::sourceDir;
using orvo::testing::testPki;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

TEST(XmlDsigFixtures, EveryTemplateIsSignedAndItsBuffersKept) {
  const std::string out = makePrivateTempDir("xmldsig");
  const auto& pki = testPki();
  ASSERT_EQ(
      run(shellQuote(sourceDir() + "/testing/xmldsig/make-xmldsig.sh") + " " + shellQuote(out) +
          " " + shellQuote(pki.path("ds0.key")) + " " + shellQuote(pki.path("ds0.pem"))),
      0);
  for (const char* kept : {"enveloped.sig.ref6", "ids.sig.ref6", "xpath.sig.ref2",
                           "filter2.sig.ref2", "base64.sig.ref1", "xslt.sig.ref2",
                           "signedinfo6.sig.signedinfo", "countersignature.sig.ref1",
                           "countersignature.csig.ref2", "countersignature.csig.signedinfo"})
    EXPECT_TRUE(exists(out + "/" + kept)) << kept;
}
