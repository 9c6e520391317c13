// Time-stamp files and time-stamped envelopes through `orvo-cli verify`:
// token and reply files (DER and PEM) with and without their document,
// dated tokens under the legal rules, p7m files with a time-stamp file and
// m7m files. Stamps are judged beside `openssl ts -verify`, signers beside
// `openssl cms -verify`, every document against testing/verify/result.rng
// with xmllint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CrlTestSupport.h"
#include "FacadeTestSupport.h"
#include "VerificationEngine.h"
#include "TimeStampFiles.h"
#include "TsdFile.h"
#include "VerificationFacade.h"
#include "VerifyHarness.h"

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
    ASSERT_EQ(sh("cat " + shellQuote(pkiFile("root.der")) + " " + shellQuote(tsFile("oldroot.der")) + " " +
                 shellQuote(corpusFile("pki/root.der")) + " > " +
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

  // The verifier's plain functions set up on the trust folder, CRL checks
  // off, writing to the file of that name: its path ("" on failure).
  static std::string openFacade(const std::string& name) {
    if (verify::initLibrary(path("trust").c_str(), nullptr, path("log.txt").c_str(), 2) != 1) return "";
    verify::setCrlCheckPkcs7(0);
    verify::setCrlCheckTimeStamp(0);
    verify::setCaCrlCheck(0);
    verify::setResultFile(path(name));
    return path(name);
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
  // A copy of a signed file whose first signer's signingTime is utcTime
  // (UTCTime text), signed again with key over the digest named ("sha256",
  // "sha1").
  static std::string signedAt(const std::string& src, const std::string& key, const std::string& utcTime,
                              const std::string& digest, const std::string& name) {
    const std::string script =
        "import sys, hashlib, subprocess\nsys.path.insert(0, sys.argv[1])\nimport der\n"
        "ci = der.parse(der.read(sys.argv[2]))\nsigner = der.signer_infos(ci).children[0]\n"
        "t = der.attribute_value(signer, der.SIGNING_TIME)\nt.tag, t.content = 0x17, sys.argv[4].encode()\n"
        "d = hashlib.new(sys.argv[5], der.signed_attrs(signer).encode(0x31)).digest()\n"
        "sig = subprocess.run(['openssl', 'pkeyutl', '-sign', '-inkey', sys.argv[3], '-pkeyopt',\n"
        "    'digest:' + sys.argv[5]], input=d, capture_output=True, check=True).stdout\n"
        "der.signature_of(signer).content = sig\nder.write(sys.argv[6], ci.encode())\nprint('ok')\n";
    EXPECT_EQ(sh(orvo::testing::python() + " -c " + shellQuote(script) + " " +
                 shellQuote(orvo::testing::sourceDir() + "/testing/cms") + " " + shellQuote(src) + " " +
                 shellQuote(key) + " " + utcTime + " " + digest + " " + shellQuote(path(name))),
              "ok");
    return path(name);
  }
  static bool opensslCms(const std::string& p7m, const std::string& ca = pkiFile("root.pem")) {
    int status = -1;
    sh("openssl cms -verify -binary -inform DER -in " + shellQuote(p7m) + " -CAfile " + shellQuote(ca) +
           " -out /dev/null 2>/dev/null",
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
      {"refused reply, its document", tsFile("reject.tsr"), doc, tsFile("reject.tsr"), false},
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

// Bytes this process has passed through read calls so far (rchar of
// /proc/self/io): a document read through reads counts once per reading.
uint64_t bytesReadSoFar() {
  const std::string io = orvo::testing::readFile("/proc/self/io");
  const size_t at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + 7, nullptr, 10);
}

// A large document beside its detached signature or its time-stamp reply
// is read once, through reads in blocks (not by touching a mapping of
// it), and verifies valid.
TEST_F(StampFiles, ADocumentBesideItsSignatureOrStampIsReadOnce) {
  std::string bytes(24u << 20, 0);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string doc = put("large.bin", bytes);
  bytes.clear();
  const std::string p7s = path("large.p7s");
  ASSERT_EQ(sh("openssl cms -sign -binary -md sha256 -cades -outform DER -in " + shellQuote(doc) + " -signer " +
               shellQuote(pkiFile("ds0.pem")) + " -inkey " + shellQuote(pkiFile("ds0.key")) + " -out " +
               shellQuote(p7s) + " && echo ok"),
            "ok");
  const std::string reply = replyOver(doc, "large.tsr");
  const uint64_t size = 24u << 20;
  for (const std::string& signature : {p7s, reply}) {
    SCOPED_TRACE(signature);
    const std::string out = openFacade("read-once.xml");
    ASSERT_FALSE(out.empty());
    sh("cat " + shellQuote(doc) + " > /dev/null");  // in the page cache, as a user's file mostly is
    const uint64_t before = bytesReadSoFar();
    EXPECT_EQ(verify::verifyFile(signature, doc, false), 1);
    const uint64_t read = bytesReadSoFar() - before;
    ASSERT_TRUE(verify::finishVerification());
    EXPECT_TRUE(grammarOk(out));
    EXPECT_GE(read, size);             // all of it, through reads
    EXPECT_LT(read, size + size / 2);  // once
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

// "Marca Temporale scaduta" once the 20 years a stamp of that UTC time
// (YYYYMMDDhhmmss) is kept have passed today, else "": the command line
// judges at the clock's time.
std::string keptTwentyYears(const std::string& genTime) {
  struct tm tm {};
  tm.tm_year = std::stoi(genTime.substr(0, 4)) + 20 - 1900;
  tm.tm_mon = std::stoi(genTime.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(genTime.substr(6, 2));
  tm.tm_hour = std::stoi(genTime.substr(8, 2));
  tm.tm_min = std::stoi(genTime.substr(10, 2));
  tm.tm_sec = std::stoi(genTime.substr(12, 2));
  return time(nullptr) > timegm(&tm) ? "Marca Temporale scaduta" : "";
}

// Tokens whose authority, digest or date the rules judge.
TEST_F(StampFiles, AuthoritiesAndLegalRules) {
  const std::string doc = tsFile("doc.txt");
  // A token without its authority's certificate could not be checked:
  // "could not verify" (exit 2), the text as before.
  struct Row {
    std::string token, message;  // "" for OK
    bool notMade = false;
  } rows[] = {
      {"nocert.tst", "Certificato del Firmatario non trovato", true},
      {"noeku-20200101000000.tst", "Chiave non abilitata alla marcatura temporale"},
      {"ec-20200101000000.tst", "*"},
      {"rsa-20200101000000.tst", ""},
      {"cons-20040427215959.tst", "Marca Temporale senza obbligo di conservazione"},
      {"cons-20040615120000.tst", "Marca Temporale scaduta"},
      {"sha1-20100830215959.tst", keptTwentyYears("20100830215959")},
      {"sha1-20100830220000.tst", "Marca Temporale non conforme alle regole tecniche DigitPA"},
      {"sha256-20100830220000.tst", keptTwentyYears("20100830220000")},
      {"pkitsa-20040615120000.tst", "*"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.token);
    const Cli r = cli(tsFile(row.token), doc);
    EXPECT_EQ(r.status, row.message.empty() ? 0 : row.notMade ? 2 : 1) << r.out;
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

// The facade with a verification date: a 2005 token judged at it, twice
// (the date stays as set, the stamp's time does not).
TEST_F(StampFiles, WorkersKeepTheEngineTimes) {
  const std::string out = openFacade("facade.xml");
  ASSERT_FALSE(out.empty());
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


// The workers themselves: replies that are refused, and a token where a
// reply belongs.
TEST_F(StampFiles, RefusedRepliesThroughTheWorker) {
  verifytest::VerifyHarness harness;
  struct Row {
    std::string what, reply, message;
  } rows[] = {
      {"rejection", readFile(tsFile("reject.tsr")), "Marca Temporale non valida"},
      {"a token", readFile(tsFile("token.tst")), "La busta PKCS#7 non contiene una Marca Temporale"},
      {"nothing", "", "La busta PKCS#7 non contiene una Marca Temporale"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string file = put("refused" + std::to_string(++n) + ".tsr", row.reply);
    const verifytest::HarnessRun r = harness.run([&](verify::VerificationEngine& engine) {
      return verify::verifyTimeStampReplyFile(engine, file, tsFile("doc.txt"));
    });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
    EXPECT_EQ(xpath(r.path, "string(/aubade/timeStamp/errorMessage)"), row.message);
    EXPECT_EQ(xpath(r.path, "string(/aubade/timeStamp/status)"), "KO");
    EXPECT_FALSE(harness.engine().signatureTimeStampTime());
  }
  // The granted one passes the same way, and so does one granted with
  // modifications (status 1 carries a token as status 0 does, RFC 3161
  // §2.4.2; openssl ts -verify passes both).
  std::string withMods = readFile(tsFile("reply.tsr"));
  // PKIStatusInfo { status 0 } -> grantedWithMods (1): 30 03 02 01 00.
  const size_t at = withMods.find(std::string("\x30\x03\x02\x01\x00", 5));
  ASSERT_NE(at, std::string::npos);
  withMods[at + 4] = 1;
  const std::string withModsFile = put("with-mods.tsr", withMods);
  for (const std::string& reply : {tsFile("reply.tsr"), withModsFile}) {
    SCOPED_TRACE(reply);
    EXPECT_TRUE(opensslStamp(reply, tsFile("doc.txt"), false, pkiFile("root.pem")));
    const verifytest::HarnessRun ok = harness.run([&](verify::VerificationEngine& engine) {
      return verify::verifyTimeStampReplyFile(engine, reply, tsFile("doc.txt"));
    });
    EXPECT_EQ(ok.result, 255) << ok.dump;
    EXPECT_EQ(xpath(ok.path, "string(/aubade/timeStamp/status)"), "OK");
    EXPECT_FALSE(harness.engine().signatureTimeStampTime()) << "the stamp's time stays with its file";
  }
}

// ---- time-stamped envelopes ---------------------------------------------------

// An m7m of the parts given: each a header block and a body.
struct Part {
  std::string headers, body;
};
std::string m7m(const std::vector<Part>& parts) {
  std::string out = "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"Orvo\"\r\n\r\n";
  for (const Part& p : parts) out += "--Orvo\r\n" + p.headers + "\r\n\r\n" + p.body + "\r\n";
  return out + "--Orvo--\r\n\r\n";
}
Part envelopePart(const std::string& bytes) {
  return {"Content-Type: application/pkcs7-mime\r\nContent-Transfer-Encoding: binary", bytes};
}
Part stampPart(const std::string& bytes) { return {"Content-Type: application/timestamp", bytes}; }

class StampedEnvelopes : public StampFiles {
 protected:
  // A token of the old TSA (or another of the corpus) over the file,
  // dated genTime, made as make-ts-corpus.sh makes its dated tokens.
  static std::string datedTokenOver(const std::string& file, const std::string& genTime, const std::string& tsa,
                                    const std::string& name) {
    const std::string hash = sh("openssl dgst -sha256 -r " + shellQuote(file) + " | cut -d' ' -f1");
    writeFile(path(name + ".cnf"), "asn1=SEQUENCE:tst\n[tst]\nversion=INTEGER:1\npolicy=OID:1.3.6.1.4.1.55555.1.1\n"
                                   "imprint=SEQUENCE:imprint\nserial=INTEGER:77\ngenTime=GENTIME:" + genTime +
                                   "\n[imprint]\nalg=SEQUENCE:alg\nhash=FORMAT:HEX,OCTETSTRING:" + hash +
                                   "\n[alg]\noid=OID:sha256\nnull=NULL\n");
    EXPECT_EQ(sh("openssl asn1parse -genconf " + shellQuote(path(name + ".cnf")) + " -noout -out " +
                 shellQuote(path(name + ".tstinfo")) + " >/dev/null && openssl cms -sign -binary -nodetach -cades" +
                 " -md sha256 -econtent_type id-smime-ct-TSTInfo -nosmimecap -signer " +
                 shellQuote(tsFile(tsa + ".pem")) + " -inkey " + shellQuote(tsFile(tsa + ".key")) + " -in " +
                 shellQuote(path(name + ".tstinfo")) + " -outform DER -out " + shellQuote(path(name)) +
                 " 2>/dev/null && echo ok"),
              "ok");
    return path(name);
  }
};

// p7m files with a time-stamp file: the stamp covers the file's bytes, a
// Base64 p7m's through its DER.
TEST_F(StampedEnvelopes, Pkcs7WithATimeStampFile) {
  const std::string p7m = tsFile("cades.p7m");
  const std::string b64 = put("cades-b64.p7m", sh("base64 " + shellQuote(p7m)) + "\n");
  const std::string overP7m = replyOver(p7m, "p7m.tsr");
  const std::string overDoc = replyOver(tsFile("doc.txt"), "doc.tsr");
  const std::string overText = replyOver(b64, "text.tsr");
  struct Row {
    std::string what, p7m, stamp, message;  // message "" for OK
  } rows[] = {
      {"DER p7m, its stamp", p7m, overP7m, ""},
      {"Base64 p7m, a stamp over its DER", b64, overP7m, ""},
      {"Base64 p7m, a stamp over its text", b64, overText, ""},
      {"a stamp over the signed document", p7m, overDoc, "Marca Temporale non valida"},
      {"a stamp over the Base64 text of the DER p7m", p7m, overText, "Marca Temporale non valida"},
  };
  ASSERT_TRUE(opensslCms(p7m));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Cli r = cli(row.p7m, row.stamp);
    EXPECT_EQ(r.status, row.message.empty() ? 0 : 1) << r.out;
    EXPECT_EQ(r.x("name(/aubade/*[1])"), "signedData");
    EXPECT_EQ(r.x("name(/aubade/*[2])"), "timeStamp");
    EXPECT_EQ(r.x("string(/aubade/signedData/@filename)"), row.p7m);
    EXPECT_EQ(r.x("string(/aubade/signedData/signer/status)"), "OK");
    EXPECT_EQ(r.x("string(/aubade/timeStamp/status)"), row.message.empty() ? "OK" : "KO");
    EXPECT_EQ(r.x("string(/aubade/timeStamp/errorMessage)"), row.message);
    EXPECT_EQ(r.x("count(/aubade/timeStamp/verificationTime)"), "0") << "no conservation check";
  }
  EXPECT_TRUE(opensslStamp(overP7m, p7m, false, pkiFile("root.pem")));
  EXPECT_FALSE(opensslStamp(overDoc, p7m, false, pkiFile("root.pem")));
}

// m7m files: the stamp "OK" exactly when openssl ts passes over the first
// part with the second, the signers exactly when openssl cms does.
TEST_F(StampedEnvelopes, M7mFilesBesideOpenssl) {
  const std::string p7m = readFile(tsFile("cades.p7m"));
  const std::string reply = readFile(replyOver(tsFile("cades.p7m"), "m7m.tsr"));
  const std::string b64Reply = sh("base64 " + shellQuote(path("m7m.tsr")));
  ASSERT_EQ(sh("openssl ts -reply -in " + shellQuote(path("m7m.tsr")) + " -token_out -out " +
               shellQuote(path("m7m.tst")) + " 2>/dev/null && echo ok"),
            "ok");
  const std::string token = readFile(path("m7m.tst"));
  const std::string overDoc = readFile(replyOver(tsFile("doc.txt"), "m7m-doc.tsr"));
  const std::string b64P7m = sh("base64 " + shellQuote(tsFile("cades.p7m")));
  struct Row {
    std::string what;
    std::vector<Part> parts;
    std::string part1, part2;  // what openssl judges (DER)
    bool tokenPart;
  } rows[] = {
      {"reply in Base64", {envelopePart(p7m), stampPart(b64Reply)}, p7m, reply, false},
      {"reply in binary", {envelopePart(p7m), stampPart(reply)}, p7m, reply, false},
      {"a bare token", {envelopePart(p7m), stampPart(token)}, p7m, token, true},
      {"a stamp over the signed document", {envelopePart(p7m), stampPart(overDoc)}, p7m, overDoc, false},
      {"parts swapped", {stampPart(reply), envelopePart(p7m)}, reply, p7m, false},
      {"an empty first part", {envelopePart(""), stampPart(reply)}, "", reply, false},
      {"one part", {envelopePart(p7m)}, p7m, "", false},
      {"three parts", {envelopePart(p7m), stampPart(reply), stampPart(overDoc)}, p7m, reply, false},
      {"the Base64 reply with a '!'", {envelopePart(p7m), stampPart(b64Reply.substr(0, 40) + "!" +
                                                                     b64Reply.substr(40))},
       p7m, "", false},
      {"p7m in Base64",
       {{"Content-Type: application/pkcs7-mime\r\nContent-Transfer-Encoding: base64", b64P7m}, stampPart(reply)},
       p7m, reply, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string file = put("v" + std::to_string(++n) + ".m7m", m7m(row.parts));
    const std::string part1 = put("v" + std::to_string(n) + ".part1", row.part1);
    const std::string part2 = put("v" + std::to_string(n) + ".part2", row.part2);
    const bool stampOk = opensslStamp(part2, part1, row.tokenPart, pkiFile("root.pem"));
    const bool signersOk = opensslCms(part1);
    const Cli r = cli(file);
    EXPECT_EQ(r.status, stampOk && signersOk ? 0 : 1) << r.out;
    EXPECT_EQ(r.x("string(/aubade/signedData/@filetype)"), "M7M file");
    EXPECT_EQ(r.x("name(/aubade/*[2])"), "timeStamp");
    EXPECT_EQ(r.x("string(/aubade/timeStamp/status)"), stampOk ? "OK" : "KO") << r.out;
    EXPECT_EQ(r.x("count(/aubade/signedData/signer)"), signersOk ? "1" : "0") << r.out;
    EXPECT_EQ(r.x("count(/aubade/signedData//status[.='KO'])"), signersOk ? "0" : "1") << r.out;
  }
  EXPECT_TRUE(opensslStamp(path("m7m.tsr"), tsFile("cades.p7m"), false, pkiFile("root.pem")));
}

// orvo-cli timestamp --m7m, and extraction into a folder: the p7m as the
// first part holds it, the reply in PEM; never over the input.
TEST_F(StampedEnvelopes, OrvoCliM7mAndItsParts) {
  std::string m7mFile = path("stamped.m7m");
  {
    orvo::testing::trustTestRoot();
    orvo::testing::TsaServer tsa;
    setenv("ORVO_TSA_USER", orvo::testing::TsaServer::user().c_str(), 1);
    setenv("ORVO_TSA_PASSWORD", orvo::testing::TsaServer::password().c_str(), 1);
    writeFile(path("stamped.p7m"), readFile(tsFile("cades.p7m")));
    ASSERT_EQ(sh(shellQuote(ORVO_CLI_PATH) + " timestamp " + shellQuote(tsa.url()) + " --m7m --out " +
                 shellQuote(m7mFile) + " " + shellQuote(path("stamped.p7m")) + " >/dev/null && echo ok"),
              "ok");
  }
  const Cli r = cli(m7mFile);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.x("string(/aubade/timeStamp/status)"), "OK");

  // Parts no more readable than the input.
  ASSERT_EQ(::chmod(m7mFile.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(path("parts").c_str(), 0700), 0);
  const Cli x = cli(m7mFile, path("parts"));
  for (const char* part : {"parts/stamped.p7m", "parts/stamped.tsr", "parts/stamped"})
    EXPECT_EQ(sh("stat -c %a " + shellQuote(path(part))), "600") << part;
  EXPECT_EQ(x.status, 0) << x.out;
  EXPECT_EQ(x.x("string(/aubade/signedData/@pkcs7)"), path("parts/stamped.p7m"));
  EXPECT_EQ(x.x("string(/aubade/signedData/@tsr)"), path("parts/stamped.tsr"));
  EXPECT_EQ(sh("cmp " + shellQuote(path("parts/stamped.p7m")) + " " + shellQuote(tsFile("cades.p7m")) +
               " && echo same"),
            "same");
  EXPECT_EQ(sh("head -n 1 " + shellQuote(path("parts/stamped.tsr"))).substr(0, 11), "-----BEGIN ");
  EXPECT_EQ(sh("grep -v -- ----- " + shellQuote(path("parts/stamped.tsr")) + " | base64 -d > " +
               shellQuote(path("parts/decoded.tsr")) + " && openssl ts -verify -data " +
               shellQuote(path("parts/stamped.p7m")) + " -in " + shellQuote(path("parts/decoded.tsr")) +
               " -CAfile " + shellQuote(pkiFile("root.pem")) + " 2>&1 | grep -c 'Verification: OK'"),
            "1");

  // An m7m named doc.p7m extracted into its own folder: the input stays.
  ASSERT_EQ(::mkdir(path("own").c_str(), 0700), 0);
  const std::string named = put("own/doc.p7m", readFile(m7mFile));
  const Cli own = cli(named, path("own"));
  EXPECT_EQ(readFile(named), readFile(m7mFile));
  EXPECT_EQ(own.x("count(/aubade/signedData/@pkcs7)"), "0");
  EXPECT_EQ(own.x("string(/aubade/timeStamp/status)"), "OK");
}

// The stamp's time judges the signers of its file only: a token of 2020
// over the p7m (its signer claiming to have signed in 2019) finds its
// signer's certificate not yet valid, and the next file is judged at now.
// A stamp that fails never moves the time.
TEST_F(StampedEnvelopes, NoTimeReachesTheNextFile) {
  const std::string p7m = signedAt(tsFile("cades.p7m"), pkiFile("ds0.key"), "191201000000Z", "sha256", "2019.p7m");
  ASSERT_TRUE(opensslCms(p7m));
  const std::string of2020 = readFile(datedTokenOver(p7m, "20200101000000Z", "oldtsa", "2020.tst"));
  const std::string noEku = readFile(datedTokenOver(p7m, "20200101000000Z", "noeku", "noeku.tst"));
  const std::string stamped = put("2020.m7m", m7m({envelopePart(readFile(p7m)), stampPart(of2020)}));
  const std::string failed = put("noeku.m7m", m7m({envelopePart(readFile(p7m)), stampPart(noEku)}));

  const std::string out = openFacade("times.xml");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(verify::verifyFile(stamped, "", false), 1);
  EXPECT_EQ(verify::verifyFile(p7m, "", false), 1);
  EXPECT_EQ(verify::verifyFile(failed, "", false), 0);
  EXPECT_EQ(verify::verifyFile(p7m, "", false), 1);
  ASSERT_TRUE(verify::finishVerification());
  EXPECT_TRUE(grammarOk(out));
  // The 2020 stamp verified; its signer did not exist then.
  EXPECT_EQ(xpath(out, "string(/aubade/timeStamp[1]/status)"), "OK");
  EXPECT_EQ(xpath(out, "string(/aubade/signedData[1]/signer/status)"), "KO");
  // The next file: now.
  EXPECT_EQ(xpath(out, "string(/aubade/signedData[2]/signer/status)"), "OK");
  EXPECT_EQ(xpath(out, "starts-with(/aubade/signedData[2]/signer/verificationTime, '20')"), "false");
  // A stamp that failed: its signers judged at now, and so the next file.
  EXPECT_EQ(xpath(out, "string(/aubade/timeStamp[2]/errorMessage)"),
            "Chiave non abilitata alla marcatura temporale");
  EXPECT_EQ(xpath(out, "string(/aubade/signedData[3]/signer/status)"), "OK");
  EXPECT_EQ(xpath(out, "string(/aubade/signedData[4]/signer/status)"), "OK");
  verify::discardResult();
}


// ---- TSD files ----------------------------------------------------------------

class TsdFiles : public StampedEnvelopes {
 protected:
  static std::string tsdTool() { return orvo::testing::sourceDir() + "/testing/cms/tsd.py"; }
  // A TSD of content (no metadata) with one token, made by tsd.py.
  static std::string tsdOf(const std::string& content, const std::string& token, const std::string& name) {
    EXPECT_EQ(sh(orvo::testing::python() + " " + shellQuote(tsdTool()) + " item " + shellQuote(path(name + ".item")) + " " +
                 shellQuote(token) + " && " + orvo::testing::python() + " " + shellQuote(tsdTool()) + " tsd " + shellQuote(path(name)) +
                 " definite --content " + shellQuote(content) + " tst " + shellQuote(path(name + ".item")) +
                 " && echo ok"),
              "ok");
    return path(name);
  }
  // A token of the corpus PKI's service over the file.
  static std::string tokenOver(const std::string& file, const std::string& name) {
    EXPECT_EQ(sh("cd " + shellQuote(*dir_) + " && cp " + shellQuote(corpusFile("pki/tsa.cnf")) +
                 " corpus-tsa.cnf && openssl ts -query -no_nonce -sha256 -cert -data " + shellQuote(file) +
                 " -out " + shellQuote(name + ".tsq") + " && openssl ts -reply -config corpus-tsa.cnf -queryfile " +
                 shellQuote(name + ".tsq") + " -token_out -out " + shellQuote(name) + " 2>/dev/null && echo ok"),
              "ok");
    return path(name);
  }
};

// Each token "OK" exactly when openssl ts passes over what it covers: the
// first over M followed by C (hash-protected metadata) or C, the second
// over the DER of the first item.
TEST_F(TsdFiles, TokensBesideOpensslTs) {
  const std::string root = corpusFile("pki/root.pem");
  const std::string mc = put("m-c.bin", readFile(corpusFile("tsd-metadata.der")) + readFile(corpusFile("doc.txt")));
  const std::string item1 = corpusFile("tsd-item1.der");
  struct Row {
    std::string tsd, firstCovers;
    bool second;
  } rows[] = {
      {"tsd.tsd", mc, true},
      {"tsd-indefinite.tsd", mc, true},
      {"tsd-datauri.tsd", mc, true},
      {"tsd-nometa.tsd", corpusFile("doc.txt"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tsd);
    const std::string token1 = row.second ? corpusFile("tsd-token1.der") : corpusFile("tsd-token0.der");
    const bool first = opensslStamp(token1, row.firstCovers, true, root);
    const bool second = !row.second || opensslStamp(corpusFile("tsd-token2.der"), item1, true, root);
    EXPECT_TRUE(first && second) << "openssl ts";
    const Cli r = cli(corpusFile(row.tsd));
    EXPECT_EQ(r.status, first && second ? 0 : 1) << r.out;
    EXPECT_EQ(r.x("count(/aubade/timeStamp)"), row.second ? "2" : "1");
    EXPECT_EQ(r.x("string(/aubade/timeStamp[1]/status)"), first ? "OK" : "KO");
    EXPECT_EQ(r.x("string(/aubade/timeStamp[1]/@filetype)"), "TSD file");
    EXPECT_EQ(r.x("string(/aubade/timeStamp[1]/@filename)"), corpusFile(row.tsd));
    if (row.second) {
      EXPECT_EQ(r.x("string(/aubade/timeStamp[2]/status)"), second ? "OK" : "KO");
    }
  }
  // Against the wrong bytes openssl fails too.
  EXPECT_FALSE(opensslStamp(corpusFile("tsd-token1.der"), corpusFile("doc.txt"), true, root));
}

// A detached TSD judged by its document; files without a document or
// without a token. A TSD carrying content and given a document too holds
// only when both are the same bytes: a stamp over the document (openssl ts
// passes it) does not vouch for other content carried beside it.
TEST_F(TsdFiles, DocumentsAndEvidence) {
  const std::string detached = corpusFile("tsd-detached.tsd");
  const std::string noToken = path("notoken.tsd");
  ASSERT_EQ(sh(orvo::testing::python() + " " + shellQuote(tsdTool()) + " tsd " + shellQuote(noToken) + " definite --content " +
               shellQuote(corpusFile("cades-sha256.p7m")) + " tst && echo ok"),
            "ok");
  const std::string doc = corpusFile("doc.txt");
  const std::string overDoc = tokenOver(doc, "doc.tst");
  const std::string fake = put("falso.txt", "CONTENUTO FALSO\n");
  const std::string fakeContent = tsdOf(fake, overDoc, "falso.tsd");
  const std::string sameContent = tsdOf(doc, overDoc, "same.tsd");
  const std::string root = corpusFile("pki/root.pem");
  EXPECT_TRUE(opensslStamp(overDoc, doc, true, root));
  EXPECT_FALSE(opensslStamp(overDoc, fake, true, root));
  // No document to judge the stamp over: "could not verify" (exit 2);
  // one given that is not the content carried: not valid.
  struct Row {
    std::string what, tsd, doc, message;  // message "" for OK
    bool notMade = false;
  } rows[] = {
      {"detached, its document", detached, corpusFile("doc.txt"), ""},
      {"detached, another document", detached, corpusFile("tsd.tsd"), "Marca Temporale non valida"},
      {"detached, an empty document", detached, put("empty.doc", ""), "Marca Temporale non valida"},
      {"detached, no document", detached, "", "Documento originale non trovato", true},
      {"other evidence", corpusFile("tsd-other.tsd"), "", "Il file non contiene un TimeStamp Token"},
      {"evidence record", corpusFile("tsd-ers.tsd"), "", "Il file non contiene un TimeStamp Token"},
      {"no token in the evidence", noToken, "", "Il file non contiene un TimeStamp Token"},
      {"content, and the stamped document given", fakeContent, doc, "Documento originale non trovato"},
      {"content, and the same bytes given", sameContent, doc, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Cli r = cli(row.tsd, row.doc);
    EXPECT_EQ(r.status, row.message.empty() ? 0 : row.notMade ? 2 : 1) << r.out;
    EXPECT_EQ(r.x("string(/aubade/timeStamp[1]/errorMessage)"), row.message);
    EXPECT_EQ(r.x("string(/aubade/timeStamp[1]/@filetype)"), "TSD file");
    EXPECT_EQ(r.x("count(//status[.='KO'])"), row.message.empty() ? "0" : "1");
  }
}

// A TSD whose content is a p7m holds its signers; one whose content is a
// data ContentInfo gives its octets. Extraction writes the first token in
// PEM, the envelope and the content.
TEST_F(TsdFiles, ContentEnvelopesAndExtraction) {
  const std::string p7m = corpusFile("cades-sha256.p7m");
  const std::string data = corpusFile("data.p7m");
  const std::string ofP7m = tsdOf(p7m, tokenOver(p7m, "p7m.tst"), "p7m.tsd");
  const std::string ofData = tsdOf(data, tokenOver(data, "data.tst"), "data.tsd");

  const Cli r = cli(ofP7m);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.x("string(/aubade/timeStamp/signedData/@filetype)"), "TSD file");
  EXPECT_EQ(r.x("string(/aubade/timeStamp/signedData/@filename)"), ofP7m);
  EXPECT_EQ(r.x("count(/aubade/timeStamp/@filename)"), "0");
  EXPECT_EQ(r.x("string(/aubade/timeStamp/signedData/signer/status)"), opensslCms(p7m, corpusFile("pki/root.pem")) ? "OK" : "KO");

  ASSERT_EQ(::mkdir(path("tsd-out").c_str(), 0700), 0);
  const Cli x = cli(ofP7m, path("tsd-out"));
  EXPECT_EQ(x.status, 0) << x.out;
  EXPECT_EQ(x.x("string(/aubade/timeStamp/signedData/@tsr)"), path("tsd-out/p7m.tst"));
  EXPECT_EQ(x.x("string(/aubade/timeStamp/signedData/@pkcs7)"), path("tsd-out/p7m.p7m"));
  EXPECT_EQ(readFile(path("tsd-out/p7m.p7m")), readFile(p7m));
  EXPECT_EQ(sh("grep -v -- ----- " + shellQuote(path("tsd-out/p7m.tst")) + " | base64 -d | cmp - " +
               shellQuote(path("p7m.tst")) + " && echo same"),
            "same");
  EXPECT_EQ(readFile(path("tsd-out/p7m")), readFile(corpusFile("doc.txt")));

  const Cli d = cli(ofData, path("tsd-out"));
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(d.x("count(//signedData)"), "0");
  EXPECT_EQ(d.x("string(/aubade/timeStamp/@content)"), path("tsd-out/data"));
  EXPECT_EQ(sh("openssl cms -data_out -inform DER -in " + shellQuote(data) + " | cmp - " +
               shellQuote(path("tsd-out/data")) + " && echo same"),
            "same");
}

// An envelope in RSA-PSS padding carried by a TSD or an m7m is read, and
// its signer refused by the algorithm, as the p7m alone is.
TEST_F(TsdFiles, PssEnvelopesInsideAreNamedAsAlone) {
  const std::string pss = path("pss.p7m");
  // (-keyopt applies to the signer before it.)
  ASSERT_EQ(sh("openssl cms -sign -binary -nodetach -cades -md sha256 -in " + shellQuote(corpusFile("doc.txt")) +
               " -signer " + shellQuote(pkiFile("ds0.pem")) + " -inkey " + shellQuote(pkiFile("ds0.key")) +
               " -keyopt rsa_padding_mode:pss -outform DER -out " + shellQuote(pss) + " 2>&1 && echo ok"),
            "ok");
  const std::string tsd = tsdOf(pss, tokenOver(pss, "pss.tst"), "pss.tsd");
  const std::string token = readFile(tokenOver(pss, "pss-m7m.tst"));
  const std::string m7mFile = put("pss.m7m", m7m({envelopePart(readFile(pss)), stampPart(token)}));
  const std::string words = "Algoritmo di firma non supportato: RSA-PSS";
  for (const std::string& file : {pss, tsd, m7mFile}) {
    SCOPED_TRACE(file);
    const Cli r = cli(file);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.x("string(//signer[1]/errorMessage)"), words);
    EXPECT_EQ(r.x("count(//signer)"), "1");
    EXPECT_NE(r.out.find("signer \"ROSSI MARIO\": KO - " + words), std::string::npos) << r.out;
  }
}

// The middle byte of the longest stream that lies wholly inside the first
// range of the first /ByteRange, or npos.
size_t streamByteInFirstSignedRange(const std::string& pdf) {
  const size_t key = pdf.find("/ByteRange");
  if (key == std::string::npos) return std::string::npos;
  unsigned long long start = 0, length = 0;
  if (std::sscanf(pdf.c_str() + key, "/ByteRange [ %llu %llu", &start, &length) != 2 &&
      std::sscanf(pdf.c_str() + key, "/ByteRange[%llu %llu", &start, &length) != 2)
    return std::string::npos;
  if (start != 0 || length > pdf.size()) return std::string::npos;
  size_t best = std::string::npos, bestLength = 0;
  for (size_t s = pdf.find("stream"); s != std::string::npos && s < length; s = pdf.find("stream", s + 6)) {
    if (s >= 3 && pdf.compare(s - 3, 3, "end") == 0) continue;
    size_t data = s + 6;
    if (data < pdf.size() && pdf[data] == '\r') ++data;
    if (data < pdf.size() && pdf[data] == '\n') ++data;
    const size_t end = pdf.find("endstream", data);
    if (end == std::string::npos || end > length) break;
    if (end - data > bestLength) {
      bestLength = end - data;
      best = data + bestLength / 2;
    }
  }
  return bestLength > 16 ? best : std::string::npos;
}

// A TSD whose content is a PDF signed by pdfsig: the PDF's signatures are
// its signers, judged as pdfsig judges them, beside the token's items. A
// tampered PDF under a good token, or a good PDF under a token of other
// bytes, is not valid; a PDF without signatures is plain content.
TEST_F(TsdFiles, PdfContentHasItsSignersBesideTheToken) {
  const char* made = std::getenv("ORVO_PDF_CORPUS");
  ASSERT_TRUE(made && *made);
  const std::string pdfs = made;
  ASSERT_EQ(sh("cat " + shellQuote(pkiFile("root.der")) + " " + shellQuote(corpusFile("pki/root.der")) + " " +
               shellQuote(pdfs + "/pki/root.der") + " > " + shellQuote(path("pdf-cas.der")) +
               " && ORVO_VERIFY_DIR=" + shellQuote(path("trust")) + " " + shellQuote(ORVO_CLI_PATH) +
               " verify --load-ca " + shellQuote(path("pdf-cas.der")) + " >/dev/null && echo ok"),
            "ok");
  const std::string pdf = pdfs + "/pdfsig-1.pdf";
  std::string bytes = readFile(pdf);
  // A byte of stream data inside the first signed range, found in the file
  // itself: pdfsig's output differs in size and layout between releases.
  const size_t at = streamByteInFirstSignedRange(bytes);
  ASSERT_NE(at, std::string::npos) << "no stream data inside the first /ByteRange of " << pdf;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  const std::string tampered = put("tampered.pdf", bytes);
  const std::string plain = pdfs + "/pdfs/classic.pdf";
  const auto pdfsig = [&](const std::string& file) {
    return sh("pdfsig -nssdir " + shellQuote("sql:" + pdfs + "/nss") + " " + shellQuote(file) + " 2>&1");
  };
  ASSERT_NE(pdfsig(pdf).find("Signature is Valid."), std::string::npos);
  ASSERT_NE(pdfsig(tampered).find("Digest Mismatch."), std::string::npos);
  // As tsd.py writes it (no metadata, one token), without reading the
  // PDF through Python each time.
  const auto tsd = [&](const std::string& content, const std::string& token, const std::string& name) {
    const std::string oid = hexBytes("060B2A864886F70D010910011F");
    return put(name, der(0x30, oid + der(0xA0, der(0x30, der(0x02, "\x01") + der(0x04, readFile(content)) +
                                                              der(0xA0, der(0x30, readFile(token)))))));
  };
  struct Row {
    std::string what, tsd;
    bool tokenOk, signed_, signerOk;
  } rows[] = {
      {"signed PDF", tsd(pdf, tokenOver(pdf, "pdf.tst"), "pdf.tsd"), true, true, true},
      {"tampered PDF", tsd(tampered, tokenOver(tampered, "tampered.tst"), "tampered.tsd"), true, true, false},
      {"signed PDF, token over other bytes", tsd(pdf, tokenOver(corpusFile("doc.txt"), "other.tst"), "other.tsd"),
       false, true, true},
      {"PDF without signatures", tsd(plain, tokenOver(plain, "plain.tst"), "plain.tsd"), true, false, false},
  };
  // The same bytes as tsd.py's.
  EXPECT_EQ(readFile(tsd(corpusFile("doc.txt"), path("other.tst"), "small.tsd")),
            readFile(tsdOf(corpusFile("doc.txt"), path("other.tst"), "small-py.tsd")));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Cli r = cli(row.tsd);
    const bool valid = row.tokenOk && (!row.signed_ || row.signerOk);
    EXPECT_EQ(r.status, valid ? 0 : 1) << r.out;
    EXPECT_EQ(r.x("string(/aubade/timeStamp/status)"), row.tokenOk ? "OK" : "KO") << r.out;
    EXPECT_EQ(r.x("count(/aubade/timeStamp/signedData)"), row.signed_ ? "1" : "0");
    if (row.signed_) {
      EXPECT_EQ(r.x("string(/aubade/timeStamp/signedData/@filetype)"), "TSD file");
      EXPECT_EQ(r.x("string(/aubade/timeStamp/signedData/@filename)"), row.tsd);
      EXPECT_EQ(r.x("count(/aubade/timeStamp/signedData/signer)"), "1");
      EXPECT_EQ(r.x("string(/aubade/timeStamp/signedData/signer/status)"), row.signerOk ? "OK" : "KO") << r.out;
    } else {
      EXPECT_EQ(r.x("string(/aubade/timeStamp/@filetype)"), "TSD file");
    }
  }

  // Extraction writes the PDF as it is; its attribute is on the envelope.
  ASSERT_EQ(::mkdir(path("pdf-out").c_str(), 0700), 0);
  const Cli x = cli(rows[0].tsd, path("pdf-out"));
  EXPECT_EQ(x.status, 0) << x.out;
  EXPECT_EQ(x.x("string(/aubade/timeStamp/signedData/@content)"), path("pdf-out/pdf"));
  EXPECT_EQ(readFile(path("pdf-out/pdf")), readFile(pdf));

  // The PDF's passing signatures do not clear the token's failure.
  const std::string out = openFacade("pdf-tsd.xml");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(verify::verifyFile(rows[2].tsd, "", false), 0);
  EXPECT_NE(verify::getLastError(), verify::kNoError);
  ASSERT_TRUE(verify::finishVerification());
  std::vector<std::string> lines;
  EXPECT_NE(verify::resultSummary(&lines), verify::kVerdictValid);
  verify::discardResult();
}

// A chain of tokens longer than kMaxTsdTokens is refused whole, the bound
// named; one at the limit is judged token by token.
TEST_F(TsdFiles, TokenChainLimit) {
  const auto chain = [&](int count, const std::string& name) {
    std::string items;
    for (int i = 0; i < count; ++i) items += " " + shellQuote(corpusFile(i ? "tsd-item2.der" : "tsd-item1.der"));
    EXPECT_EQ(sh(orvo::testing::python() + " " + shellQuote(tsdTool()) + " tsd " + shellQuote(path(name)) + " definite --meta " +
                 shellQuote(corpusFile("tsd-metadata.der")) + " --content " + shellQuote(corpusFile("doc.txt")) +
                 " tst" + items + " && echo ok"),
              "ok");
    return path(name);
  };
  const Cli over = cli(chain(verify::kMaxTsdTokens + 1, "over.tsd"));
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.x("string(/aubade/timeStamp/errorMessage)"),
            "Troppe firme per la verifica: piu' di " + std::to_string(verify::kMaxTsdTokens) + " marche temporali");
  const Cli at = cli(chain(verify::kMaxTsdTokens, "at.tsd"));
  EXPECT_EQ(at.status, 1);
  EXPECT_EQ(at.x("count(/aubade/timeStamp)"), std::to_string(verify::kMaxTsdTokens));
  // Item 2 covers item 1, and no later item covers item 2.
  EXPECT_EQ(at.x("string(/aubade/timeStamp[1]/status)"), "OK");
  EXPECT_EQ(at.x("string(/aubade/timeStamp[2]/status)"), "OK");
  EXPECT_EQ(at.x("string(/aubade/timeStamp[3]/errorMessage)"), "Marca Temporale non valida");
}

// The first token's time judges the content and that file only: after a
// TSD stamped in 2010 (over a signer claiming to have signed in May 2010)
// an SHA-1 signature without a time-stamp is refused.
TEST_F(TsdFiles, NoTimeReachesTheNextFile) {
  const std::string old = corpusFile("old-sha1.p7m");
  const std::string signed2010 = signedAt(old, corpusFile("pki/old.key"), "100501120000Z", "sha1", "2010.p7m");
  const std::string of2010 =
      tsdOf(signed2010, datedTokenOver(signed2010, "20100601120000Z", "oldtsa", "2010.tst"), "2010.tsd");
  const std::string out = openFacade("tsd-times.xml");
  ASSERT_FALSE(out.empty());
  verify::verifyFile(of2010, "", false);
  verify::verifyFile(old, "", false);
  ASSERT_TRUE(verify::finishVerification());
  EXPECT_TRUE(grammarOk(out));
  EXPECT_EQ(xpath(out, "string(/aubade/timeStamp/status)"), "OK");
  EXPECT_EQ(xpath(out, "string(/aubade/signedData/signer/errorMessage)"),
            "Firma non valida in quanto basata sull'algoritmo SHA1");
  verify::discardResult();
}

// ---- time-stamp authorities and signers under CRLs ------------------------------

// orvo-cli verify with the CRL checks on, against CRLs of the path PKI's
// root served by httpfix: authorities and signers revoked before and after
// a token's genTime (an hour from now, as the leaves start now).
class StampsWithCrls : public StampedEnvelopes {
 protected:
  void SetUp() override {
    ASSERT_EQ(sh("ORVO_VERIFY_DIR=" + shellQuote(trust_) + " " + shellQuote(ORVO_CLI_PATH) + " verify --load-ca " +
                 shellQuote(verifytest::pki("root.der")) + " >/dev/null && echo ok"),
              "ok");
  }
  Cli cliWithCrls(const std::string& input, const std::string& second = "") {
    Cli r;
    r.xml = world_.dir() + "/result" + std::to_string(++runs_) + ".xml";
    r.out = sh("ORVO_VERIFY_DIR=" + shellQuote(trust_) + " " + shellQuote(ORVO_CLI_PATH) + " verify --xml " +
                   shellQuote(r.xml) + " " + shellQuote(input) +
                   (second.empty() ? "" : " --content " + shellQuote(second)) + " 2>&1",
               &r.status);
    EXPECT_TRUE(grammarOk(r.xml)) << input;
    return r;
  }
  void revoke(const std::string& leaf, const std::string& serial, time_t when, const std::string& how) {
    world_.revoke("root", leaf, how);
    world_.revokedAt("root", serial, when);
  }

  // A signer of root ("signer-" + serial) under root's CRL (or the one of
  // that name), valid from two days ago.
  std::string signerLeaf(const std::string& serialHex, const std::string& crlName = "root.crl") {
    const time_t now = std::time(nullptr);
    return world_.leafBetween(
        "signer-" + serialHex, "root", serialHex,
        "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" + world_.url(crlName) + "\n",
        now - 2 * verifytest::kDay, now + 3650 * verifytest::kDay);
  }
  // The leaf's p7m (leaf + ".p7m") of doc.txt, its signingTime that
  // instant (or that text under that tag, hex), signed again; the SHA-256
  // of its signature value (what a signature time-stamp covers).
  std::string leafSignedAt(const std::string& leaf, time_t signingTime, const std::string& text = "",
                           const std::string& tag = "17") {
    const std::string p7m = leaf + ".p7m";
    EXPECT_EQ(sh("openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER -in " +
                 shellQuote(world_.dir() + "/doc.txt") + " -signer " + shellQuote(leaf + ".pem") + " -inkey " +
                 shellQuote(verifytest::pki("leaf-inter.key")) + " -out " + shellQuote(p7m) + " && echo ok"),
              "ok");
    return signedAgainAt(p7m, signingTime, text, tag);
  }
  // The signed file's signingTime set to that instant (or that text under
  // that tag, hex), signed again with the leaves' key; the SHA-256 of its
  // signature value.
  static std::string signedAgainAt(const std::string& p7m, time_t signingTime, const std::string& text,
                                   const std::string& tag) {
    const std::string signatureHash = sh(
        orvo::testing::python() + " -c " +
        shellQuote("import sys, hashlib\nsys.path.insert(0, sys.argv[1])\nimport der\n"
                   "ci = der.parse(der.read(sys.argv[2]))\n"
                   "signer = der.signer_infos(ci).children[0]\n"
                   "t = der.attribute_value(signer, der.SIGNING_TIME)\n"
                   "t.tag, t.content = int(sys.argv[5], 16), sys.argv[4].encode()\n"
                   "der.resign(signer, sys.argv[3])\n"
                   "der.write(sys.argv[2], ci.encode())\n"
                   "print(hashlib.sha256(der.signature_of(signer).content).hexdigest())\n") +
        " " + shellQuote(cmsTools()) + " " + shellQuote(p7m) + " " + shellQuote(verifytest::pki("leaf-inter.key")) +
        " " + shellQuote(text.empty() ? verifytest::utcText(signingTime, "%y%m%d%H%M%SZ") : text) + " " + tag);
    EXPECT_EQ(signatureHash.size(), 64u) << signatureHash;
    return signatureHash;
  }
  // The p7m with the token as its signer's signature time-stamp, at out.
  static void withSignatureStamp(const std::string& p7m, const std::string& token, const std::string& out) {
    EXPECT_EQ(sh(orvo::testing::python() + " -c " +
                 shellQuote("import sys\nsys.path.insert(0, sys.argv[1])\nimport der\n"
                            "ci = der.parse(der.read(sys.argv[2]))\n"
                            "signer = der.signer_infos(ci).children[0]\n"
                            "attr = der.Node(0x30, children=[der.oid('1.2.840.113549.1.9.16.2.14'),\n"
                            "    der.Node(0x31, children=[der.parse(der.read(sys.argv[3]))])])\n"
                            "signer.children.append(der.Node(0xA1, children=[attr]))\n"
                            "der.write(sys.argv[4], ci.encode())\nprint('ok')\n") +
                 " " + shellQuote(cmsTools()) + " " + shellQuote(p7m) + " " + shellQuote(token) + " " +
                 shellQuote(out)),
              "ok");
  }
  static std::string cmsTools() { return orvo::testing::sourceDir() + "/testing/cms"; }

  // leaf + ".pdf": the PDF corpus's classic.pdf signed by the leaf
  // (ETSI.CAdES.detached over its byte range, testing/verify/make-pdf-corpus.py
  // --sign), the signingTime of its CMS set as signedAgainAt sets it, with
  // the authority's token at genTime over its signature value as the
  // signature time-stamp. pdfsig finds its signature sound.
  void pdfSignedAt(const std::string& leaf, time_t signingTime, const std::string& text, const std::string& tag,
                   const std::string& tsa, time_t genTime, const std::string& accuracy) {
    const char* corpus = std::getenv("ORVO_PDF_CORPUS");
    ASSERT_NE(corpus, nullptr) << "ORVO_PDF_CORPUS is not set";
    const std::string pdf = leaf + ".pdf", cms = leaf + "-pdf.p7s";
    ASSERT_EQ(sh(orvo::testing::python() + " " +
                 shellQuote(orvo::testing::sourceDir() + "/testing/verify/make-pdf-corpus.py") + " --sign " +
                 shellQuote(std::string(corpus) + "/pdfs/classic.pdf") + " " + shellQuote(pdf) + " " +
                 shellQuote(leaf + ".pem") + " " + shellQuote(verifytest::pki("leaf-inter.key")) + " && echo ok"),
              "ok");
    // The CMS of the newest /Contents, and back in its place (the rest of
    // the reserved space zeros).
    const std::string script =
        "import re, sys\nsys.path.insert(0, sys.argv[1])\nimport der\n"
        "data = bytearray(open(sys.argv[3], 'rb').read())\n"
        "m = list(re.finditer(rb'/Contents <([0-9A-F]+)>', data))[-1]\n"
        "if sys.argv[2] == 'get':\n"
        "    raw = bytes.fromhex(m.group(1).decode())\n"
        "    der.write(sys.argv[4], raw[:der.parse_one(raw, 0)[1]])\n"
        "else:\n"
        "    value = der.read(sys.argv[4]).hex().upper().encode()\n"
        "    assert len(value) <= len(m.group(1))\n"
        "    data[m.start(1):m.end(1)] = value + b'0' * (len(m.group(1)) - len(value))\n"
        "    open(sys.argv[3], 'wb').write(data)\n"
        "print('ok')\n";
    const auto contents = [&](const char* how) {
      EXPECT_EQ(sh(orvo::testing::python() + " -c " + shellQuote(script) + " " + shellQuote(cmsTools()) + " " + how +
                   " " + shellQuote(pdf) + " " + shellQuote(cms)),
                "ok")
          << how << " " << pdf;
    };
    contents("get");
    const std::string signatureHash = signedAgainAt(cms, signingTime, text, tag);
    const std::string token = leaf + "-pdf.tst";
    writeFile(token, readFile(world_.tokenAt(tsa, genTime, signatureHash, "", accuracy, genTimeField_)));
    withSignatureStamp(cms, token, cms);
    contents("put");
    const std::string out = sh("pdfsig -nssdir " + shellQuote(std::string("sql:") + corpus + "/nss") + " " +
                               shellQuote(pdf) + " 2>&1");
    EXPECT_NE(out.find("Signature is Valid."), std::string::npos) << out;
  }

  // The roads a stamp reaches a signer by: a signature time-stamp
  // (CAdES-T), a time-stamp file beside the p7m, an m7m, a TSD carrying the
  // p7m; and a signed PDF whose CMS carries a signature time-stamp
  // (pdfSignedAt).
  enum Road { kCadesT, kP7mTsr, kM7m, kTsd, kPdf };
  static constexpr const char* kRoadNames[] = {"CAdES-T", "p7m and time-stamp file", "m7m", "TSD", "PDF"};
  struct RoadFile {
    Road road;
    size_t row;
    std::string input, second;
    // Where the document writes the signer and the stamp of this road.
    std::string signer() const {
      return road == kTsd ? "/aubade/timeStamp/signedData/signer" : "/aubade/signedData/signer";
    }
    std::string stamp() const {
      return road == kCadesT || road == kPdf ? signer() + "/signatureTimeStamp" : "/aubade/timeStamp";
    }
  };
  // The leaf's p7m (leafSignedAt gave signatureHash) on each road named
  // (all four by default), stamped by the authority at genTime with that
  // accuracy (tokenAt), appended to files for that row.
  void onEveryStampedRoad(const std::string& leaf, const std::string& signatureHash, const std::string& tsa,
                          time_t genTime, const std::string& accuracy, size_t row, std::vector<RoadFile>* files,
                          const std::vector<Road>& roads = {kCadesT, kP7mTsr, kM7m, kTsd}) {
    auto on = [&roads](Road r) { return std::find(roads.begin(), roads.end(), r) != roads.end(); };
    const std::string p7m = leaf + ".p7m";
    const std::string fileHash = sh("openssl dgst -sha256 -r " + shellQuote(p7m) + " | cut -d' ' -f1");
    // Each token in a file of its own (tokenAt names them by authority and
    // time).
    const std::string overSignature = leaf + "-signature.tst", overFile = leaf + "-file.tst";
    std::vector<std::pair<std::string, std::string>> tokens;
    if (on(kCadesT)) tokens.emplace_back(overSignature, signatureHash);
    if (on(kP7mTsr) || on(kM7m) || on(kTsd)) tokens.emplace_back(overFile, fileHash);
    for (const auto& [token, hash] : tokens) {
      writeFile(token, readFile(world_.tokenAt(tsa, genTime, hash, "", accuracy, genTimeField_)));
      const std::string out = sh("openssl ts -verify -digest " + hash + " -in " + shellQuote(token) +
                                 " -token_in -CAfile " + shellQuote(verifytest::pki("root.pem")) + " 2>&1");
      EXPECT_EQ(out.find("Verification: OK") != std::string::npos, opensslTokenVerdict_) << out;
    }
    // CAdES-T: the token over the signature as its unsigned attribute.
    if (on(kCadesT)) {
      const std::string cadesT = leaf + "-t.p7m";
      withSignatureStamp(p7m, overSignature, cadesT);
      files->push_back({kCadesT, row, cadesT, ""});
    }
    if (on(kP7mTsr)) files->push_back({kP7mTsr, row, p7m, overFile});
    if (on(kM7m)) {
      const std::string m7mFile = leaf + ".m7m";
      writeFile(m7mFile, m7m({envelopePart(readFile(p7m)), stampPart(readFile(overFile))}));
      files->push_back({kM7m, row, m7mFile, ""});
    }
    if (on(kTsd)) {
      const std::string cms = cmsTools(), tsd = leaf + ".tsd";
      ASSERT_EQ(sh(orvo::testing::python() + " " + shellQuote(cms + "/tsd.py") + " item " + shellQuote(tsd + ".item") +
                   " " + shellQuote(overFile) + " && " + orvo::testing::python() + " " + shellQuote(cms + "/tsd.py") +
                   " tsd " + shellQuote(tsd) + " definite --content " + shellQuote(p7m) + " tst " +
                   shellQuote(tsd + ".item") + " && echo ok"),
                "ok");
      files->push_back({kTsd, row, tsd, ""});
    }
  }
  // A copy of the certificate or CRL with one time written as given
  // (testing/cms/der.py retime), signed again with the CA's key.
  static void retime(const std::string& in, const std::string& caKey, const std::string& out, const std::string& field,
                     const char* tag, const std::string& text) {
    EXPECT_EQ(sh(orvo::testing::python() + " " + shellQuote(cmsTools() + "/der.py") + " retime " + shellQuote(in) + " " +
                 shellQuote(caKey) + " " + shellQuote(out) + " " + field + " " + tag + " " + shellQuote(text) +
                 " && echo ok"),
              "ok")
        << field << " " << text;
  }

  // The leaves started two days ago; their tokens were stamped an hour
  // ago (a genTime still to come is no stamp).
  const time_t genTime_ = std::time(nullptr) - 3600;
  // The stamps' genTime as `openssl asn1parse -genconf` writes it (tokenAt);
  // empty: the GeneralizedTime of their time. What openssl ts -verify says
  // of the tokens made.
  std::string genTimeField_;
  bool opensslTokenVerdict_ = true;
  verifytest::CrlWorld world_;
  std::string trust_ = world_.dir() + "/trust";
};

// Token files through their worker: the authority's state at genTime.
// Leaves that expired three hours ago are stamped six hours ago (root
// starts a day ago): OK with "certExpired"; nine hours ago, before their
// stamp: KO.
TEST_F(StampsWithCrls, AuthorityStateAtGenTime) {
  const time_t now = std::time(nullptr);
  const time_t earlier = now - 6 * 3600, endedAfter = now - 3 * 3600, endedBefore = now - 9 * 3600;
  const std::string good = world_.tsaLeaf("tsa-good", "root", "7101", "root.crl");
  const std::string before = world_.tsaLeaf("tsa-before", "root", "7102", "root.crl");
  const std::string after = world_.tsaLeaf("tsa-after", "root", "7103", "root.crl");
  const std::string compromisedAfter = world_.tsaLeaf("tsa-compromised-after", "root", "7108", "root.crl");
  const std::string held = world_.tsaLeaf("tsa-held", "root", "7104", "root.crl");
  const std::string unserved = world_.tsaLeaf("tsa-unserved", "root", "7105", "unserved.crl");
  const std::string expiredAfter =
      world_.tsaLeaf("tsa-expired-after", "root", "7106", "root.crl", {{now - 20 * 3600, endedAfter}});
  const std::string expiredBefore =
      world_.tsaLeaf("tsa-expired-before", "root", "7107", "root.crl", {{now - 20 * 3600, endedBefore}});
  revoke(before, "7102", genTime_ - 60, "-crl_reason keyCompromise");
  // After genTime: superseded spares the earlier tokens, keyCompromise
  // leaves none good.
  revoke(after, "7103", genTime_ + 60, "-crl_reason superseded");
  revoke(compromisedAfter, "7108", genTime_ + 60, "-crl_reason keyCompromise");
  revoke(held, "7104", genTime_ - 60, "-crl_hold 1.2.840.10040.2.2");
  world_.crl("root.crl", "root", -60, 30 * verifytest::kDay);
  world_.crl("unserved.crl", "root", -60, 30 * verifytest::kDay);
  struct Row {
    std::string leaf;
    time_t genTime;
    std::string message;      // "" for OK
    std::string certExpired;  // expected, or none
  } rows[] = {
      {good, genTime_, "", ""},
      {before, genTime_, "Certificato di Marca revocato", ""},
      {after, genTime_, "", ""},
      {compromisedAfter, genTime_, "Certificato di Marca revocato", ""},
      {held, genTime_, "Certificato di Marca sospeso", ""},
      {expiredAfter, earlier, "", verifytest::utcText(endedAfter, "%y%m%d%H%M%SZ")},
      {expiredBefore, earlier, "Certificato di Marca scaduto", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.leaf);
    const Cli r = cliWithCrls(world_.tokenAt(row.leaf, row.genTime));
    EXPECT_EQ(r.status, row.message.empty() ? 0 : 1) << r.out;
    EXPECT_EQ(r.verdict(), row.message.empty() ? "valid" : "not valid");
    EXPECT_EQ(r.x("string(/aubade/timeStamp/status)"), row.message.empty() ? "OK" : "KO");
    EXPECT_EQ(r.x("string(/aubade/timeStamp/errorMessage)"), row.message);
    EXPECT_EQ(r.x("string(/aubade/timeStamp/certExpired)"), row.certExpired);
  }
  // openssl judges the expired leaves the same at genTime.
  for (const auto& [leaf, ok] : {std::pair{expiredAfter, true}, std::pair{expiredBefore, false}}) {
    const std::string out = sh("openssl verify -attime " + std::to_string(earlier) +
                               " -purpose timestampsign -CAfile " + shellQuote(verifytest::pki("root.pem")) + " " +
                               shellQuote(leaf + ".pem") + " 2>&1");
    EXPECT_EQ(out.find(": OK") != std::string::npos, ok) << out;
  }
  EXPECT_GE(world_.requests("root.crl"), 1);
  // The server stopped before its CRL was ever fetched: no verdict, the
  // authority's state unknown.
  const std::string token = world_.tokenAt(unserved, genTime_);
  world_.stopServer();
  const Cli r = cliWithCrls(token);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.verdict(), "could not verify");
  EXPECT_EQ(r.x("string(/aubade/timeStamp/status)"), "KO");
  EXPECT_EQ(r.x("string(/aubade/timeStamp/errorMessage)"), "Impossibile scaricare la CRL");
  EXPECT_EQ(world_.requests("unserved.crl"), 0);
}

// The remote certificate-check server (testing/netfix/certsrvfix.py
// --answers) telling for each authority what its CRL would: the verifier's
// plain functions in server mode, time-stamp CRL checks on, give the
// verdicts the CRLs give.
class ServerAnswers : public StampsWithCrls {
 protected:
  void SetUp() override {
    StampsWithCrls::SetUp();
    ASSERT_EQ(::mkdir(requests_.c_str(), 0700), 0);
    writeFile(answers_, "");
    server_ = std::make_unique<orvo::testing::FixtureProcess>(
        orvo::testing::sourceDir() + "/testing/netfix/certsrvfix.py",
        std::vector<std::string>{"--dir", requests_, "--answers", answers_}, "CERTSRV_URL");
    const std::string url = server_->url();
    ASSERT_EQ(verify::initLibrary(trust_.c_str(), nullptr, (world_.dir() + "/log.txt").c_str(), 2), 1);
    verify::setCrlCheckTimeStamp(1);
    verify::setResultFile(out_);
    EXPECT_FALSE(verify::setServer("127.0.0.1", static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)))));
  }
  void TearDown() override { verify::setServer(nullptr, 0); }

  static std::string fingerprint(const std::string& pem) {
    return sh("openssl x509 -noout -fingerprint -sha256 -in " + shellQuote(pem) + " | sed 's/.*=//'");
  }
  static std::string utc(time_t t) { return verifytest::utcText(t, "%y%m%d%H%M%SZ"); }
  // The answer lines, read by the server at each request.
  void answer(const std::string& lines) { writeFile(answers_, lines); }
  std::string request(size_t n) const { return requests_ + "/request-" + std::to_string(n) + ".xml"; }

  std::string requests_ = world_.dir() + "/requests";
  std::string answers_ = world_.dir() + "/answers.txt";
  std::string out_ = world_.dir() + "/server.xml";
  std::unique_ptr<orvo::testing::FixtureProcess> server_;
};

// Token files: each authority asked for as a time-stamp signer, its CRL
// checked, the server's answers giving the verdicts of the CRL table above.
TEST_F(ServerAnswers, TokenFilesMapAsTheCrls) {
  const time_t now = std::time(nullptr);
  const time_t earlier = now - 6 * 3600;
  const std::string good = world_.tsaLeaf("tsa-good", "root", "7301", "root.crl");
  const std::string before = world_.tsaLeaf("tsa-before", "root", "7302", "root.crl");
  const std::string after = world_.tsaLeaf("tsa-after", "root", "7303", "root.crl");
  const std::string held = world_.tsaLeaf("tsa-held", "root", "7304", "root.crl");
  const std::string unlisted = world_.tsaLeaf("tsa-unlisted", "root", "7305", "root.crl");
  const std::string expiredAfter =
      world_.tsaLeaf("tsa-expired-after", "root", "7306", "root.crl", {{now - 20 * 3600, now - 3 * 3600}});
  const std::string expiredBefore =
      world_.tsaLeaf("tsa-expired-before", "root", "7307", "root.crl", {{now - 20 * 3600, now - 9 * 3600}});
  const std::string unchecked =
      world_.tsaLeaf("tsa-unchecked", "root", "7308", "root.crl", {{now - 20 * 3600, now - 9 * 3600}});
  answer(fingerprint(good + ".pem") + "\terrorCode=0\n" + fingerprint(before + ".pem") +
         "\terrorCode=1408;crlRevocationDate=" + utc(genTime_ - 60) + "\n" + fingerprint(after + ".pem") +
         "\terrorCode=1408;crlRevocationDate=" + utc(genTime_ + 60) + "\n" + fingerprint(held + ".pem") +
         "\terrorCode=1429;crlHoldDate=" + utc(genTime_ - 60) + "\n" + fingerprint(expiredAfter + ".pem") +
         "\terrorCode=1407\n" + fingerprint(expiredBefore + ".pem") + "\terrorCode=1407\n" +
         fingerprint(unchecked + ".pem") + "\terrorCode=0\n");
  struct Row {
    std::string leaf;
    time_t genTime;
    std::string message;  // "" for OK
  } rows[] = {
      {good, genTime_, ""},
      {before, genTime_, "Certificato di Marca revocato"},
      // Revoked after genTime, but the server tells no reason: the key may
      // have been compromised, so none of its tokens is good.
      {after, genTime_, "Certificato di Marca revocato"},
      {held, genTime_, "Certificato di Marca sospeso"},
      {expiredAfter, earlier, ""},
      {expiredBefore, earlier, "Certificato di Marca scaduto"},
      // Expired before genTime, whatever the server says of its state.
      {unchecked, earlier, "Certificato di Marca scaduto"},
      // Not checked by the server (1436, the client's code for no answer).
      {unlisted, genTime_, "aubadeServer non e' raggiungibile"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.leaf);
    EXPECT_EQ(verify::verifyFile(world_.tokenAt(row.leaf, row.genTime), "", false), row.message.empty() ? 1 : 0);
  }
  EXPECT_TRUE(verify::finishVerification());
  EXPECT_TRUE(grammarOk(out_));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.leaf);
    const std::string stamp = "/aubade/timeStamp[" + std::to_string(i + 1) + "]";
    EXPECT_EQ(xpath(out_, "string(" + stamp + "/subject/CN)"), row.leaf.substr(row.leaf.rfind('/') + 1));
    EXPECT_EQ(xpath(out_, "string(" + stamp + "/status)"), row.message.empty() ? "OK" : "KO");
    EXPECT_EQ(xpath(out_, "string(" + stamp + "/errorMessage)"), row.message);
    // The request after the opening one: this authority, as a time-stamp
    // signer, its CRL checked.
    const std::string asked = request(i + 2);
    EXPECT_EQ(xpath(asked, "string(/aubadeRequest/opCode)"), "102");
    EXPECT_EQ(xpath(asked, "count(/aubadeRequest/skipCheckCRL)"), "0");
    EXPECT_EQ(sh("printf %s " + shellQuote(xpath(asked, "string(/aubadeRequest/cert)")) +
                 " | base64 -d | openssl x509 -inform DER -noout -fingerprint -sha256 | sed 's/.*=//'"),
              fingerprint(row.leaf + ".pem"));
  }
  // Nothing was asked of the CRL server.
  EXPECT_EQ(world_.requests("root.crl"), 0);
}

// An m7m of `orvo-cli timestamp --m7m` through the time-stamp service
// fixture: its authority revoked before the stamp's time fails the stamp
// (the signers then judged at now); revoked after it, it fails it too, as
// the server tells no reason that would spare the earlier tokens; only
// suspended after it leaves it OK.
TEST_F(ServerAnswers, ServiceStampedM7m) {
  const std::string m7m = world_.dir() + "/stamped.m7m";
  {
    orvo::testing::trustTestRoot();
    orvo::testing::TsaServer tsa;
    setenv("ORVO_TSA_USER", orvo::testing::TsaServer::user().c_str(), 1);
    setenv("ORVO_TSA_PASSWORD", orvo::testing::TsaServer::password().c_str(), 1);
    writeFile(world_.dir() + "/stamped.p7m", readFile(tsFile("cades.p7m")));
    ASSERT_EQ(sh(shellQuote(ORVO_CLI_PATH) + " timestamp " + shellQuote(tsa.url()) + " --m7m --out " +
                 shellQuote(m7m) + " " + shellQuote(world_.dir() + "/stamped.p7m") + " >/dev/null && echo ok"),
              "ok");
  }
  const time_t stamped = std::time(nullptr);
  const std::string tsa = fingerprint(pkiFile("tsa.pem"));
  struct Row {
    const char* state;  // the server's answer for the authority
    time_t revoked;
    const char* message;  // "" for OK
  } rows[] = {
      {"errorCode=1408;crlRevocationDate=", stamped - 3600, "Certificato di Marca revocato"},
      {"errorCode=1408;crlRevocationDate=", stamped + 3600, "Certificato di Marca revocato"},
      {"errorCode=1429;crlHoldDate=", stamped + 3600, ""},
  };
  for (const Row& row : rows) {
    answer(tsa + "\t" + row.state + utc(row.revoked) + "\n*\terrorCode=0\n");
    EXPECT_EQ(verify::verifyFile(m7m, "", false), *row.message ? 0 : 1);
  }
  EXPECT_TRUE(verify::finishVerification());
  EXPECT_TRUE(grammarOk(out_));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].message);
    const std::string n = "[" + std::to_string(i + 1) + "]";
    EXPECT_EQ(xpath(out_, "string(/aubade/timeStamp" + n + "/subject/CN)"), "Orvo Test TSA");
    EXPECT_EQ(xpath(out_, "string(/aubade/timeStamp" + n + "/status)"), *rows[i].message ? "KO" : "OK");
    EXPECT_EQ(xpath(out_, "string(/aubade/timeStamp" + n + "/errorMessage)"), rows[i].message);
    EXPECT_EQ(xpath(out_, "string(/aubade/signedData" + n + "/signer/status)"), "OK");
  }
  // The stamp's authority was asked for as a time-stamp signer.
  EXPECT_EQ(sh("grep -l '<opCode>102</opCode>' " + shellQuote(requests_) + "/*.xml | wc -l"), "3");
}

