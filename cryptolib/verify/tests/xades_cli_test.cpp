// XML signatures through the verifier's plain functions and orvo-cli
// verify over the XAdES fixtures of testing/verify/make-xades.sh: valid
// files exit 0, tampered copies and attacks 1, every document passes
// xmllint against result.rng; a trusted list signed by the given
// certificate fills the CA list with its CAs, a tampered one or one the
// given certificate did not sign leaves the list as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FacadeTestSupport.h"
#include "ResultTestUtil.h"
#include "VerificationFacade.h"
#include "testsupport.h"

namespace {

using facadetest::grammarOk;
using facadetest::sh;
using orvo::testing::readFile;
using orvo::testing::shellQuote;

std::string xades(const std::string& name) { return orvo::testing::testXadesCorpus().path(name); }
std::string pki(const std::string& name) { return orvo::testing::testPki().path(name); }

// A private folder whose verifier files trust the test PKI's root: the
// environment that gives orvo-cli those files, and the result document's
// path.
struct TrustedFolder {
  explicit TrustedFolder(const char* name)
      : dir(orvo::testing::makePrivateTempDir(name)),
        env("ORVO_VERIFY_DIR=" + shellQuote(dir + "/trust") + " "),
        xml(dir + "/result.xml") {
    loaded = sh(env + shellQuote(ORVO_CLI_PATH) + " verify --load-ca " + shellQuote(pki("root.der")) +
                " >/dev/null && echo ok") == "ok";
  }
  const std::string dir, env, xml;
  bool loaded = false;
};

TEST(XadesCli, ValidFilesExitZeroAttacksOne) {
  const TrustedFolder f("xadescli");
  ASSERT_TRUE(f.loaded);
  const std::string &dir = f.dir, &xml = f.xml, &env = f.env;
  struct Row {
    const char* file;
    int status;
  } rows[] = {
      {"enveloped-exc.xml", 0},        {"detached.xml", 0},           {"stamped.xml", 0},
      {"countersigned.xml", 0},        {"attack-wrapping.xml", 1},    {"attack-uri-file-abs.xml", 1},
      {"attack-tampered-text.xml", 1}, {"attack-doctype.xml", 1},     {"countersigned-other.xml", 1},
      {"attack-polyglot.xml", 1},      {"attack-std-internal-note.xml", 1},
      // Other encoding forms reach the XML verifier; a DOCTYPE stays refused in them.
      {"utf16le-bom.xml", 0},          {"utf16be-decl.xml", 0},       {"utf8-bom.xml", 0},
      {"attack-utf16-doctype.xml", 1}, {"tampered-v1-v2-other.xml", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    int status = -1;
    const std::string out = sh(env + shellQuote(ORVO_CLI_PATH) + " verify --no-crl --xml " + shellQuote(xml) + " " +
                                   shellQuote(xades(r.file)),
                               &status);
    EXPECT_EQ(status, r.status) << out;
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), r.status == 0 ? "valid (revocation not checked)" : "not valid");
    // The kind the file was judged as, whatever its name says.
    EXPECT_EQ(out.substr(0, out.find('\n')), "file \"" + xades(r.file) + "\": XML file") << out;
    EXPECT_TRUE(grammarOk(xml));
  }
  // The polyglot named as a PDF is judged, and named, as the XML it is.
  const std::string pdf = dir + "/polyglot.pdf";
  orvo::testing::writeFile(pdf, readFile(xades("attack-polyglot.xml")));
  int status = -1;
  const std::string out =
      sh(env + shellQuote(ORVO_CLI_PATH) + " verify --no-crl " + shellQuote(pdf), &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(out.substr(0, out.find('\n')), "file \"" + pdf + "\": XML file") << out;
  EXPECT_NE(out.find("signedData \"" + pdf + "\": KO - File di input con formato non conosciuto"), std::string::npos)
      << out;
}

// The XAdES SigningTime through orvo-cli: read as an xs:dateTime (XML
// Schema 3.2.7, whiteSpace collapse); one the reader cannot read fails the
// signer with the format named, exit 1, never passes with the rule left
// out. xmlsec1 --verify passes every one of these signatures while
// make-xades.sh makes them: it reads no SigningTime.
TEST(XadesCli, SigningTimesItCannotReadFailTheSigner) {
  const TrustedFolder f("xadestimes");
  ASSERT_TRUE(f.loaded);
  const std::string &dir = f.dir, &xml = f.xml, &env = f.env;
  const struct {
    const char* signingTime;
    bool read;
  } rows[] = {
      {"2026-01-15T10:30:00Z", true},
      {"2026-01-15T11:30:00+01:00", true},
      {"2026-01-15T10:30:00.125Z", true},
      {"2026-01-14T24:00:00Z", true},
      {"\n    2026-01-15T10:30:00Z\n  ", true},
      {"2026-01-15T10:30:00z", false},
      {"2026-13-15T10:30:00Z", false},
      {"2026-02-30T10:30:00Z", false},
      {"2026-01-15T24:00:01Z", false},
      {"2026-01-15T10:30:61Z", false},
      {"2026-01-15T10:30Z", false},
      {"2026-01-15T10:30:00+25:00", false},
      {"2026-01-15T10:30:00+0100", false},
      {"2026-01-15T10:30:00Zjunk", false},
      {"0000-01-15T10:30:00Z", false},
      {"2026-01-15 10:30:00Z", false},
      {"20260115103000Z", false},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.signingTime);
    const std::string file = dir + "/t" + std::to_string(n++) + ".xml";
    ASSERT_EQ(sh(shellQuote(orvo::testing::sourceDir() + "/testing/verify/make-xades.sh") + " --signer " +
                 shellQuote(orvo::testing::testPki().dir) + " " + shellQuote(pki("ds0.pem")) + " " +
                 shellQuote(pki("ds0.key")) + " " + shellQuote(file) + " " + shellQuote(r.signingTime) +
                 " >/dev/null && echo ok"),
              "ok");
    int status = -1;
    const std::string out =
        sh(env + shellQuote(ORVO_CLI_PATH) + " verify --no-crl --xml " + shellQuote(xml) + " " + shellQuote(file),
           &status);
    EXPECT_EQ(status, r.read ? 0 : 1) << out;
    EXPECT_EQ(out.find("KO - Data firma con formato non corretto") != std::string::npos, !r.read) << out;
    EXPECT_TRUE(grammarOk(xml));
  }
}

