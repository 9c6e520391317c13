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

// A PKI whose names are PrintableString, as many real CAs' are (the
// signer's issuer is read back as UTF8String): root and intermediate made
// here (the envelope carries the intermediate), every CRL served, orvo-cli
// verify with every check on says valid, as openssl verify and cms -verify do.
TEST_F(CliWithCrls, PrintableStringPkiIsValidEndToEnd) {
  const std::string dir = world.dir();
  const std::string root = dir + "/proot", inter = dir + "/pinter";
  facadetest::sh("cp " + facadetest::shellQuote(pki("orgid1.key")) + " " + facadetest::shellQuote(root + ".key") +
                 " && cp " + facadetest::shellQuote(pki("orgid2.key")) + " " + facadetest::shellQuote(inter + ".key"));
  orvo::testing::writeFile(dir + "/printable.cnf",
                           "[req]\ndistinguished_name = dn\nstring_mask = default\n[dn]\n"
                           "[root]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n"
                           "subjectKeyIdentifier = hash\n"
                           "[inter]\nbasicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n"
                           "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
                           "crlDistributionPoints = URI:" + world.url("proot.crl") + "\n");
  const std::string cnf = facadetest::shellQuote(dir + "/printable.cnf");
  ASSERT_EQ(facadetest::sh("openssl req -new -x509 -config " + cnf + " -extensions root -days 3650 -key " +
                           facadetest::shellQuote(root + ".key") +
                           " -subj '/C=IT/O=Orvo Printable S.p.A./OU=Servizi di certificazione/CN=Printable Root' -out " +
                           facadetest::shellQuote(root + ".pem") + " && openssl req -new -config " + cnf + " -key " +
                           facadetest::shellQuote(inter + ".key") +
                           " -subj '/C=IT/O=Orvo Printable S.p.A./CN=Printable Qualified CA' | openssl x509 -req -CA " +
                           facadetest::shellQuote(root + ".pem") + " -CAkey " + facadetest::shellQuote(root + ".key") +
                           " -set_serial 0x7001 -days 3650 -sha256 -extfile " + cnf + " -extensions inter -out " +
                           facadetest::shellQuote(inter + ".pem") + " 2>/dev/null && for c in proot pinter; do " +
                           "openssl x509 -in " + facadetest::shellQuote(dir) + "/$c.pem -outform DER -out " +
                           facadetest::shellQuote(dir) + "/$c.der || exit 1; done && echo ok"),
            "ok");
  EXPECT_EQ(facadetest::sh("openssl asn1parse -in " + facadetest::shellQuote(inter + ".pem") +
                           " | grep -c UTF8STRING"),
            "0");
  const std::string leaf = world.leaf("Printable Signer", inter, "7101",
                                      "keyUsage = critical,nonRepudiation\nsubjectKeyIdentifier = hash\n"
                                      "authorityKeyIdentifier = keyid\ncrlDistributionPoints = URI:" +
                                          world.url("pinter.crl") + "\n");
  const std::string rootCrl = world.crl("proot.crl", root, -60, kDay);
  const std::string interCrl = world.crl("pinter.crl", inter, -60, kDay);
  const std::string doc = dir + "/doc.txt", signedFile = dir + "/printable.p7m";
  ASSERT_EQ(facadetest::sh("printf 'documento\\n' > " + facadetest::shellQuote(doc) +
                           " && openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER -in " +
                           facadetest::shellQuote(doc) + " -signer " + facadetest::shellQuote(leaf + ".pem") +
                           " -inkey " + facadetest::shellQuote(pki("leaf-inter.key")) + " -certfile " +
                           facadetest::shellQuote(inter + ".pem") + " -out " + facadetest::shellQuote(signedFile) +
                           " && echo ok"),
            "ok");
  // The CA list made of both (--load-ca makes it anew).
  ASSERT_EQ(facadetest::sh("cat " + facadetest::shellQuote(root + ".der") + " " + facadetest::shellQuote(inter + ".der") +
                           " > " + facadetest::shellQuote(dir + "/cas.der") + " && ORVO_VERIFY_DIR=" +
                           facadetest::shellQuote(trust) + " " + facadetest::shellQuote(ORVO_CLI_PATH) +
                           " verify --load-ca " + facadetest::shellQuote(dir + "/cas.der") + " >/dev/null && echo ok"),
            "ok");

  EXPECT_EQ(cli(signedFile), 0) << out;
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "valid") << out;
  EXPECT_NE(out.find("signer \"Printable Signer\": OK"), std::string::npos) << out;
  EXPECT_GE(world.requests("pinter.crl"), 1);
  EXPECT_GE(world.requests("proot.crl"), 1);
  // The outside judges.
  EXPECT_EQ(facadetest::sh("openssl verify -crl_check_all -CAfile " + facadetest::shellQuote(root + ".pem") +
                           " -untrusted " + facadetest::shellQuote(inter + ".pem") + " -CRLfile " +
                           facadetest::shellQuote(rootCrl) + " -CRLfile " + facadetest::shellQuote(interCrl) + " " +
                           facadetest::shellQuote(leaf + ".pem") + " 2>&1 | tail -1"),
            leaf + ".pem: OK");
  EXPECT_EQ(facadetest::sh("openssl cms -verify -binary -inform DER -in " + facadetest::shellQuote(signedFile) +
                           " -CAfile " + facadetest::shellQuote(root + ".pem") + " -out /dev/null 2>&1"),
            "CMS Verification successful");
}

}  // namespace
