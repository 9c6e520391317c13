// The signer walk through the PKCS#7 file worker, put together as the
// application does (testing/verify/VerifyHarness.h): the CMS corpus
// (testing/cms/make-corpus.sh), what orvo-cli signs over SoftHSM2, and
// tampered copies made by der.py. Every document passes xmllint against
// testing/verify/result.rng; the verdict is xmllint's
// `count(//status[.="KO"]) = 0 and count(//signer) > 0`; items are
// compared with openssl's view of the same certificates and content.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "Buffer.h"
#include "CmsContent.h"
#include "ContentDigests.h"
#include "ContentInfo.h"
#include "CrlTestSupport.h"
#include "EnvelopeCertificates.h"
#include "ResultDocument.h"
#include "SignerInfo.h"
#include "SignerVerification.h"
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
    EXPECT_EQ(run(orvo::testing::python() + " " + shellQuote(derPy()) + " tamper-list " + shellQuote(file) + " 2>&1", &out), 0)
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

// openssl cms signs (-cades, SHA-256, content attached) doc with the
// certificate and key into out.
void signCades(const std::string& doc, const std::string& cert, const std::string& key, const std::string& out) {
  EXPECT_EQ(run("openssl cms -sign -binary -nodetach -cades -md sha256 -in " + shellQuote(doc) + " -signer " +
                shellQuote(cert) + " -inkey " + shellQuote(key) + " -outform DER -out " + shellQuote(out)),
            0);
}

// The signature time of the result in seconds (UTCTime text YYMMDDhhmmssZ).
time_t utcSeconds(const std::string& text) {
  struct tm t = {};
  if (text.size() != 13 || !strptime(text.c_str(), "%y%m%d%H%M%SZ", &t)) return 0;
  return timegm(&t);
}

// openssl cms signs the corpus document with -cades as ds0, with the EC
// certificate of the corpus (ec.pem) beside ds0's; openssl cms -verify
// accepts it.
std::string ecBeside(const std::string& dir) {
  const std::string out = dir + "/ec-beside.p7m";
  EXPECT_EQ(run("openssl cms -sign -binary -nodetach -cades -md sha256 -in " + shellQuote(cms("doc.txt")) +
                " -signer " + shellQuote(cms("pki/ds0.pem")) + " -inkey " + shellQuote(cms("pki/ds0.key")) +
                " -certfile " + shellQuote(cms("ec.pem")) + " -outform DER -out " + shellQuote(out) +
                " && openssl cms -verify -inform DER -in " + shellQuote(out) + " -CAfile " +
                shellQuote(cms("pki/root.pem")) + " -purpose any -out /dev/null 2>/dev/null"),
            0);
  return out;
}