// "--content FOLDER" writes what the References cover: the PDF an
// enveloping signature holds in Base64 as the PDF it is (qpdf checks it,
// pdftotext reads its line), the Object a signature references and not
// the unsigned one beside it; nothing for a file that is not valid.
TEST(XadesCli, ContentIsWhatTheReferencesCover) {
  const std::string dir = orvo::testing::makePrivateTempDir("xadescontent");
  const std::string trust = dir + "/trust", out = dir + "/out";
  ASSERT_EQ(sh("mkdir " + shellQuote(out) + " && echo ok"), "ok");
  const std::string env = "ORVO_VERIFY_DIR=" + shellQuote(trust) + " ";
  ASSERT_EQ(sh(env + shellQuote(ORVO_CLI_PATH) + " verify --load-ca " + shellQuote(pki("root.der")) +
               " >/dev/null && echo ok"),
            "ok");
  auto verify = [&](const std::string& file) {
    int status = -1;
    const std::string text = sh(env + shellQuote(ORVO_CLI_PATH) + " verify --no-crl --content " + shellQuote(out) +
                                    " " + shellQuote(xades(file)),
                                &status);
    EXPECT_EQ(status, 0) << text;
  };
  verify("std-enveloping-pdf.xml");
  const std::string pdf = out + "/std-enveloping-pdf.pdf";
  EXPECT_EQ(sh("qpdf --check " + shellQuote(pdf) + " >/dev/null 2>&1; echo $?"), "0");
  EXPECT_NE(sh("pdftotext " + shellQuote(pdf) + " -").find("Contratto PDF firmato"), std::string::npos);
  verify("attack-extra-object.xml");
  const std::string contract = readFile(out + "/attack-extra-object.xml");
  EXPECT_NE(contract.find("<Party>Orvo</Party>"), std::string::npos) << contract;
  EXPECT_EQ(contract.find("Forged"), std::string::npos) << contract;
  int status = -1;
  sh(env + shellQuote(ORVO_CLI_PATH) + " verify --no-crl --content " + shellQuote(out) + " " +
         shellQuote(xades("attack-std-enveloping-pdf-text.xml")),
     &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(sh("ls " + shellQuote(out) + " | grep -c attack-std-enveloping"), "0");
}

class TrustedList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(verify::initLibrary(dir.c_str(), nullptr, (dir + "/log.txt").c_str(), 2), 1);
    // A CA list of another CA: what an import that fails must leave.
    ASSERT_TRUE(verify::loadCaList(facadetest::corpusFile("pki/root.der")));
    before = readFile(list);
  }
  bool knows(const std::string& pem) {
    std::vector<uint8_t> der = verify::testutil::derOf(pem);
    return verify::showCertificates(der.data(), static_cast<uint32_t>(der.size()));
  }
  std::string dir = orvo::testing::makePrivateTempDir("tsl");
  std::string list = dir + "/caCertsList";
  std::string before;
};

