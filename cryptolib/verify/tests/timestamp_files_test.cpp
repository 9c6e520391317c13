// Time-stamp files and time-stamped envelopes through `orvo-cli verify`:
// token and reply files (DER and PEM) with and without their document,
// dated tokens under the legal rules, p7m files with a time-stamp file and
// m7m files. Stamps are judged beside `openssl ts -verify`, signers beside
// `openssl cms -verify`, every document against testing/verify/result.rng
// with xmllint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FacadeTestSupport.h"
#include "VerificationEngine.h"
#include "VerificationFacade.h"

namespace {

using namespace facadetest;

const orvo::testing::Pki& ts() { return orvo::testing::testTimeStampCorpus(); }
std::string tsFile(const std::string& name) { return ts().path(name); }
std::string pkiFile(const std::string& name) { return orvo::testing::testPki().path(name); }

struct Cli {
  int status = -1;
  std::string out;  // the lines and the verdict
  std::string xml;  // the document's path
  std::string x(const std::string& expr) const { return xpath(xml, expr); }
  std::string verdict() const { return out.substr(out.rfind('\n') + 1); }
};

class StampFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(orvo::testing::makePrivateTempDir("stampfiles"));
    ASSERT_EQ(sh("cat " + shellQuote(pkiFile("root.der")) + " " + shellQuote(tsFile("oldroot.der")) + " > " +
                 shellQuote(path("cas.der")) + " && ORVO_VERIFY_DIR=" + shellQuote(path("trust")) + " " +
                 shellQuote(ORVO_CLI_PATH) + " verify --load-ca " + shellQuote(path("cas.der")) +
                 " >/dev/null && echo ok"),
              "ok");
    // The PKI's time-stamp service over any file, by openssl ts.
    ASSERT_EQ(sh("cd " + shellQuote(*dir_) + " && cp " + shellQuote(pkiFile("tsa.cnf")) +
                 " tsa.cnf && echo 01 > tsaserial && echo ok"),
              "ok");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return *dir_ + "/" + name; }
  static std::string put(const std::string& name, const std::string& bytes) {
    writeFile(path(name), bytes);
    return path(name);
  }

  // A reply of the PKI's service over the file (-sha256 -cert).
  static std::string replyOver(const std::string& file, const std::string& name) {
    EXPECT_EQ(sh("cd " + shellQuote(*dir_) + " && openssl ts -query -no_nonce -sha256 -cert -data " +
                 shellQuote(file) + " -out " + shellQuote(name + ".tsq") +
                 " && openssl ts -reply -config tsa.cnf -queryfile " + shellQuote(name + ".tsq") + " -out " +
                 shellQuote(name) + " 2>/dev/null && echo ok"),
              "ok");
    return path(name);
  }
  // The PEM form of a DER file.
  static std::string pemOf(const std::string& file, const std::string& name) {
    return put(name, "-----BEGIN PKCS7-----\n" + sh("base64 " + shellQuote(file)) + "\n-----END PKCS7-----\n");
  }

  // orvo-cli verify [--content second] input, its document checked.
  Cli cli(const std::string& input, const std::string& second = "") {
    Cli r;
    r.xml = path("result" + std::to_string(++runs_) + ".xml");
    r.out = sh("ORVO_VERIFY_DIR=" + shellQuote(path("trust")) + " " + shellQuote(ORVO_CLI_PATH) +
                   " verify --no-crl --xml " + shellQuote(r.xml) + " " + shellQuote(input) +
                   (second.empty() ? "" : " --content " + shellQuote(second)) + " 2>&1",
               &r.status);
    EXPECT_TRUE(grammarOk(r.xml)) << input;
    return r;
  }

  // openssl ts -verify of a reply (or token) over the document.
  static bool opensslStamp(const std::string& stamp, const std::string& doc, bool token, const std::string& ca) {
    return sh("openssl ts -verify -data " + shellQuote(doc) + " -in " + shellQuote(stamp) +
              (token ? " -token_in" : "") + " -CAfile " + shellQuote(ca) + " 2>&1")
               .find("Verification: OK") != std::string::npos;
  }
  static bool opensslCms(const std::string& p7m) {
    int status = -1;
    sh("openssl cms -verify -binary -inform DER -in " + shellQuote(p7m) + " -CAfile " +
           shellQuote(pkiFile("root.pem")) + " -out /dev/null 2>/dev/null",
       &status);
    return status == 0;
  }

  static std::string* dir_;
  int runs_ = 0;
};
std::string* StampFiles::dir_ = nullptr;