// Signed by an EC key (P-256) whose certificate this verifier cannot use;
// twin: signed by ds0, beside an EC certificate bearing ds0's issuer and
// serial number.
std::string ecSigned(const std::string& dir, const std::string& name, bool twin) {
  const std::string key = dir + "/" + name + ".key", pem = dir + "/" + name + ".pem", out = dir + "/" + name;
  const std::string ds0 = shellQuote(cms("pki/ds0.pem"));
  const std::string issuer = sh("openssl x509 -noout -issuer -nameopt compat -in " + ds0 + " | sed 's/^issuer=//'");
  const std::string serial = sh("openssl x509 -noout -serial -in " + ds0 + " | sed 's/^serial=//'");
  EXPECT_EQ(orvo::testing::seededKey(dir, name, "ec:P-256"), key);
  EXPECT_EQ(run("openssl req -new -x509 -key " + shellQuote(key) + " -days 365 -subj " +
                shellQuote(twin ? issuer : "/C=IT/O=Orvo Test/CN=EC SIGNER") + " -set_serial 0x" + serial +
                " -out " + shellQuote(pem) + " 2>/dev/null"),
            0);
  const std::string signer = twin ? " -signer " + ds0 + " -inkey " + shellQuote(cms("pki/ds0.key")) + " -certfile " +
                                        shellQuote(pem)
                                  : " -signer " + shellQuote(pem) + " -inkey " + shellQuote(key);
  EXPECT_EQ(run("openssl cms -sign -binary -nodetach -cades -md sha256 -in " + shellQuote(cms("doc.txt")) + signer +
                " -outform DER -out " + shellQuote(out)),
            0);
  return out;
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
      {"an EC certificate beside the signer", ecBeside(dir_), "", 0},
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
  EXPECT_EQ(run(orvo::testing::python() + " " + shellQuote(verify::testutil::judgePath()) + " render " +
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
      // Attributes changed after signing: the signature over them fails
      // before what they say of the content is read.
      {"messageDigest value", tampered(bes, "md-value"), "", kSigner, notVerified},
      {"messageDigest removed", tampered(bes, "md-removed"), "", kSigner, notVerified},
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
      {"EC signer", ecSigned(dir_, "ec-signer.p7m", false), "", kSigner,
       "Algoritmo di firma non supportato: ECDSA"},
      {"an EC certificate of the signer's issuer and serial beside it", ecSigned(dir_, "ec-twin.p7m", true), "",
       kSigner, "Certificato del Firmatario non conforme allo standard X.509"},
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

// Signed attributes name the envelope's content type once beside one
// messageDigest (a countersignature's SignerInfo lifted out as a signer has
// none), and MD5 signs nothing: each copy is refused, openssl cms -verify
// beside us (it still accepts MD5).
TEST_F(SignerWalkTest, SignedAttributesNameTheirContentTypeOnceAndMd5SignsNothing) {
  VerifyHarness h(cms("pki"));
  Tampering tampered(dir_);
  const std::string bes = cms("cades-sha256.p7m");
  const std::string key = cms("pki/ds0.key");
  const std::string digest = "Digest in authenticatedAttrs non corretto";
  const std::string md5 = dir_ + "/md5.p7m";
  ASSERT_EQ(run("openssl cms -sign -binary -nodetach -cades -md md5 -in " + shellQuote(derPy()) + " -signer " +
                shellQuote(cms("pki/ds0.pem")) + " -inkey " + shellQuote(key) + " -outform DER -out " +
                shellQuote(md5)),
            0);
  struct Case {
    std::string name, file, message;
    bool opensslVerifies;
  };
  const std::vector<Case> cases = {
      {"contentType removed", tampered(bes, "content-type-removed", key), digest, false},
      {"contentType twice", tampered(bes, "content-type-twice", key), digest, false},
      {"MD5 content and attribute digests", md5, "Algoritmo di digest non implementato", true},
  };
  tampered.make();
  EXPECT_TRUE(h.runPkcs7(bes).valid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HarnessRun r = h.runPkcs7(c.file);
    EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
    EXPECT_FALSE(r.valid) << r.dump;
    const ResultValues v = readBack(r.path);
    EXPECT_EQ(v.get(kSigner + "/errorMessage"), c.message);
    EXPECT_EQ(v.get(kSigner + "/status"), "KO");
    EXPECT_EQ(run("openssl cms -verify -noverify -binary -inform DER -in " + shellQuote(c.file) +
                  " -out /dev/null 2>/dev/null") == 0,
              c.opensslVerifies);
  }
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

namespace {

// The SHA-1 rule of July 2011 and the envelope rule, by mode, signer
// certificate date and verification date.
TEST_F(SignerWalkTest, LegalRulesOnSha1AndTheEnvelope) {
  const std::string sha1After = "Firma non valida in quanto apposta dopo il 30 giugno 2011";
  const std::string sha1 = "Firma non valida in quanto basata sull'algoritmo SHA1";
  const std::string envelope = "Busta crittografica non conforme alla normativa vigente";
  const time_t beforeLimit = 1309467600;  // 2011-06-30 21:00:00 UTC
  struct Case {
    std::string name, file;
    uint8_t mode;
    std::optional<time_t> date;
    bool validity;
    std::string message;  // empty: valid
    std::string cades;
  };
  const std::vector<Case> cases = {
      {"sha1 old signer, strong", cms("old-sha1.p7m"), 2, std::nullopt, true, sha1, "false"},
      {"sha1 old signer, weak, no date", cms("old-sha1.p7m"), 1, std::nullopt, true, sha1, "false"},
      {"sha1 old signer, weak, before July 2011", cms("old-sha1.p7m"), 1, beforeLimit, false, "", "false"},
      {"sha1 recent signer, strong", cms("cades-sha1.p7m"), 2, std::nullopt, true, sha1After, "false"},
      {"sha1 recent signer, weak, before July 2011", cms("cades-sha1.p7m"), 1, beforeLimit, false, sha1After,
       "false"},
      {"sha1, rule off", cms("cades-sha1.p7m"), 0, std::nullopt, true, "", "false"},
      {"sha512", cms("cades-sha512.p7m"), 2, std::nullopt, true, envelope, "false"},
      {"no -cades", cms("no-cades.p7m"), 2, std::nullopt, true, envelope, "false"},
      {"no signed attributes", cms("noattr.p7m"), 1, std::nullopt, true, envelope, "false"},
      {"sha512, rule off", cms("cades-sha512.p7m"), 0, std::nullopt, true, "", "false"},
      {"no -cades, rule off", cms("no-cades.p7m"), 0, std::nullopt, true, "", "false"},
      {"no signed attributes, rule off", cms("noattr.p7m"), 0, std::nullopt, true, "", "false"},
  };
  std::vector<std::string> paths;
  std::vector<HarnessRun> runs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyHarness h(cms("pki"));
    h.options().sha1Jul2011Mode = c.mode;
    // The test CAs begin yesterday: a date in 2011 is judged without
    // their validity.
    h.options().validityCheck = c.validity;
    if (c.date) {
      ASSERT_EQ(h.engine().setVerificationDate(c.date), 255);
    }
    runs.push_back(h.runPkcs7(c.file));
    EXPECT_EQ(runs.back().grammarStatus, 0) << runs.back().grammarMessages;
    EXPECT_EQ(runs.back().valid, c.message.empty()) << runs.back().dump;
    paths.push_back(runs.back().path);
  }
  const std::vector<ResultValues> all = readBackAll(paths);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ResultValues& v = all[i];
    EXPECT_EQ(v.get(kSigner + "/errorMessage"), cases[i].message);
    EXPECT_EQ(v.get(kSigner + "/status"), cases[i].message.empty() ? "OK" : "KO");
    EXPECT_EQ(v.get(kSigner + "/@cadesCompliant"), cases[i].cades);
    // The weak mode shows the time it judged the rule at.
    EXPECT_EQ(v.has(kSigner + "/verificationTime"), cases[i].mode == 1 || cases[i].message.empty());
    if (cases[i].date) {
      EXPECT_EQ(v.get(kSigner + "/verificationTime"), "110630210000Z");
    }
  }
}

// One signed data whose signers digest with SHA-1, SHA-512 and SHA-256
// (openssl signatures merged by der.py): each signer is judged against its
// own algorithm's digest of the content, all read in one pass.
TEST_F(SignerWalkTest, SignersOfSeveralDigestAlgorithms) {
  const std::string doc = dir_ + "/doc.txt";
  orvo::testing::writeFile(doc, std::string(300000, 'x') + "Firmato con tre algoritmi.\n");
  std::string merge = orvo::testing::python() + " " + shellQuote(derPy()) + " merge-signers " + shellQuote(dir_ + "/three.p7m");
  for (const char* md : {"sha1", "sha512", "sha256"}) {
    const std::string out = dir_ + "/" + md + ".p7m";
    ASSERT_EQ(run("openssl cms -sign -binary -nodetach -cades -md " + std::string(md) + " -in " + shellQuote(doc) +
                  " -signer " + shellQuote(cms("pki/ds0.pem")) + " -inkey " + shellQuote(cms("pki/ds0.key")) +
                  " -outform DER -out " + shellQuote(out)),
              0);
    merge += " " + shellQuote(out);
  }
  ASSERT_EQ(run(merge), 0);
  const std::string three = dir_ + "/three.p7m";
  // openssl judges the merged file valid.
  ASSERT_EQ(run("openssl cms -verify -binary -inform DER -in " + shellQuote(three) + " -CAfile " +
                shellQuote(cms("pki/root.pem")) + " -certfile " + shellQuote(cms("pki/chain.pem")) +
                " -out /dev/null 2>/dev/null"),
            0);
  const std::string flipped = tampered(dir_, three, "content-byte");
  std::vector<std::string> paths;
  for (const std::string& file : {three, flipped}) {
    VerifyHarness h(cms("pki"));
    h.options().sha1Jul2011Mode = 0;
    HarnessRun r = h.runPkcs7(file);
    EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
    EXPECT_EQ(r.valid, file == three) << r.dump;
    paths.push_back(r.path);
  }
  const std::vector<ResultValues> all = readBackAll(paths);
  const char* algorithms[] = {"1.3.14.3.2.26", "2.16.840.1.101.3.4.2.3", "2.16.840.1.101.3.4.2.1"};
  for (int i = 0; i < 3; ++i) {
    const std::string signer = kSigner + (i ? "[" + std::to_string(i + 1) + "]" : "");
    SCOPED_TRACE(signer);
    EXPECT_EQ(all[0].get(signer + "/digestAlgorithm"), algorithms[i]);
    EXPECT_EQ(all[0].get(signer + "/status"), "OK");
    EXPECT_EQ(all[1].get(signer + "/digestAlgorithm"), algorithms[i]);
    EXPECT_EQ(all[1].get(signer + "/errorMessage"), "Digest in authenticatedAttrs non corretto");
  }
}

// A verification date in the future is refused: the file is judged now.
TEST_F(SignerWalkTest, FutureVerificationDateJudgesNow) {
  VerifyHarness h(cms("pki"));
  EXPECT_EQ(h.engine().setVerificationDate(std::time(nullptr) + 86400), 0);
  HarnessRun r = h.runPkcs7(cms("cades-sha256.p7m"));
  EXPECT_TRUE(r.valid) << r.dump;
  const time_t judged = utcSeconds(readBack(r.path).get(kSigner + "/verificationTime"));
  EXPECT_LE(std::labs(static_cast<long>(judged - std::time(nullptr))), 60L);
}

}  // namespace

namespace {

// A file signed again around a signed file, in each nesting mode; the
// inner envelope as DER or as Base64 text.
TEST_F(SignerWalkTest, NestedEnvelopesInEachMode) {
  for (const std::string name : {"again-der.p7m", "again-base64.p7m"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> paths;
    for (uint8_t mode : {0, 1, 2}) {
      VerifyHarness h(cms("pki"));
      h.options().nestedMode = mode;
      const std::string extract = dir_ + "/" + name + std::to_string(mode);
      HarnessRun r = h.runPkcs7(cms(name), "", extract);
      EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
      EXPECT_TRUE(r.valid) << r.dump;
      paths.push_back(r.path);
      // The outer layer's content as openssl reads it.
      const std::string outer = extract + ".openssl";
      ASSERT_EQ(run("openssl cms -verify -noverify -binary -inform DER -in " + shellQuote(cms(name)) + " -out " +
                    shellQuote(outer) + " 2>/dev/null"),
                0);
      if (mode == 2) {
        EXPECT_EQ(run("cmp -s " + shellQuote(extract + ".sig1") + " " + shellQuote(outer)), 0);
      }
      // The content at the end of the layers judged: the signed document,
      // or the inner envelope when the layers are not followed.
      EXPECT_EQ(run("cmp -s " + shellQuote(extract) + " " + shellQuote(mode == 0 ? outer : cms("doc.txt"))), 0);
    }
    const std::vector<ResultValues> all = readBackAll(paths);
    EXPECT_EQ(all[0].count("signer"), 1u);
    EXPECT_EQ(all[1].count("signer"), 2u);
    EXPECT_TRUE(all[1].has("/aubade/signedData/signer[2]/status"));
    EXPECT_EQ(all[2].get("/aubade/signedData/signer/status"), "OK");
    EXPECT_EQ(all[2].get("/aubade/signedData/signedData/signer/status"), "OK");
    for (const ResultValues& v : all) EXPECT_TRUE(allOk(v));
  }
}

// A signature time-stamp attribute that holds no token: the stamp and its
// signer end in KO.
TEST_F(SignerWalkTest, SignatureTimeStampThatIsNoToken) {
  VerifyHarness h(cms("pki"));
  HarnessRun r = h.runPkcs7(tampered(dir_, cms("cades-sha256.p7m"), "token-garbage"));
  EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
  EXPECT_FALSE(r.valid);
  const ResultValues v = readBack(r.path);
  EXPECT_EQ(v.get(kSigner + "/signatureTimeStamp/errorMessage"), "Il file non contiene un TimeStamp Token");
  EXPECT_EQ(v.get(kSigner + "/signatureTimeStamp/status"), "KO");
  EXPECT_EQ(v.get(kSigner + "/errorMessage"), "Marca Temporale non valida");
  EXPECT_EQ(v.get(kSigner + "/status"), "KO");
}

}  // namespace

namespace {

// What our signer makes over the SoftHSM2 token holding DS0: attached,
// detached beside its document, and counter-signed.
TEST_F(SignerWalkTest, OurSignaturesAreValid) {
  const orvo::testing::SoftHsm& hsm = orvo::testing::testSoftHsmDs0();
  const orvo::testing::Pki& pki = orvo::testing::testPki();
  const std::string doc = dir_ + "/contratto.txt";
  orvo::testing::writeFile(doc, "Contratto firmato con il token DS0.\n");
  // The PIN on the tool's standard input.
  const std::string cli = "printf '%s\\n' " + hsm.userPin + " | " + shellQuote(ORVO_CLI_PATH) + " ";
  const std::string token = " --module " + shellQuote(hsm.module) + " --pin-fd 0 ";
  const std::string pin = " >/dev/null 2>&1";
  const std::string attached = dir_ + "/attached.p7m", detached = dir_ + "/detached.p7m",
                    countersigned = dir_ + "/countersigned.p7m";
  ASSERT_EQ(run("export SOFTHSM2_CONF=" + shellQuote(hsm.conf) + "; " + cli + "sign" + token + "--out " +
                shellQuote(attached) + " " + shellQuote(doc) + pin),
            0);
  ASSERT_EQ(run("export SOFTHSM2_CONF=" + shellQuote(hsm.conf) + "; " + cli + "sign --detached" + token + "--out " +
                shellQuote(detached) + " " + shellQuote(doc) + pin),
            0);
  // The signature counter-signed is judged first, against a CA list of the test PKI.
  const std::string trust = dir_ + "/trust", cas = dir_ + "/cas.der";
  ASSERT_EQ(run("{ openssl x509 -in " + shellQuote(pki.path("root.pem")) + " -outform DER && openssl x509 -in " +
                shellQuote(pki.path("inter.pem")) + " -outform DER; } > " + shellQuote(cas) + " && ORVO_VERIFY_DIR=" +
                shellQuote(trust) + " " + shellQuote(ORVO_CLI_PATH) + " verify --load-ca " + shellQuote(cas) + pin),
            0);
  ASSERT_EQ(run("export SOFTHSM2_CONF=" + shellQuote(hsm.conf) + "; export ORVO_VERIFY_DIR=" + shellQuote(trust) +
                "; " + cli + "countersign" + token + "--signer " +
                shellQuote(pki.path("ds0.pem")) + " --out " + shellQuote(countersigned) + " " +
                shellQuote(attached) + pin),
            0);
  VerifyHarness h;
  struct Case {
    std::string file, detached;
    size_t countersigners;
  };
  std::vector<std::string> paths;
  const std::vector<Case> cases = {{attached, "", 0}, {detached, doc, 0}, {countersigned, "", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    HarnessRun r = h.runPkcs7(c.file, c.detached);
    EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
    EXPECT_TRUE(r.valid) << r.dump;
    paths.push_back(r.path);
  }
  const std::vector<ResultValues> all = readBackAll(paths);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(allOk(all[i]));
    EXPECT_EQ(all[i].count("countersigner"), cases[i].countersigners);
    EXPECT_EQ(all[i].get(kSigner + "/@cadesCompliant"), "true");
  }
  // Another document beside the detached signature.
  HarnessRun other = h.runPkcs7(detached, attached);
  EXPECT_FALSE(other.valid);
  EXPECT_EQ(readBack(other.path).get(kSigner + "/errorMessage"), "Digest in authenticatedAttrs non corretto");
}

}  // namespace

namespace {

using verifytest::CrlWorld;
using verifytest::kDay;

// A signer of the path PKI, its state from the CRL a loopback server gives.
class RevocationTest : public SignerWalkTest {
 protected:
  // doc signed (-cades, SHA-256) by a leaf of the CA (inter unless said)
  // whose CRL point is url.
  std::string signedBy(CrlWorld& world, const std::string& name, const std::string& serialHex,
                       const std::string& url, const std::string& ca = "inter") {
    const std::string leaf = world.leaf(name, ca, serialHex,
                                        "keyUsage = critical,nonRepudiation\ncrlDistributionPoints = URI:" + url + "\n");
    const std::string doc = dir_ + "/doc.txt", out = dir_ + "/" + name + ".p7m";
    orvo::testing::writeFile(doc, "Documento della prova di revoca.\n");
    signCades(doc, leaf + ".pem", verifytest::pki("leaf-inter.key"), out);
    return out;
  }
  std::unique_ptr<VerifyHarness> harness(bool failOnExpiredCrl = true) {
    auto h = std::make_unique<VerifyHarness>(verifytest::pathPki().dir);
    h->options().crlCheckPkcs7 = true;
    h->options().failOnExpiredCrl = failOnExpiredCrl;
    return h;
  }
  // Each case's file judged in a harness of its own (its date and CRL
  // rule, then setUp), verdict and grammar checked; the documents read
  // back, each signer's status and message checked (message empty: valid;
  // "*": any reason).
  template <class Case>
  std::vector<ResultValues> judge(const std::vector<Case>& cases,
                                  const std::function<void(VerifyHarness&)>& setUp = nullptr) {
    std::vector<std::string> paths;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto h = harness(c.failOnExpiredCrl);
      if (setUp) setUp(*h);
      if (c.date) {
        EXPECT_EQ(h->engine().setVerificationDate(c.date), 255);
      }
      HarnessRun r = h->runPkcs7(c.file);
      EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
      EXPECT_EQ(r.valid, c.message.empty()) << r.dump;
      paths.push_back(r.path);
    }
    std::vector<ResultValues> all = readBackAll(paths);
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(all[i].get(kSigner + "/status"), cases[i].message.empty() ? "OK" : "KO");
      if (cases[i].message != "*") {
        EXPECT_EQ(all[i].get(kSigner + "/errorMessage"), cases[i].message);
      } else {
        EXPECT_FALSE(all[i].get(kSigner + "/errorMessage").empty());
      }
    }
    return all;
  }
};

TEST_F(RevocationTest, SignerStatesFromTheCrl) {
  CrlWorld world;
  CrlWorld down;
  down.stopServer();
  const std::string good = signedBy(world, "good", "5001", world.url("inter.crl"));
  const std::string revoked = signedBy(world, "revoked", "5002", world.url("inter.crl"));
  const std::string held = signedBy(world, "held", "5003", world.url("inter.crl"));
  const std::string stale = signedBy(world, "stale", "5004", world.url("stale.crl"));
  const std::string unreachable = signedBy(world, "unreachable", "5005", down.url("inter.crl"));
  const time_t issued = std::time(nullptr);
  // Revoked two seconds after the leaves were issued.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  world.revoke("inter", world.dir() + "/revoked", "-crl_reason keyCompromise");
  world.revoke("inter", world.dir() + "/held", "-crl_hold 1.2.840.10040.2.2");
  world.crl("inter.crl", "inter", -3600, kDay);
  world.crl("stale.crl", "inter", -2 * kDay, -kDay);

  struct Case {
    std::string name, file;
    bool failOnExpiredCrl;
    std::optional<time_t> date;
    std::string message;  // empty: valid
    std::string item;     // a revocation item written
  };
  const std::vector<Case> cases = {
      {"not revoked", good, true, std::nullopt, "", "crlThisUpdate"},
      {"revoked", revoked, true, std::nullopt, "Certificato del Firmatario revocato", "crlRevocationDate"},
      {"revoked after the verification date", revoked, true, issued + 1, "", "crlRevocationDate"},
      {"on hold", held, true, std::nullopt, "Certificato del Firmatario sospeso", "crlHoldDate"},
      {"expired CRL refused", stale, true, std::nullopt, "Almeno una delle CRL utilizzate nella verifica e' scaduta",
       "crlExpired"},
      {"expired CRL accepted", stale, false, std::nullopt, "", "crlExpired"},
      {"CRL server down", unreachable, true, std::nullopt, "*", ""},
  };
  const std::vector<ResultValues> all = judge(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].item.empty()) {
      EXPECT_TRUE(all[i].has(kSigner + "/" + cases[i].item));
    }
  }
  // Judged at the very second of its revocation, the signer is revoked.
  const std::string revokedAt = all[1].get(kSigner + "/crlRevocationDate");
  ASSERT_FALSE(revokedAt.empty());
  // A verification date must lie before now: the cases above may all have
  // run within the second of the revocation.
  while (std::time(nullptr) <= utcSeconds(revokedAt)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    auto h = harness();
    ASSERT_EQ(h->engine().setVerificationDate(utcSeconds(revokedAt)), 255);
    HarnessRun r = h->runPkcs7(revoked);
    EXPECT_FALSE(r.valid) << r.dump;
  }

  // The remote certificate-check server (testing/netfix/certsrvfix.py)
  // answering for each signer what its CRL says gives the same statuses,
  // messages and items.
  auto fingerprint = [&](const std::string& name) {
    return sh("openssl x509 -noout -fingerprint -sha256 -in " + shellQuote(world.dir() + "/" + name + ".pem") +
              " | sed 's/.*=//'");
  };
  auto item = [&](size_t i, const std::string& name) {
    return ";" + name + "=" + all[i].get(kSigner + "/" + name);
  };
  const std::string answers = dir_ + "/answers.txt";
  orvo::testing::writeFile(
      answers, fingerprint("good") + "\terrorCode=0" + item(0, "crlThisUpdate") + "\n" +
                   fingerprint("revoked") + "\terrorCode=1408" + item(1, "crlThisUpdate") +
                   item(1, "crlRevocationDate") + "\n" + fingerprint("held") + "\terrorCode=1429" +
                   item(3, "crlThisUpdate") + item(3, "crlHoldDate") + "\n" + fingerprint("stale") +
                   "\terrorCode=0" + item(5, "crlThisUpdate") + item(5, "crlExpired") + "\n" +
                   fingerprint("unreachable") + "\terrorCode=1411\n");
  const std::string requests = dir_ + "/requests";
  ASSERT_EQ(run("mkdir " + shellQuote(requests)), 0);
  orvo::testing::FixtureProcess server(orvo::testing::sourceDir() + "/testing/netfix/certsrvfix.py",
                                       {"--dir", requests, "--answers", answers}, "CERTSRV_URL");
  const int port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
  const std::vector<ResultValues> remote = judge(cases, [&](VerifyHarness& h) {
    h.engine().setServer("127.0.0.1");
    h.engine().setServerPort(static_cast<uint16_t>(port));
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("server: " + cases[i].name);
    EXPECT_EQ(statuses(remote[i]), statuses(all[i]));
    EXPECT_EQ(remote[i].childNames(kSigner), all[i].childNames(kSigner));
    EXPECT_EQ(remote[i].get(kSigner + "/errorMessage"), all[i].get(kSigner + "/errorMessage"));
    if (!cases[i].item.empty()) {
      EXPECT_EQ(remote[i].get(kSigner + "/" + cases[i].item), all[i].get(kSigner + "/" + cases[i].item));
    }
  }
  EXPECT_EQ(sh("ls " + shellQuote(requests) + " | wc -l"), std::to_string(cases.size()));
}

// A signer under a CA of root whose state comes from root's CRL (CA CRL
// checks on): a CA revoked at or before the reference time fails the
// signer, one revoked after it does not; so does a CA whose CRL cannot be
// had, the CRL cache being empty.
TEST_F(RevocationTest, CaStatesFromTheRootCrl) {
  CrlWorld world;
  CrlWorld down;
  down.stopServer();
  // A CA of root (key inter2.key) whose CRL point is url.
  auto caOfRoot = [&](const std::string& name, const std::string& serialHex, const std::string& url) {
    const std::string ca = world.leaf(name, "root", serialHex,
                                      "basicConstraints = critical,CA:true\n"
                                      "keyUsage = critical,keyCertSign,cRLSign\n"
                                      "subjectKeyIdentifier = hash\n"
                                      "crlDistributionPoints = URI:" + url + "\n",
                                      verifytest::pki("inter2.key"));
    orvo::testing::writeFile(ca + ".key", orvo::testing::readFile(verifytest::pki("inter2.key")));
    return ca;
  };
  const std::string kept = caOfRoot("cakept", "7001", world.url("root.crl"));
  const std::string gone = caOfRoot("cagone", "7002", world.url("root.crl"));
  const std::string away = caOfRoot("caaway", "7003", down.url("root.crl"));
  const std::string underKept = signedBy(world, "underkept", "5101", world.url("cakept.crl"), kept);
  const std::string underGone = signedBy(world, "undergone", "5102", world.url("cagone.crl"), gone);
  const std::string underAway = signedBy(world, "underaway", "5103", world.url("caaway.crl"), away);
  // The same file time-stamped before the revocation.
  orvo::testing::trustTestRoot();
  const std::string stamped = dir_ + "/stamped.p7m";
  {
    orvo::testing::TsaServer tsa;
    setenv("ORVO_TSA_USER", orvo::testing::TsaServer::user().c_str(), 1);
    setenv("ORVO_TSA_PASSWORD", orvo::testing::TsaServer::password().c_str(), 1);
    ASSERT_EQ(run(shellQuote(ORVO_CLI_PATH) + " timestamp " + shellQuote(tsa.url()) + " --out " +
                  shellQuote(stamped) + " " + shellQuote(underGone) + " >/dev/null"),
              0);
  }
  const time_t issued = std::time(nullptr);
  // Revoked two seconds after the CAs were issued and the file stamped.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  world.revoke("root", gone, "-crl_reason cACompromise");
  world.crl("root.crl", "root", -3600, kDay);
  for (const std::string& ca : {kept, gone, away})
    world.crl(ca.substr(ca.rfind('/') + 1) + ".crl", ca, -3600, kDay);

  struct Case {
    std::string name, file;
    std::optional<time_t> date;
    std::string message;  // empty: valid; "*": any reason
    bool failOnExpiredCrl = true;
  };
  const std::vector<Case> cases = {
      {"CA not revoked", underKept, std::nullopt, ""},
      {"CA revoked", underGone, std::nullopt, "Certificato di CA revocato"},
      {"CA revoked after the verification date", underGone, issued + 1, ""},
      {"CA revoked after the time-stamp", stamped, std::nullopt, ""},
      {"CA's CRL server down", underAway, std::nullopt, "*"},
  };
  const std::vector<ResultValues> all = judge(cases, [&](VerifyHarness& h) {
    h.options().caCrlCheck = true;
    for (const std::string& ca : {kept, gone, away, orvo::testing::testPki().path("root")}) {
      EXPECT_EQ(h.store().addCaFile((ca + ".pem").c_str()), 255);
    }
  });
  // The CA revoked after the reference time is told, the signer valid;
  // the stamped signer judged at genTime.
  EXPECT_TRUE(all[2].has(kSigner + "/caCertRevoked"));
  EXPECT_TRUE(all[3].has(kSigner + "/caCertRevoked"));
  EXPECT_FALSE(all[3].has(kSigner + "/verificationTime"));
  EXPECT_EQ(all[3].get(kSigner + "/signatureTimeStamp/status"), "OK");
  EXPECT_FALSE(all[0].has(kSigner + "/caCertRevoked"));
  EXPECT_GE(world.requests("root.crl"), 1);
}

// A signer whose signature nobody made costs no time-stamp check and no
// revocation look-up: a time-stamped signer with a byte of its signature
// flipped is "Firma non verificata", no "signatureTimeStamp" judged and no
// CRL asked for; the same file as stamped is valid and asks for its CRL.
TEST_F(RevocationTest, ForgedSignerCostsNoStampNorLookup) {
  CrlWorld world;
  const std::string signer = signedBy(world, "stranger", "5201", world.url("inter.crl"));
  orvo::testing::trustTestRoot();
  const std::string stamped = dir_ + "/stamped.p7m";
  {
    orvo::testing::TsaServer tsa;
    setenv("ORVO_TSA_USER", orvo::testing::TsaServer::user().c_str(), 1);
    setenv("ORVO_TSA_PASSWORD", orvo::testing::TsaServer::password().c_str(), 1);
    ASSERT_EQ(run(shellQuote(ORVO_CLI_PATH) + " timestamp " + shellQuote(tsa.url()) + " --out " +
                  shellQuote(stamped) + " " + shellQuote(signer) + " >/dev/null"),
              0);
  }
  world.crl("inter.crl", "inter", -3600, kDay);
  const std::string forged = tampered(dir_, stamped, "signature-byte");
  struct Case {
    std::string name, file;
    std::optional<time_t> date;
    std::string message;
    bool failOnExpiredCrl = true;
  };
  // The time-stamp authority's root beside the path PKI.
  const auto trustStampRoot = [](VerifyHarness& h) {
    EXPECT_EQ(h.store().addCaFile((orvo::testing::testPki().path("root") + ".pem").c_str()), 255);
  };
  const std::vector<ResultValues> forgedRun =
      judge(std::vector<Case>{{"signature byte flipped", forged, std::nullopt, "Firma non verificata"}},
            trustStampRoot);
  EXPECT_FALSE(forgedRun[0].has(kSigner + "/signatureTimeStamp"));
  EXPECT_EQ(world.requests("inter.crl"), 0);
  const std::vector<ResultValues> goodRun =
      judge(std::vector<Case>{{"as stamped", stamped, std::nullopt, ""}},
            trustStampRoot);
  EXPECT_EQ(goodRun[0].get(kSigner + "/signatureTimeStamp/status"), "OK");
  EXPECT_GE(world.requests("inter.crl"), 1);
}

// A signer whose certificate has expired: "KO" now, valid with
// "certExpired" at a date inside its validity.
TEST_F(SignerWalkTest, ExpiredSignerByReferenceTime) {
  const std::string doc = dir_ + "/doc.txt", file = dir_ + "/expired.p7m";
  orvo::testing::writeFile(doc, "Firmato prima della scadenza.\n");
  signCades(doc, cms("pki/expired.pem"), cms("pki/expired.key"), file);
  const std::string notAfter = sh("openssl x509 -noout -enddate -in " + shellQuote(cms("pki/expired.pem")) +
                                  " -dateopt iso_8601 | sed 's/notAfter=//'");
  std::vector<std::string> paths;
  for (bool inside : {false, true}) {
    VerifyHarness h(cms("pki"));
    if (inside) {
      // The test CAs begin yesterday: that date is judged without their
      // validity.
      h.options().validityCheck = false;
      ASSERT_EQ(h.engine().setVerificationDate(std::time(nullptr) - 100 * kDay), 255);
    }
    HarnessRun r = h.runPkcs7(file);
    EXPECT_EQ(r.grammarStatus, 0) << r.grammarMessages;
    EXPECT_EQ(r.valid, inside) << r.dump;
    paths.push_back(r.path);
  }
  const std::vector<ResultValues> all = readBackAll(paths);
  EXPECT_EQ(all[0].get(kSigner + "/errorMessage"), "Certificato del Firmatario scaduto");
  EXPECT_EQ(all[1].get(kSigner + "/status"), "OK");
  EXPECT_EQ(all[1].get(kSigner + "/certExpired"), all[1].get(kSigner + "/certNotAfter"));
  // The time text is openssl's notAfter.
  EXPECT_EQ(utcSeconds(all[1].get(kSigner + "/certExpired")),
            std::stol(sh("date -u -d " + shellQuote(notAfter) + " +%s")));
}

}  // namespace