TEST_F(TrustedList, ListSignedByTheGivenCertificateFillsTheCaList) {
  // ds1 is issued by inter, ds0 by root: neither is known before.
  EXPECT_FALSE(knows(pki("ds1.pem")));
  EXPECT_FALSE(knows(pki("ds0.pem")));
  // The list as openssl reads it: how often it names the text.
  auto named = [&](const std::string& text) {
    return sh("openssl asn1parse -inform DER -in " + shellQuote(list) + " | grep -c ':" + text + "$'");
  };
  EXPECT_EQ(named("Orvo Test Intermediate CA"), "0");
  const int roots = std::stoi(named("Orvo Test Root CA"));
  ASSERT_TRUE(verify::importTrustedList(xades("tsl.xml"), pki("ds0.pem").c_str()));
  EXPECT_NE(readFile(list), before);
  EXPECT_TRUE(knows(pki("ds1.pem")));
  EXPECT_TRUE(knows(pki("ds0.pem")));
  // The saved list: the intermediate CA (named by no other certificate
  // there), and the root added to the list it had (a root of that name).
  EXPECT_NE(named("Orvo Test Intermediate CA"), "0");
  EXPECT_GT(std::stoi(named("Orvo Test Root CA")), roots);
}

// A provider list inside the signature, in an Object nothing signs, found
// before the signed one in document order (xmlsec1 passes the file): never
// imported; the signed providers are.
TEST_F(TrustedList, ProvidersTheSignatureHoldsUnsignedAreNeverImported) {
  auto named = [&](const std::string& text) {
    return sh("openssl asn1parse -inform DER -in " + shellQuote(list) + " | grep -c ':" + text + "$'");
  };
  ASSERT_TRUE(verify::importTrustedList(xades("attack-tsl-object.xml"), pki("ds0.pem").c_str()));
  EXPECT_NE(named("Orvo Test Intermediate CA"), "0");
  EXPECT_EQ(named("BIANCHI LUCIA"), "0");
}

TEST_F(TrustedList, TamperedOrSignedByAnotherLeavesTheListAsItWas) {
  EXPECT_FALSE(verify::importTrustedList(xades("attack-tsl-tampered.xml"), pki("ds0.pem").c_str()));
  EXPECT_EQ(readFile(list), before);
  EXPECT_FALSE(verify::importTrustedList(xades("tsl.xml"), pki("ds1.pem").c_str()));
  EXPECT_EQ(readFile(list), before);
  EXPECT_FALSE(verify::importTrustedList(xades("enveloped-exc.xml"), pki("root.pem").c_str()));
  EXPECT_EQ(readFile(list), before);
  EXPECT_FALSE(knows(pki("ds1.pem")));
}

}  // namespace