// The server telling a signer revoked after its m7m stamp's genTime: "OK";
// with an invalidity date (crlInvalidSince) before genTime, the key was
// compromised before the stamp: "KO", as the CRL's entry would say.
TEST_F(ServerAnswers, SignerInvalidBeforeTheStampOfItsM7m) {
  const std::string tsa = world_.tsaLeaf("tsa", "root", "7701", "root.crl");
  const std::string leaf = world_.leaf("Signer Told By The Server", "root", "7702",
                                       "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" +
                                           world_.url("root.crl") + "\n");
  const time_t genTime = std::time(nullptr) + 1;
  writeFile(world_.dir() + "/doc.txt", "documento\n");
  const std::string p7m = leaf + ".p7m";
  ASSERT_EQ(sh("openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER -in " +
               shellQuote(world_.dir() + "/doc.txt") + " -signer " + shellQuote(leaf + ".pem") + " -inkey " +
               shellQuote(verifytest::pki("leaf-inter.key")) + " -out " + shellQuote(p7m) + " && echo ok"),
            "ok");
  const std::string token =
      world_.tokenAt(tsa, genTime, sh("openssl dgst -sha256 -r " + shellQuote(p7m) + " | cut -d' ' -f1"));
  const std::string file = world_.dir() + "/server-signer.m7m";
  writeFile(file, m7m({envelopePart(readFile(p7m)), stampPart(readFile(token))}));
  while (std::time(nullptr) <= genTime + 1) ::usleep(100000);
  struct Row {
    std::string signerAnswer;
    const char* message;  // "" for OK
  } rows[] = {
      {"errorCode=1408;crlRevocationDate=" + utc(genTime + 1), ""},
      {"errorCode=1408;crlRevocationDate=" + utc(genTime + 1) + ";crlInvalidSince=" + utc(genTime - 60),
       "Certificato del Firmatario revocato"},
  };
  for (const Row& row : rows) {
    answer(fingerprint(tsa + ".pem") + "\terrorCode=0\n" + fingerprint(leaf + ".pem") + "\t" + row.signerAnswer +
           "\n");
    // A revoked signer is a verdict of the document, not a failed check.
    EXPECT_EQ(verify::verifyFile(file, "", false), 1);
  }
  EXPECT_TRUE(verify::finishVerification());
  EXPECT_TRUE(grammarOk(out_));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].signerAnswer);
    const std::string n = "[" + std::to_string(i + 1) + "]";
    EXPECT_EQ(xpath(out_, "string(/aubade/timeStamp" + n + "/status)"), "OK");
    EXPECT_EQ(xpath(out_, "string(/aubade/signedData" + n + "/signer/status)"), *rows[i].message ? "KO" : "OK");
    EXPECT_EQ(xpath(out_, "string(/aubade/signedData" + n + "/signer/errorMessage)"), rows[i].message);
  }
}