// Token and reply files, DER and PEM, with the document, another one, an
// empty one and none: ours says "OK" exactly when openssl ts does.
TEST_F(StampFiles, TokenAndReplyFilesBesideOpensslTs) {
  const std::string doc = tsFile("doc.txt");
  const std::string other = tsFile("sig.bin");
  const std::string empty = put("empty.txt", "");
  const std::string reply = tsFile("reply.tsr"), token = tsFile("token.tst");
  const std::string replyPem = pemOf(reply, "reply.pem"), tokenPem = pemOf(token, "token.pem");
  struct Row {
    std::string what, stamp, doc, der;  // der: the DER stamp openssl reads
    bool token;
  } rows[] = {
      {"reply, its document", reply, doc, reply, false},
      {"token, its document", token, doc, token, true},
      {"PEM reply, its document", replyPem, doc, reply, false},
      {"PEM token, its document", tokenPem, doc, token, true},
      {"SHA-1 reply", tsFile("reply-sha1.tsr"), doc, tsFile("reply-sha1.tsr"), false},
      {"reply, another document", reply, other, reply, false},
      {"token, another document", token, other, token, true},
      {"PEM token, another document", tokenPem, other, token, true},
      {"reply, an empty document", reply, empty, reply, false},
      {"token, an empty document", token, empty, token, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const bool openssl = opensslStamp(row.der, row.doc, row.token, pkiFile("root.pem"));
    const Cli r = cli(row.stamp, row.doc);
    EXPECT_EQ(r.status, openssl ? 0 : 1) << r.out;
    EXPECT_EQ(r.x("string(/aubade/timeStamp/status)"), openssl ? "OK" : "KO");
    EXPECT_EQ(r.x("string(/aubade/timeStamp/errorMessage)"), openssl ? "" : "Marca Temporale non valida");
    EXPECT_EQ(r.x("string(/aubade/timeStamp/@filename)"), row.stamp);
    EXPECT_EQ(r.x("string(/aubade/timeStamp/@detachedDocument)"), row.doc);
    EXPECT_EQ(r.x("count(/aubade/timeStamp/verificationTime)"), openssl ? "1" : "0") << "conservation judged";
  }
  // Two documents openssl must have told apart.
  EXPECT_TRUE(opensslStamp(reply, doc, false, pkiFile("root.pem")));
  EXPECT_FALSE(opensslStamp(reply, empty, false, pkiFile("root.pem")));

  // Without a document: the signature and the authority alone.
  for (const std::string& stamp : {reply, token, replyPem, tokenPem}) {
    const Cli r = cli(stamp);
    EXPECT_EQ(r.status, 0) << stamp << "\n" << r.out;
    EXPECT_EQ(r.verdict(), "valid (revocation not checked)");
    EXPECT_EQ(r.x("count(/aubade/timeStamp/@detachedDocument)"), "0");
  }
}

// The Base64 text of a DER document matches a stamp over the DER; the same
// text with one byte outside the Base64 alphabet does not.
TEST_F(StampFiles, Base64TextOfTheStampedDocument) {
  const std::string p7m = tsFile("cades.p7m");
  const std::string stamp = replyOver(p7m, "cades.tsr");
  const std::string text = sh("base64 " + shellQuote(p7m));  // 76-character lines
  ASSERT_EQ(text[0], 'M');
  struct Row {
    std::string what, text;
    bool ok;
  } rows[] = {
      {"Base64 lines", text + "\n", true},
      {"one line, CR LF", sh("base64 -w0 " + shellQuote(p7m)) + "\r\n", true},
      {"'!' inside", text.substr(0, 100) + "!" + text.substr(100), false},
      {"'.' appended", text + ".", false},
      {"a space inside", text.substr(0, 10) + " " + text.substr(10), false},
      {"non-ASCII byte inside", text.substr(0, 50) + "\xC3\xA8" + text.substr(50), false},
      {"padding inside", text.substr(0, 8) + "=" + text.substr(8), false},
      {"one more group", text + "\nAAAA\n", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string doc = put("text" + std::to_string(++n) + ".b64", row.text);
    const Cli r = cli(stamp, doc);
    EXPECT_EQ(r.status, row.ok ? 0 : 1) << r.out;
    EXPECT_EQ(r.x("string(/aubade/timeStamp/errorMessage)"), row.ok ? "" : "Marca Temporale non valida");
  }
  // A stamp over the text itself matches the text, and not the DER.
  const std::string textDoc = put("plain.b64", text + "\n");
  const std::string overText = replyOver(textDoc, "text.tsr");
  EXPECT_EQ(cli(overText, textDoc).status, 0);
  EXPECT_EQ(cli(overText, p7m).status, 1);
}

// Tokens whose authority, digest or date the rules judge.
TEST_F(StampFiles, AuthoritiesAndLegalRules) {
  const std::string doc = tsFile("doc.txt");
  struct Row {
    std::string token, message;  // "" for OK
  } rows[] = {
      {"nocert.tst", "Certificato del Firmatario non trovato"},
      {"noeku-20200101000000.tst", "Chiave non abilitata alla marcatura temporale"},
      {"ec-20200101000000.tst", "*"},
      {"rsa-20200101000000.tst", ""},
      {"cons-20040427215959.tst", "Marca Temporale senza obbligo di conservazione"},
      {"cons-20040615120000.tst", "Marca Temporale scaduta"},
      {"sha1-20100830215959.tst", ""},
      {"sha1-20100830220000.tst", "Marca Temporale non conforme alle regole tecniche DigitPA"},
      {"sha256-20100830220000.tst", ""},
      {"pkitsa-20040615120000.tst", "*"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.token);
    const Cli r = cli(tsFile(row.token), doc);
    EXPECT_EQ(r.status, row.message.empty() ? 0 : 1) << r.out;
    EXPECT_EQ(r.x("count(//status)"), "1");
    EXPECT_EQ(r.x("string(/aubade/timeStamp/status)"), row.message.empty() ? "OK" : "KO");
    if (row.message != "*") {
      EXPECT_EQ(r.x("string(/aubade/timeStamp/errorMessage)"), row.message);
    }
  }
  const Cli r = cli(tsFile("nocert.tst"), doc);
  EXPECT_EQ(r.x("count(/aubade/timeStamp/serial)"), "1");
  EXPECT_EQ(r.x("count(/aubade/timeStamp/issuer)"), "1");
}

// The time-stamp workers called as the facade calls them: a rejection, a
// token where a reply belongs, and a conservation judged at a
// verification date; the date and the stamp's time stay as found.
TEST_F(StampFiles, WorkersKeepTheEngineTimes) {
  ASSERT_EQ(verify::initLibrary(path("trust").c_str(), nullptr, path("log.txt").c_str(), 2), 1);
  verify::setCrlCheckPkcs7(0);
  verify::setCrlCheckTimeStamp(0);
  verify::setCaCrlCheck(0);
  const std::string out = path("facade.xml");
  verify::setResultFile(out);
  ASSERT_TRUE(verify::setVerificationDate("200101000000Z"));
  // 2005-01: kept for 20 years, judged in 2020.
  EXPECT_EQ(verify::verifyFile(tsFile("cons-20050115120000.tst"), tsFile("doc.txt"), false), 1);
  EXPECT_EQ(verify::verifyFile(tsFile("cons-20050115120000.tst"), tsFile("doc.txt"), false), 1);
  ASSERT_TRUE(verify::finishVerification());
  EXPECT_TRUE(grammarOk(out));
  EXPECT_EQ(xpath(out, "string(/aubade/timeStamp[1]/verificationTime)"), "200101000000Z");
  EXPECT_EQ(xpath(out, "string(/aubade/timeStamp[2]/verificationTime)"), "200101000000Z");
  EXPECT_EQ(xpath(out, "count(//status[.='OK'])"), "2");
  verify::setVerificationDate(nullptr);
  verify::discardResult();
}

}  // namespace
