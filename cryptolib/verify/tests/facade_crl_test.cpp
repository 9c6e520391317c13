// orvo-cli verify with the CRL checks on, against CRLs of the path PKI's
// root made by `openssl ca` and served by httpfix: a good signer is valid,
// a revoked one is not, nor one whose CRL server is stopped. The result
// documents are checked against testing/verify/result.rng.
#include <string>

#include "CrlTestSupport.h"
#include "FacadeTestSupport.h"
#include "VerifyTestSupport.h"

namespace {

using verifytest::CrlWorld;
using verifytest::kDay;
using verifytest::pki;

class CliWithCrls : public ::testing::Test {
 protected:
  // A file signed (CAdES, attached) by a new leaf of root whose CRL
  // distribution point is the served file crlName.
  std::string signedBy(const std::string& name, const std::string& serial, const std::string& crlName) {
    const std::string leaf = world.leaf(name, "root", serial,
                                        "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" +
                                            world.url(crlName) + "\n");
    const std::string out = world.dir() + "/" + name + ".p7m";
    EXPECT_EQ(facadetest::sh("printf 'documento\\n' > " + facadetest::shellQuote(world.dir() + "/doc.txt") +
                             " && openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER -in " +
                             facadetest::shellQuote(world.dir() + "/doc.txt") + " -signer " +
                             facadetest::shellQuote(leaf + ".pem") + " -inkey " +
                             facadetest::shellQuote(pki("leaf-inter.key")) + " -out " +
                             facadetest::shellQuote(out) + " && echo ok"),
              "ok");
    return out;
  }
  // orvo-cli verify with its trust folder: the exit status; out holds the
  // lines, xml the document.
  int cli(const std::string& file) {
    int status = -1;
    out = facadetest::sh("ORVO_VERIFY_DIR=" + facadetest::shellQuote(trust) + " " +
                             facadetest::shellQuote(ORVO_CLI_PATH) + " verify --xml " +
                             facadetest::shellQuote(xml) + " " + facadetest::shellQuote(file),
                         &status);
    EXPECT_TRUE(facadetest::grammarOk(xml));
    return status;
  }

  void SetUp() override {
    ASSERT_EQ(facadetest::sh("ORVO_VERIFY_DIR=" + facadetest::shellQuote(trust) + " " +
                             facadetest::shellQuote(ORVO_CLI_PATH) + " verify --load-ca " +
                             facadetest::shellQuote(pki("root.der")) + " >/dev/null && echo ok"),
              "ok");
  }

  CrlWorld world;
  std::string trust = world.dir() + "/trust";
  std::string xml = world.dir() + "/result.xml";
  std::string out;
};

TEST_F(CliWithCrls, GoodRevokedAndUnreachable) {
  const std::string good = signedBy("Good Signer", "5101", "root.crl");
  const std::string revoked = signedBy("Revoked Signer", "5102", "root.crl");
  world.revoke("root", world.dir() + "/Revoked Signer", "-crl_reason keyCompromise");
  world.crl("root.crl", "root", -60, kDay);

  EXPECT_EQ(cli(good), 0) << out;
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "valid") << out;
  EXPECT_NE(out.find("signer \"Good Signer\": OK"), std::string::npos) << out;
  EXPECT_EQ(facadetest::xpath(xml, "string(/aubade/@controlloCRLPKCS7)"), "abilitato");
  EXPECT_GE(world.requests("root.crl"), 1);

  EXPECT_EQ(cli(revoked), 1) << out;
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "not valid") << out;
  EXPECT_NE(out.find("signer \"Revoked Signer\": KO"), std::string::npos) << out;
  EXPECT_EQ(facadetest::xpath(xml, "count(//signer/crlRevocationDate)"), "1");

  // A CRL never fetched, its server stopped: the state is unknown.
  const std::string unreachable = signedBy("Lonely Signer", "5103", "other.crl");
  world.crl("other.crl", "root", -60, kDay);
  world.stopServer();
  EXPECT_EQ(cli(unreachable), 1) << out;
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "not valid") << out;
  EXPECT_NE(out.find("signer \"Lonely Signer\": KO"), std::string::npos) << out;
}

}  // namespace