// A CAdES-T signer whose signingTime comes after the genTime of the stamp
// over its signature (beyond the five minutes clocks may drift) claims a
// time its stamp contradicts: the stamp does not date that signature
// ("Marca Temporale non valida", the signer too). openssl cms -verify and
// openssl ts -verify accept every row: neither compares the two times.
TEST_F(StampsWithCrls, SigningTimeLaterThanItsSignatureStamp) {
  const time_t now = std::time(nullptr);
  const time_t genTime = now - 4 * 3600;
  const std::string tsa = world_.tsaLeaf("tsa", "root", "7501", "root.crl");
  struct Row {
    const char* name;
    const char* serial;
    time_t signingTime;
    bool ok;
  } rows[] = {
      {"Signed Before The Stamp", "7502", genTime - 3 * 3600, true},
      {"Signed Within The Clock Tolerance", "7503", genTime + 4 * 60, true},
      {"Signed After The Stamp", "7504", genTime + 3 * 3600, false},
      {"Signed Just Past The Tolerance", "7505", genTime + 5 * 60 + 2, false},
  };
  writeFile(world_.dir() + "/doc.txt", "documento\n");
  std::vector<std::string> files;
  for (const Row& row : rows) {
    const std::string leaf = signerLeaf(row.serial);
    const std::string p7m = leaf + ".p7m";
    // The claimed signingTime; the SHA-256 of the signature value is what
    // the stamp covers.
    const std::string signatureHash = leafSignedAt(leaf, row.signingTime);
    const std::string token = world_.tokenAt(tsa, genTime, signatureHash);
    EXPECT_NE(sh("openssl ts -verify -digest " + signatureHash + " -in " + shellQuote(token) + " -token_in -CAfile " +
                 shellQuote(verifytest::pki("root.pem")) + " 2>&1")
                  .find("Verification: OK"),
              std::string::npos);
    files.push_back(world_.dir() + "/" + row.serial + "-t.p7m");
    withSignatureStamp(p7m, token, files.back());
    EXPECT_TRUE(opensslCms(files.back(), verifytest::pki("root.pem")));
  }
  world_.crl("root.crl", "root", -3600, 30 * verifytest::kDay);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Cli r = cliWithCrls(files[i]);
    EXPECT_EQ(r.status, rows[i].ok ? 0 : 1) << r.out;
    const std::string signer = "/aubade/signedData/signer";
    EXPECT_EQ(r.x("string(" + signer + "/signedAttributes/signingTime)"), verifytest::utcText(rows[i].signingTime, "%y%m%d%H%M%SZ"));
    EXPECT_EQ(r.x("string(" + signer + "/signatureTimeStamp/status)"), rows[i].ok ? "OK" : "KO") << readFile(r.xml);
    EXPECT_EQ(r.x("string(" + signer + "/signatureTimeStamp/errorMessage)"),
              rows[i].ok ? "" : "Marca Temporale non valida");
    EXPECT_EQ(r.x("string(" + signer + "/status)"), rows[i].ok ? "OK" : "KO");
    EXPECT_EQ(r.x("string(" + signer + "/errorMessage)"), rows[i].ok ? "" : "Marca Temporale non valida");
  }
}

