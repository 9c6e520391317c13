// The verifier's wrappers as the application calls them: its road (set-up
// with its folders, the result file, the CRL flags, one verification into
// its temporary folder) judged by xmllint and cmp, and the issuer lookup.
#include <gtest/gtest.h>

#include <string>

#include "testsupport.h"
#include "vtVerify.h"

namespace {

using orvo::testing::readFile;
using orvo::testing::shellQuote;

const orvo::testing::Pki& corpus() { return orvo::testing::testCmsCorpus(ORVO_CLI_PATH); }

int sh(const std::string& cmd) { return orvo::testing::run(cmd); }

// root and inter of the corpus's PKI as concatenated DER.
std::string caDer(const std::string& dir) {
  const std::string pki = corpus().dir + "/pki/", out = dir + "/cas.der";
  EXPECT_EQ(sh("openssl x509 -in " + shellQuote(pki + "inter.pem") + " -outform DER | cat " +
               shellQuote(pki + "root.der") + " - > " + shellQuote(out)),
            0);
  return out;
}

TEST(VerifyWrappers, ApplicationRoad) {
  const std::string work = orvo::testing::makePrivateTempDir("approad");
  const std::string resources = work + "/resources", temp = work + "/tmp";
  ASSERT_EQ(sh("mkdir -p " + shellQuote(resources) + " " + shellQuote(temp)), 0);
  ASSERT_EQ(vtInitVerifier(resources.c_str(), nullptr, nullptr, 2), 1);
  ASSERT_EQ(vtLoadCaList(caDer(work).c_str()), 1);

  // The signed file as the user has it.
  const std::string p7m = work + "/doc.txt.p7m";
  orvo::testing::writeFile(p7m, readFile(corpus().path("cades-sha256.p7m")));

  ASSERT_GT(vtInitVerifier(resources.c_str(), temp.c_str(), (temp + "/log.xml").c_str(), 2), 0);
  vtSetVerifyOutputFile((temp + "/output.xml").c_str());
  vtSetCrlCheckPkcs7(0);
  vtSetCrlCheckTimeStamp(0);
  vtSetCrlCheckCa(0);
  EXPECT_EQ(vtVerifyFile(p7m.c_str(), temp.c_str(), 1), 1);
  EXPECT_EQ(sh("env -u LD_PRELOAD xmllint --noout --relaxng " +
               shellQuote(orvo::testing::sourceDir() + "/testing/verify/result.rng") + " " +
               shellQuote(temp + "/output.xml")),
            0);
  EXPECT_EQ(sh("cmp -s " + shellQuote(temp + "/doc.txt") + " " + shellQuote(corpus().path("doc.txt"))), 0);
  // An empty second path is none.
  EXPECT_EQ(vtVerifyFile(p7m.c_str(), "", 0), 1);
  EXPECT_EQ(sh("env -u LD_PRELOAD xmllint --xpath 'count(/aubade/signedData/@content)' " +
               shellQuote(temp + "/output.xml") + " | grep -qx 0"),
            0);
}

TEST(VerifyWrappers, ShowCertificatesAsksTheCaList) {
  const std::string work = orvo::testing::makePrivateTempDir("showcerts");
  const std::string a = work + "/a", b = work + "/b";
  ASSERT_EQ(sh("mkdir -p " + shellQuote(a) + " " + shellQuote(b)), 0);
  const std::string pki = corpus().dir + "/pki/";
  const std::string ds0 = readFile(pki + "ds0.der");
  auto known = [](const std::string& der) {
    return vtShowCertificates(reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
  };

  // No list yet: unknown; once the list exists, it is loaded.
  ASSERT_EQ(vtInitVerifier(b.c_str(), nullptr, nullptr, 2), 1);
  EXPECT_FALSE(known(ds0));
  ASSERT_EQ(vtInitVerifier(a.c_str(), nullptr, nullptr, 2), 1);
  ASSERT_EQ(vtLoadCaList(caDer(work).c_str()), 1);
  ASSERT_EQ(vtInitVerifier(b.c_str(), nullptr, nullptr, 2), 1);
  EXPECT_FALSE(known(ds0));
  ASSERT_EQ(sh("cp " + shellQuote(a + "/caCertsList") + " " + shellQuote(b + "/caCertsList")), 0);
  EXPECT_TRUE(known(ds0));

  // Another CA's certificate, and bytes that are no certificate.
  orvo::testing::seededKey(work, "o", "rsa:2048");
  ASSERT_EQ(sh("cd " + shellQuote(work) + " && openssl req -x509 -key o.key -set_serial 0x0B1 "
               "-out o.pem -subj /CN=ROSSI -days 2 2>/dev/null && openssl req -new -key o.key -subj '/CN=Leaf' "
               "2>/dev/null | openssl x509 -req -CA o.pem -CAkey o.key -set_serial 0x0B2 -days 2 -outform DER -out leaf.der "
               "2>/dev/null"),
            0);
  EXPECT_FALSE(known(readFile(work + "/leaf.der")));
  EXPECT_FALSE(known(ds0.substr(0, ds0.size() / 2)));
  EXPECT_FALSE(known("garbage"));
  EXPECT_FALSE(vtShowCertificates(nullptr, 10));
}

}  // namespace