namespace {

// The CMS form of the walk on a version 3 signed data (signer by key
// identifier), run as a CMS layer does: content digests, the CMS
// certificate table, one "signer" per signer info.
HarnessRun runCmsLayer(VerifyHarness& h, const std::string& file) {
  return h.run([&](verify::VerificationEngine& engine) -> uint8_t {
    XmlDocument* doc = engine.resultDocument();
    doc->openElement("signedData");
    doc->setAttribute("filename", file.c_str());
    doc->setAttribute("filetype", "CMS file");
    const std::string bytes = orvo::testing::readFile(file);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    Buffer reader;
    reader.attach(data, static_cast<uint32_t>(bytes.size()));
    ContentInfo info;
    uint8_t result = 0;
    const auto* sd = info.decodeBorrowing(&reader) == 1 ? dynamic_cast<const CMSSignedData*>(info.getContentRef())
                                                        : nullptr;
    if (sd && sd->getEncapContentInfoRef() && sd->getSignerInfosRef() &&
        engine.contentDigests().compute(engine.device(), {verify::ContentDigests::kSha256},
                                        sd->getEncapContentInfoRef()->getContentRef(),
                                        sd->getEncapContentInfoRef()->getContentLength()) &&
        verify::loadEnvelopeCertificates(data, static_cast<uint32_t>(bytes.size()), &engine.cmsCertificates())) {
      result = 255;
      for (int32_t i = 0; i < sd->getSignerInfosRef()->getCount(); ++i)
        if (!verify::verifyCmsSigner(engine, *sd->getSignerInfosRef()->getRef(i), nullptr)) result = 0;
    }
    engine.cmsCertificates().clear();
    engine.contentDigests().clear();
    doc->closeElement();
    return result;
  });
}

TEST_F(SignerWalkTest, CmsSignerByKeyIdentifier) {
  VerifyHarness h(cms("pki"));
  HarnessRun valid = runCmsLayer(h, cms("keyid.p7m"));
  EXPECT_EQ(valid.grammarStatus, 0) << valid.grammarMessages;
  EXPECT_TRUE(valid.valid) << valid.dump;
  HarnessRun unknown = runCmsLayer(h, tampered(dir_, cms("keyid.p7m"), "keyid-byte"));
  EXPECT_EQ(unknown.grammarStatus, 0) << unknown.grammarMessages;
  EXPECT_FALSE(unknown.valid);
  const std::vector<ResultValues> all = readBackAll({valid.path, unknown.path});
  EXPECT_TRUE(allOk(all[0]));
  EXPECT_EQ(all[0].get(kSigner + "/@cadesCompliant"), "true");
  // An unknown key identifier: no serial, no issuer; the signer named by
  // the identifier, in hexadecimal.
  EXPECT_EQ(all[1].childNames(kSigner), (std::vector<std::string>{"subjectKeyIdentifier", "errorMessage", "status"}));
  const std::string keyId = all[1].get(kSigner + "/subjectKeyIdentifier");
  EXPECT_EQ(keyId.size(), 40u);
  EXPECT_EQ(keyId.find_first_not_of("0123456789ABCDEF"), std::string::npos) << keyId;
  EXPECT_EQ(all[1].get(kSigner + "/errorMessage"), "Certificato del Firmatario non trovato");
}

}  // namespace