// One judge of a signer at the time of its stamp, on every road a stamp
// reaches it by: a signature time-stamp (CAdES-T), a time-stamp file beside
// the p7m, an m7m, a TSD carrying the p7m. The stamp proves the signature
// existed before genTime + accuracy: a signer revoked (keyCompromise) a
// minute after genTime is revoked for a stamp of an hour's accuracy, and
// valid for one without. A signer claiming to have signed three hours
// after genTime (beyond the five minutes clocks may drift) makes the stamp
// and the signer not valid; thirty minutes after, under an hour's accuracy,
// it does not. openssl cms -verify passes every envelope and openssl ts
// -verify every stamp: neither weighs the two times, the accuracy or the
// CRL.
TEST_F(StampsWithCrls, EveryRoadJudgesTheSignerAtItsStamp) {
  const time_t now = std::time(nullptr);
  const time_t genTime = now - 4 * 3600;
  const std::string hour = "secs=INTEGER:3600";
  const std::string tsa = world_.tsaLeaf("tsa", "root", "7901", "root.crl");
  const char* kStampInvalid = "Marca Temporale non valida";
  const char* kRevoked = "Certificato del Firmatario revocato";
  struct Row {
    const char* name;
    const char* serial;
    time_t signingTime;
    std::string accuracy;
    bool revokedAfter;           // keyCompromise a minute after genTime
    std::string stampMessage;    // "" for OK
    std::string signerMessage;   // "" for OK
  } rows[] = {
      {"Signed Before Its Stamp", "7902", genTime - 3 * 3600, "", false, "", ""},
      {"Signed After Its Stamp", "7903", genTime + 3 * 3600, "", false, kStampInvalid, kStampInvalid},
      {"Signed Within The Accuracy", "7904", genTime + 30 * 60, hour, false, "", ""},
      {"Revoked Within The Accuracy", "7905", genTime - 3 * 3600, hour, true, "", kRevoked},
      {"Revoked After Its Stamp", "7906", genTime - 3 * 3600, "", true, "", ""},
  };
  writeFile(world_.dir() + "/doc.txt", "documento\n");
  std::vector<RoadFile> files;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const std::string leaf = signerLeaf(row.serial);
    // Signed, its signingTime set to the row's, signed again.
    const std::string p7m = leaf + ".p7m";
    const std::string signatureHash = leafSignedAt(leaf, row.signingTime);
    EXPECT_TRUE(opensslCms(p7m, verifytest::pki("root.pem")));
    onEveryStampedRoad(leaf, signatureHash, tsa, genTime, row.accuracy, i, &files);
    EXPECT_TRUE(opensslCms(files[files.size() - 4].input, verifytest::pki("root.pem")));
    if (row.revokedAfter) revoke(leaf, row.serial, genTime + 60, "-crl_reason keyCompromise");
  }
  world_.crl("root.crl", "root", -3600, 30 * verifytest::kDay);
  for (const RoadFile& f : files) {
    const Row& row = rows[f.row];
    SCOPED_TRACE(std::string(kRoadNames[f.road]) + ": " + row.name);
    const Cli r = cliWithCrls(f.input, f.second);
    const bool valid = row.stampMessage.empty() && row.signerMessage.empty();
    EXPECT_EQ(r.status, valid ? 0 : 1) << r.out;
    EXPECT_EQ(r.x("string(" + f.signer() + "/signedAttributes/signingTime)"),
              verifytest::utcText(row.signingTime, "%y%m%d%H%M%SZ"));
    EXPECT_EQ(r.x("string(" + f.stamp() + "/status)"), row.stampMessage.empty() ? "OK" : "KO") << readFile(r.xml);
    EXPECT_EQ(r.x("string(" + f.stamp() + "/errorMessage)"), row.stampMessage);
    EXPECT_EQ(r.x("string(" + f.signer() + "/status)"), row.signerMessage.empty() ? "OK" : "KO") << readFile(r.xml);
    EXPECT_EQ(r.x("string(" + f.signer() + "/errorMessage)"), row.signerMessage);
  }
}

// One time field of a signed file written in one form (testing/cms/der.py
// retime, or the signingTime): a CRL entry's invalidityDate or
// revocationDate (kEntry), a CRL's thisUpdate or nextUpdate (kCrl: the
// signer's CRL is one of its own), the signer's notBefore or notAfter
// (kCertificate), its signingTime; and the accuracy of its stamps.
// Signers marked revoked are revoked (keyCompromise) a minute after
// genTime, their key compromised an hour before it (the entry's
// invalidityDate, which kEntry rows then rewrite). Each row is judged on
// the p7m alone and on the stamped roads it names (a signed PDF among
// them, its CMS stamped over its signature): the signer's message,
// "" when the file is valid, "*" for any refusal of the signer or its
// stamp.
class TimeForms : public StampsWithCrls {
 protected:
  enum TimeKind { kAccuracyOnly, kEntry, kCrl, kCertificate, kSigningTime, kGenTime };
  struct TimeRow {
    const char* name;
    const char* serial;
    TimeKind kind;
    std::string field, tag, text;  // der.py retime's, the signingTime's tag and text, or the
                                   // genTime's field (tokenAt) and openssl's verdict in field
    std::string accuracy;          // the stamps' (tokenAt)
    bool revoked;
    std::string stamped;               // on the stamped roads
    std::optional<std::string> alone;  // on the p7m alone; none: not judged alone
    std::vector<Road> roads;
  };
  static constexpr const char* kCrlNotConforming = "CRL non conforme allo standard X.509";
  static constexpr const char* kRevoked = "Certificato del Firmatario revocato";
  static constexpr const char* kNotX509 = "Certificato del Firmatario non conforme allo standard X.509";
  static constexpr const char* kTimeFormat = "Data firma con formato non corretto";
  // The GeneralizedTime digits of t, then tail.
  static std::string gen(time_t t, const char* tail) { return verifytest::utcText(t, "%Y%m%d%H%M%S") + tail; }
  static std::string utc(time_t t, const char* tail) { return verifytest::utcText(t, "%y%m%d%H%M%S") + tail; }

  void judge(const std::vector<TimeRow>& rows) {
    const std::string tsa = world_.tsaLeaf("tsa", "root", "7A01", "root.crl");
    writeFile(world_.dir() + "/doc.txt", "documento\n");
    std::vector<RoadFile> files;
    std::vector<std::string> alone;
    for (size_t i = 0; i < rows.size(); ++i) {
      const TimeRow& row = rows[i];
      const std::string leaf =
          signerLeaf(row.serial, row.kind == kCrl ? "root-" + std::string(row.serial) + ".crl" : "root.crl");
      if (row.kind == kCertificate) {
        retime(leaf + ".pem", verifytest::pki("root.key"), leaf + ".der", row.field, row.tag.c_str(), row.text);
        ASSERT_EQ(sh("openssl x509 -inform DER -in " + shellQuote(leaf + ".der") + " -out " +
                     shellQuote(leaf + ".pem") + " && echo ok"),
                  "ok");
      }
      const std::string signatureHash = row.kind == kSigningTime ? leafSignedAt(leaf, 0, row.text, row.tag)
                                                                  : leafSignedAt(leaf, stampTime() - 3600);
      alone.push_back(leaf + ".p7m");
      genTimeField_ = row.kind == kGenTime ? row.text : "";
      opensslTokenVerdict_ = row.kind != kGenTime || row.field == "OK";
      if (!row.roads.empty())
        onEveryStampedRoad(leaf, signatureHash, tsa, stampTime(), row.accuracy, i, &files, row.roads);
      if (std::find(row.roads.begin(), row.roads.end(), kPdf) != row.roads.end()) {
        if (row.kind == kSigningTime)
          pdfSignedAt(leaf, 0, row.text, row.tag, tsa, stampTime(), row.accuracy);
        else
          pdfSignedAt(leaf, stampTime() - 3600, "", "17", tsa, stampTime(), row.accuracy);
        files.push_back({kPdf, i, leaf + ".pdf", ""});
      }
      if (row.revoked)
        revoke(leaf, row.serial, stampTime() + 60,
               row.kind == kEntry ? "-crl_compromise " + gen(stampTime() - 3600, "Z") : "-crl_reason keyCompromise");
    }
    genTimeField_.clear();
    opensslTokenVerdict_ = true;
    world_.crl("root.crl", "root", -3600, 30 * verifytest::kDay);
    for (const TimeRow& row : rows)
      if (row.kind == kEntry)
        retime(world_.www("root.crl"), verifytest::pki("root.key"), world_.www("root.crl"),
               row.field + ":" + row.serial, row.tag.c_str(), row.text);
    for (const TimeRow& row : rows)
      if (row.kind == kCrl)
        retime(world_.www("root.crl"), verifytest::pki("root.key"),
               world_.www("root-" + std::string(row.serial) + ".crl"), row.field, row.tag.c_str(), row.text);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].alone) continue;
      SCOPED_TRACE(std::string("p7m: ") + rows[i].name);
      judged(cliWithCrls(alone[i]), "/aubade/signedData/signer", "", *rows[i].alone);
    }
    for (const RoadFile& f : files) {
      SCOPED_TRACE(std::string(kRoadNames[f.road]) + ": " + rows[f.row].name);
      judged(cliWithCrls(f.input, f.second), f.signer(), f.stamp(), rows[f.row].stamped);
    }
  }
  // The stamps' genTime: four hours ago.
  time_t stampTime() const { return genTime_ - 3 * 3600; }

 private:
  static void judged(const Cli& r, const std::string& signer, const std::string& stamp, const std::string& message) {
    if (message.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.x("string(" + signer + "/status)"), "OK") << readFile(r.xml);
      return;
    }
    // Not valid (nor "valid" with a check left out), whichever road.
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.x("count(//status[.='KO'])"), "0") << readFile(r.xml);
    // "stamp:TEXT": the stamp refused with that text.
    if (message.rfind("stamp:", 0) == 0) {
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_EQ(r.x("string(" + stamp + "/status)"), "KO") << readFile(r.xml);
      EXPECT_EQ(r.x("string(" + stamp + "/errorMessage)"), message.substr(6)) << readFile(r.xml);
      return;
    }
    if (message == "*") {
      EXPECT_TRUE(r.x("string(" + signer + "/status)") == "KO" ||
                  (!stamp.empty() && r.x("string(" + stamp + "/status)") == "KO"))
          << readFile(r.xml);
      return;
    }
    EXPECT_EQ(r.x("string(" + signer + "/status)"), "KO") << readFile(r.xml);
    EXPECT_EQ(r.x("string(" + signer + "/errorMessage)"), message) << readFile(r.xml);
  }
};

// A CRL entry's invalidityDate says since when the key was compromised
// (RFC 5280 5.3.2, a GeneralizedTime in Zulu): one before the stamp's
// genTime makes the signer revoked on every road; one the reader cannot
// read (an offset, a fraction, a UTCTime) is never read as absent, which
// would let the stamp save the signer: the CRL is not conforming and the
// revocation not checked. A revocationDate not in its form likewise.
TEST_F(TimeForms, CrlEntryTimesItCannotReadLeaveTheRevocationUnchecked) {
  const time_t at = stampTime();
  judge({
      {"invalidityDate before genTime", "7A02", kEntry, "invalidityDate", "18", gen(at - 3600, "Z"), "", true,
       kRevoked, kRevoked, {kM7m, kPdf}},
      // 12:30+0400 is 08:30Z, an hour before genTime.
      {"invalidityDate before genTime, with an offset", "7A03", kEntry, "invalidityDate", "18",
       gen(at - 3600 + 4 * 3600, "+0400"), "", true, kCrlNotConforming, kCrlNotConforming,
       {kCadesT, kP7mTsr, kM7m, kTsd, kPdf}},
      {"invalidityDate with a fraction", "7A04", kEntry, "invalidityDate", "18", gen(at - 3600, ".5Z"), "", true,
       kCrlNotConforming, kCrlNotConforming, {kTsd}},
      {"invalidityDate as UTCTime", "7A05", kEntry, "invalidityDate", "17", utc(at - 3600, "Z"), "", true,
       kCrlNotConforming, kCrlNotConforming, {kP7mTsr}},
      {"invalidityDate a second after genTime", "7A06", kEntry, "invalidityDate", "18", gen(at + 1, "Z"), "", true, "",
       kRevoked, {kCadesT, kPdf}},
      {"revocationDate with an offset", "7A07", kEntry, "revocationDate", "17", utc(at + 60 + 3600, "+0100"), "",
       true, kCrlNotConforming, kCrlNotConforming, {kM7m}},
  });
}

// A CRL's thisUpdate and nextUpdate as RFC 5280 5.1.2.4-5 writes them (in
// Zulu with seconds, no fraction; a GeneralizedTime before 2050 is read as
// every application must): a CRL in another form is refused as not
// conforming, said so, and the signer's revocation is not checked. A
// certificate's notAfter likewise (4.1.2.5): in 2049 as UTCTime and in 2050
// as GeneralizedTime it is read; with a fraction or an offset the
// certificate is not X.509. A signingTime (RFC 5652 11.3) in another form
// fails the signing-time rule with its text.
TEST_F(TimeForms, CrlCertificateAndSigningTimesInTheirFormOnly) {
  const time_t now = std::time(nullptr), at = stampTime();
  judge({
      {"thisUpdate with an offset", "7A08", kCrl, "thisUpdate", "18", gen(now, "+0100"), "", false, kCrlNotConforming,
       kCrlNotConforming, {kM7m}},
      {"thisUpdate without seconds", "7A09", kCrl, "thisUpdate", "17", verifytest::utcText(now - 3600, "%y%m%d%H%MZ"),
       "", false, kCrlNotConforming, kCrlNotConforming, {}},
      {"nextUpdate with a fraction", "7A0A", kCrl, "nextUpdate", "18", gen(now + 30 * verifytest::kDay, ".5Z"), "",
       false, kCrlNotConforming, kCrlNotConforming, {}},
      {"thisUpdate to come", "7A0B", kCrl, "thisUpdate", "17", utc(now + 3600, "Z"), "", false, kCrlNotConforming,
       kCrlNotConforming, {}},
      {"thisUpdate as GeneralizedTime before 2050", "7A0C", kCrl, "thisUpdate", "18", gen(now - 3600, "Z"), "", false,
       "", "", {}},
      {"notAfter with a fraction", "7A0D", kCertificate, "notAfter", "18", "20501231235959.5Z", "", false, kNotX509,
       kNotX509, {kCadesT, kPdf}},
      {"notAfter with an offset", "7A0E", kCertificate, "notAfter", "18", "20501231235959+0100", "", false, kNotX509,
       kNotX509, {kPdf}},
      {"notAfter in 2050 as GeneralizedTime", "7A0F", kCertificate, "notAfter", "18", "20500101000000Z", "", false, "",
       "", {kPdf}},
      {"notAfter in 2049 as UTCTime", "7A10", kCertificate, "notAfter", "17", "491231235959Z", "", false, "", "", {kPdf}},
      {"signingTime with a fraction", "7A11", kSigningTime, "", "18", gen(at - 3600, ".5Z"), "", false, kTimeFormat,
       kTimeFormat, {kTsd, kPdf}},
      {"signingTime with an offset", "7A12", kSigningTime, "", "17", utc(at, "+0100"), "", false, kTimeFormat,
       kTimeFormat, {kPdf}},
      {"signingTime as GeneralizedTime before 2050", "7A13", kSigningTime, "", "18", gen(at - 3600, "Z"), "", false,
       "", "", {kPdf}},
  });
}

// A time-stamp token's genTime as RFC 3161 2.4.2 writes it: a
// GeneralizedTime in Zulu with seconds, a fraction allowed (a stamp with
// one dates the signer as any other). One in another form (an offset, no
// seconds, month 13, hour 24, a lowercase z, bytes after it) is no time:
// its TSTInfo is not one, the stamp is refused on every road ("La busta
// PKCS#7 non contiene una Marca Temporale") and the file is not valid; the
// signer is never judged at a time read from it. openssl ts -verify passes
// each token.
TEST_F(TimeForms, GenTimeInItsFormOnly) {
  const time_t at = stampTime();
  const std::string any = "IMPLICIT:24U,FORMAT:ASCII,OCTETSTRING:";
  const std::vector<Road> all = {kCadesT, kP7mTsr, kM7m, kTsd, kPdf};
  const std::string refused = "stamp:La busta PKCS#7 non contiene una Marca Temporale";
  judge({
      {"genTime with a fraction", "7A18", kGenTime, "OK", "", "GENTIME:" + gen(at, ".25Z"), "", false, "", std::nullopt,
       all},
      {"genTime with an offset", "7A19", kGenTime, "OK", "", any + gen(at, "+0000"), "", false, refused, std::nullopt,
       {kCadesT, kPdf}},
      {"genTime without seconds", "7A1A", kGenTime, "OK", "", any + verifytest::utcText(at, "%Y%m%d%H%MZ"), "", false,
       refused, std::nullopt, {kP7mTsr}},
      {"genTime in month 13", "7A1B", kGenTime, "OK", "", any + verifytest::utcText(at, "%Y13%d%H%M%SZ"), "", false,
       refused, std::nullopt, {kM7m}},
      {"genTime at hour 24", "7A1C", kGenTime, "OK", "", any + verifytest::utcText(at, "%Y%m%d24%M%SZ"), "", false,
       refused, std::nullopt, {kTsd}},
      {"genTime with a lowercase z", "7A1D", kGenTime, "OK", "", any + gen(at, "z"), "", false, refused, std::nullopt,
       {kCadesT}},
      {"genTime with a byte after it", "7A1E", kGenTime, "OK", "", any + gen(at, "Z0"), "", false, refused,
       std::nullopt, {kPdf, kTsd}},
  });
}

// The accuracy of a stamp widens the time it proves to genTime +
// accuracy, each of its values as written (RFC 3161 2.4.2), the largest an
// INTEGER of 0 to 2^32 - 1 holds too: a signer revoked a minute after
// genTime is revoked for a stamp uncertain by 2^32 - 1 seconds, millis or
// micros, and valid for one of a second.
TEST_F(TimeForms, EveryAccuracyValueWidensTheStamp) {
  judge({
      {"accuracy of 2^32 - 1 seconds", "7A14", kAccuracyOnly, "", "", "", "secs=INTEGER:4294967295", true, "*",
       std::nullopt, {kCadesT, kP7mTsr, kM7m, kTsd, kPdf}},
      {"accuracy of 2^32 - 1 millis", "7A15", kAccuracyOnly, "", "", "", "millis=IMPLICIT:0,INTEGER:4294967295", true,
       "*", std::nullopt, {kCadesT, kTsd}},
      {"accuracy of 2^32 - 1 micros", "7A16", kAccuracyOnly, "", "", "", "micros=IMPLICIT:1,INTEGER:4294967295", true,
       "*", std::nullopt, {kP7mTsr}},
      {"accuracy of one second", "7A17", kAccuracyOnly, "", "", "", "secs=INTEGER:1", true, "", kRevoked,
       {kM7m, kCadesT, kPdf}},
  });
}

// An m7m's signer is judged at its stamp's time: revoked after it "OK",
// before it "KO"; revoked after it but with a CRL entry whose
// invalidityDate says the key was compromised before it, "KO". The stamp
// is dated a second after the leaves start and judged two seconds later
// (a verification date to come is never taken), so the later revocation
// has happened by then too. openssl cms judges the envelopes themselves
// (it weighs no CRL).
TEST_F(StampsWithCrls, M7mSignerRevokedAfterTheStampStaysValid) {
  const std::string tsa = world_.tsaLeaf("tsa", "root", "7201", "root.crl");
  struct Row {
    std::string name, serial;
    long revoked;  // seconds from genTime
    bool ok;
    std::string leaf;
    // With a compromise date (seconds from genTime): keyCompromise with
    // that invalidityDate; else keyCompromise alone.
    std::optional<long> compromised = std::nullopt;
  } rows[] = {
      {"Signer Revoked Later", "7202", 1, true, ""},
      {"Signer Revoked Before", "7203", -1, false, ""},
      {"Signer Revoked Later Compromised Before", "7204", 1, false, "", -60},
      {"Signer Revoked Later Compromised Later", "7205", 2, true, "", 1},
  };
  for (Row& row : rows)
    row.leaf = world_.leaf(row.name, "root", row.serial,
                           "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" +
                               world_.url("root.crl") + "\n");
  const time_t genTime = std::time(nullptr) + 1;
  writeFile(world_.dir() + "/doc.txt", "documento\n");
  std::vector<std::string> files;
  for (const Row& row : rows) {
    const std::string p7m = row.leaf + ".p7m";
    EXPECT_EQ(sh("openssl cms -sign -binary -nodetach -md sha256 -cades -outform DER -in " +
                 shellQuote(world_.dir() + "/doc.txt") + " -signer " + shellQuote(row.leaf + ".pem") +
                 " -inkey " + shellQuote(verifytest::pki("leaf-inter.key")) + " -out " + shellQuote(p7m) +
                 " && echo ok"),
              "ok");
    EXPECT_TRUE(opensslCms(p7m, verifytest::pki("root.pem")));
    const std::string token =
        world_.tokenAt(tsa, genTime, sh("openssl dgst -sha256 -r " + shellQuote(p7m) + " | cut -d' ' -f1"));
    files.push_back(world_.dir() + "/" + row.serial + ".m7m");
    writeFile(files.back(), m7m({envelopePart(readFile(p7m)), stampPart(readFile(token))}));
    revoke(row.leaf, row.serial, genTime + row.revoked,
           row.compromised ? "-crl_compromise " + verifytest::utcText(genTime + *row.compromised, "%Y%m%d%H%M%SZ")
                           : "-crl_reason keyCompromise");
  }
  world_.crl("root.crl", "root", -3600, 30 * verifytest::kDay);
  while (std::time(nullptr) <= genTime + 1) ::usleep(100000);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Cli r = cliWithCrls(files[i]);
    EXPECT_EQ(r.status, rows[i].ok ? 0 : 1) << r.out;
    EXPECT_EQ(r.x("string(/aubade/timeStamp/status)"), "OK") << r.out;
    EXPECT_EQ(r.x("string(/aubade/signedData/signer/status)"), rows[i].ok ? "OK" : "KO") << readFile(r.xml);
    EXPECT_EQ(r.x("string(/aubade/signedData/signer/errorMessage)"),
              rows[i].ok ? "" : "Certificato del Firmatario revocato");
    EXPECT_EQ(r.x("string(/aubade/signedData/signer/verificationTime)"),
              verifytest::utcText(genTime, "%y%m%d%H%M%SZ"))
        << "judged at the stamp";
  }
}

}  // namespace
