// The time-stamp token check over tokens of testing/verify/make-ts-corpus.sh
// (openssl ts replies and tokens, dated tokens signed by `openssl cms`) and
// TSAs of the path PKI revoked in CRLs served by httpfix: results beside
// `openssl ts -verify`, items beside `openssl ts -reply -token_in -text`,
// every document against testing/verify/result.rng.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "CaPathChecker.h"
#include "CertificateStore.h"
#include "CrlTestSupport.h"
#include "ResultTestUtil.h"
#include "TimeStampTokenCheck.h"
#include "TimeValue.h"
#include "VerificationEngine.h"
#include "VerifyHarness.h"
#include "XmlDocument.h"

namespace {

using namespace verify;
using namespace verify::testutil;
using verifytest::q;
using verifytest::sh;

const orvo::testing::Pki& ts() { return orvo::testing::testTimeStampCorpus(); }
std::string tsFile(const std::string& name) { return ts().path(name); }
std::string bytesOf(const std::string& path) { return orvo::testing::readFile(path); }

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t n32(const std::string& s) { return static_cast<uint32_t>(s.size()); }

time_t utc(const char* generalized) {
  TimeValue t;
  EXPECT_TRUE(t.parseGeneralizedTime(generalized)) << generalized;
  return t.getSeconds();
}

enum class Entry { Token, Plain, Reply, File };

struct Checked {
  uint8_t result = 0;
  ResultValues v;
  std::string path;
  std::string xml;
  std::optional<time_t> stampTime;  // the stamp's genTime
  std::optional<StampTime> stamp;
};

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(verifytest::softDevice().opened);
    dir_ = orvo::testing::makePrivateTempDir("tstoken");
    CertificateStore::setCrlDownloadMode(2);
    CertificateStore::setCrlTimestampCheck(false);
    CertificateStore::setNetworkTimeout(5);
    store_ = std::make_unique<CertificateStore>(verifytest::softDevice().device.get(),
                                                &verifytest::softDevice().lock);
    store_->clearAll();
    ASSERT_EQ(store_->addCaFile(orvo::testing::testPki().path("root.der").c_str()), 255);
    ASSERT_EQ(store_->addCaFile(tsFile("oldroot.der").c_str()), 255);
    checker_ = std::make_unique<CaPathChecker>(store_.get(), verifytest::softDevice().device.get(),
                                               &verifytest::softDevice().lock);
    engine_ = std::make_unique<VerificationEngine>(verifytest::softDevice().device.get(), checker_.get());
    engine_->options().crlCheckTimeStamp = false;
    engine_->options().caCrlCheck = false;
  }
  void TearDown() override { store_->clearAll(); }

  // One token checked under a "timeStamp" element of a new document.
  Checked check(const std::string& bytes, Entry entry = Entry::Plain, bool conservation = false,
            const TimeStamped& stamped = {}, TokenFlavour flavour = TokenFlavour::Cms) {
    XmlDocument doc;
    writeResultHeader(&doc, engine_->headerOptions(false, 0));
    engine_->setResultDocument(&doc);
    doc.openElement("timeStamp");
    Checked r;
    switch (entry) {
      case Entry::Token:
        r.result = verifyTimeStampToken(*engine_, u8(bytes), n32(bytes), flavour, stamped, conservation);
        break;
      case Entry::Plain:
        r.result = verifyTimeStampTokenPlain(*engine_, u8(bytes), n32(bytes), conservation);
        break;
      case Entry::Reply:
        r.result = verifyTimeStampReply(*engine_, u8(bytes), n32(bytes), conservation);
        break;
      case Entry::File:
        r.result = verifyTimeStampTokenFile(*engine_, u8(bytes), n32(bytes), conservation);
        break;
    }
    doc.closeElement();
    engine_->setResultDocument(nullptr);
    const std::string path = dir_ + "/result" + std::to_string(++documents_) + ".xml";
    writeDocument(&doc, path);
    r.path = path;
    r.xml = doc.dump(false);
    r.stamp = engine_->signatureTimeStampTime();
    if (r.stamp) r.stampTime = r.stamp->genTime;
    engine_->signatureTimeStampTime().reset();
    return r;
  }

  // The documents read back by the outside tools, in one run.
  static std::vector<Checked>& judged(std::vector<Checked>& runs) {
    std::vector<std::string> paths;
    for (const Checked& r : runs) paths.push_back(r.path);
    std::vector<ResultValues> values = readBackAll(paths);
    for (size_t i = 0; i < runs.size(); ++i) runs[i].v = values[i];
    return runs;
  }
  static Checked judged(Checked r) {
    r.v = readBack(r.path);
    return r;
  }

  // Expectations every check meets: the grammar, one status, the result
  // matching it, an error text exactly with KO.
  void expectSound(const Checked& r) {
    EXPECT_TRUE(r.v.passesGrammar()) << r.xml;
    EXPECT_EQ(r.v.count("status"), 1u) << r.xml;
    const std::string status = r.v.get("/aubade/timeStamp/status");
    EXPECT_EQ(status, r.result == 255 ? "OK" : "KO") << r.xml;
    EXPECT_EQ(r.v.has("/aubade/timeStamp/errorMessage"), r.result != 255) << r.xml;
    if (r.result != 255) {
      EXPECT_FALSE(r.stampTime) << "a failed token set the reference time";
    }
  }

  void expectOutcome(const Checked& r, uint8_t result, const std::string& message) {
    expectSound(r);
    EXPECT_EQ(r.result, result) << r.xml;
    EXPECT_EQ(r.v.get("/aubade/timeStamp/errorMessage"), message);
  }

  std::string opensslVerify(const std::string& token, const std::string& ca) {
    const std::string out = sh("openssl ts -verify -data " + q(tsFile("doc.txt")) + " -in " + q(token) +
                               " -token_in -CAfile " + q(ca) + " 2>&1");
    return out.find("Verification: OK") != std::string::npos ? "OK" : "FAILED";
  }

  std::string dir_;
  int documents_ = 0;
  std::unique_ptr<CertificateStore> store_;
  std::unique_ptr<CaPathChecker> checker_;
  std::unique_ptr<VerificationEngine> engine_;
};

TEST_F(TokenTest, TokenItemsMatchOpensslText) {
  const std::string token = tsFile("token.tst");
  ASSERT_EQ(opensslVerify(token, orvo::testing::testPki().path("root.pem")), "OK");
  // The engine's CMS table stays as the token found it.
  ASSERT_TRUE(engine_->cmsCertificates().registerCertificate(
      u8(bytesOf(orvo::testing::testPki().path("ds0.der"))), n32(bytesOf(orvo::testing::testPki().path("ds0.der")))));
  Checked r = judged(check(bytesOf(token)));
  expectSound(r);
  ASSERT_EQ(r.result, 255) << r.xml;
  EXPECT_EQ(engine_->cmsCertificates().size(), 1u);

  const std::string text = bytesOf(tsFile("token.txt"));
  auto field = [&](const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return std::string();
    at += label.size();
    return text.substr(at, text.find('\n', at) - at);
  };
  // Serial by value, the time as the same instant, the imprint bytes.
  EXPECT_EQ(std::stoull(r.v.get("/aubade/timeStamp/timeStampSerial"), nullptr, 16),
            std::stoull(field("Serial number: "), nullptr, 16));
  const std::string date = r.v.get("/aubade/timeStamp/timeStampDate");
  EXPECT_EQ(sh("date -u -d " + q(field("Time stamp: ")) + " +%Y%m%d%H%M%SZ"), date);
  EXPECT_EQ(field("Hash Algorithm: "), "sha256");
  EXPECT_EQ(r.v.get("/aubade/timeStamp/timeStampImprintAlgorithm"), "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(r.v.get("/aubade/timeStamp/timeStampImprint"),
            sh("openssl dgst -sha256 -binary " + q(tsFile("doc.txt")) + " | base64 -w0"));
  // The authority: serial (CMS flavour), names, PEM as openssl prints it.
  EXPECT_EQ(r.v.get("/aubade/timeStamp/serial"), "3000");
  EXPECT_EQ(r.v.get("/aubade/timeStamp/subject/CN"), "Orvo Test TSA");
  EXPECT_EQ(r.v.get("/aubade/timeStamp/certificate") + "\n",
            sh("openssl x509 -in " + q(orvo::testing::testPki().path("tsa.pem"))) + "\n");
  EXPECT_EQ(r.v.get("/aubade/timeStamp/digestAlgorithm"), "2.16.840.1.101.3.4.2.1");
  EXPECT_FALSE(r.v.has("/aubade/timeStamp/verificationTime"));
  // Verified: genTime is the reference time.
  ASSERT_TRUE(r.stampTime);
  EXPECT_EQ(*r.stampTime, utc(date.c_str()));
}

TEST_F(TokenTest, RepliesAndTokenFiles) {
  struct Case {
    const char* what;
    std::string bytes;
    Entry entry;
    uint8_t result;
    const char* message;
  };
  const std::string token = bytesOf(tsFile("token.tst"));
  const Case cases[] = {
      {"granted reply", bytesOf(tsFile("reply.tsr")), Entry::Reply, 255, ""},
      {"SHA-1 imprint reply", bytesOf(tsFile("reply-sha1.tsr")), Entry::Reply, 255, ""},
      {"rejection", bytesOf(tsFile("reject.tsr")), Entry::Reply, 0, "Marca Temporale non valida"},
      {"a token given as reply", token, Entry::Reply, 0, "La busta PKCS#7 non contiene una Marca Temporale"},
      {"reply cut short", bytesOf(tsFile("reply.tsr")).substr(0, 300), Entry::Reply, 0,
       "La busta PKCS#7 non contiene una Marca Temporale"},
      {"token file", token, Entry::File, 255, ""},
      {"reply given as token file", bytesOf(tsFile("reply.tsr")), Entry::File, 0,
       "Il file non contiene un TimeStamp Token"},
      {"signed p7m given as token file", bytesOf(tsFile("cades.p7m")), Entry::File, 0,
       "Il file non contiene un TimeStamp Token"},
      {"signed p7m given as token", bytesOf(tsFile("cades.p7m")), Entry::Plain, 0,
       "La busta PKCS#7 non contiene una Marca Temporale"},
      {"token cut short", token.substr(0, token.size() / 2), Entry::Plain, 0,
       "La busta PKCS#7 non contiene una Marca Temporale"},
      {"empty", "", Entry::Plain, 0, "La busta PKCS#7 non contiene una Marca Temporale"},
  };
  std::vector<Checked> runs;
  for (const Case& c : cases) runs.push_back(check(c.bytes, c.entry));
  judged(runs);
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    const Checked& r = runs[i];
    SCOPED_TRACE(c.what);
    expectOutcome(r, c.result, c.message);
  }
}

TEST_F(TokenTest, AuthorityLookup) {
  // Without certificates: the authority's serial and issuer, then KO.
  std::vector<Checked> runs = {check(bytesOf(tsFile("nocert.tst"))),
                               check(bytesOf(tsFile("keyid-20200101000000.tst"))),
                               check(bytesOf(tsFile("keyid-nocert-20200101000000.tst")))};
  judged(runs);
  for (const Checked& r : runs) expectSound(r);
  const Checked& r = runs[0];
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.v.childNames("/aubade/timeStamp"),
            (std::vector<std::string>{"serial", "issuer", "errorMessage", "status"}));
  EXPECT_EQ(r.v.get("/aubade/timeStamp/serial"), "3000");
  EXPECT_EQ(r.v.get("/aubade/timeStamp/issuer/CN"), "Orvo Test Root CA");
  EXPECT_EQ(r.v.get("/aubade/timeStamp/errorMessage"), "Certificato del Firmatario non trovato");

  // By subject key identifier: found, and not found (no certificates).
  EXPECT_EQ(runs[1].result, 255) << runs[1].xml;
  EXPECT_EQ(runs[1].v.get("/aubade/timeStamp/subject/CN"), "Orvo Old TSA");
  // The authority is then named by its key identifier, in hexadecimal.
  EXPECT_EQ(runs[2].v.childNames("/aubade/timeStamp"),
            (std::vector<std::string>{"subjectKeyIdentifier", "errorMessage", "status"}));
  EXPECT_EQ(runs[2].v.get("/aubade/timeStamp/subjectKeyIdentifier").find_first_not_of("0123456789ABCDEF"),
            std::string::npos);
  EXPECT_EQ(runs[2].v.get("/aubade/timeStamp/subjectKeyIdentifier").size(), 40u);
  EXPECT_EQ(runs[2].v.get("/aubade/timeStamp/errorMessage"), "Certificato del Firmatario non trovato");
}

TEST_F(TokenTest, ImprintCoversTheSignatureOctets) {
  const std::string sig = bytesOf(tsFile("sig.bin"));
  ASSERT_EQ(sig.size(), 256u);
  std::string flipped = sig;
  flipped[100] ^= 1;
  // The OCTET STRING around the octets is not what was stamped.
  const std::string tlv = std::string("\x04\x82\x01\x00", 4) + sig;
  struct Case {
    const char* what;
    std::string token, value;
    TokenFlavour flavour;
    uint8_t result;
    const char* message;
  };
  const Case cases[] = {
      {"SHA-256 over the octets, PKCS#7 flavour", "sigtoken.tst", sig, TokenFlavour::Pkcs7, 255, ""},
      {"SHA-256 over the octets, CMS flavour", "sigtoken.tst", sig, TokenFlavour::Cms, 255, ""},
      {"SHA-512 over the octets", "sigtoken-sha512.tst", sig, TokenFlavour::Cms, 255, ""},
      {"another signature", "sigtoken.tst", flipped, TokenFlavour::Pkcs7, 0, "Marca Temporale non valida"},
      {"the octets with their TLV", "sigtoken.tst", tlv, TokenFlavour::Cms, 0, "Marca Temporale non valida"},
      {"no signature bytes", "sigtoken.tst", "", TokenFlavour::Cms, 0, "Marca Temporale non valida"},
      {"a token over the document", "token.tst", sig, TokenFlavour::Cms, 0, "Marca Temporale non valida"},
  };
  std::vector<Checked> runs;
  for (const Case& c : cases) {
    TimeStamped stamped;
    stamped.signatureValue = u8(c.value);
    stamped.signatureLength = n32(c.value);
    stamped.hasSignatureValue = true;
    runs.push_back(check(bytesOf(tsFile(c.token)), Entry::Token, false, stamped, c.flavour));
  }
  // A text stamped: the document's bytes, and other bytes.
  const std::string doc = bytesOf(tsFile("doc.txt"));
  const std::string other = doc + " ";
  for (const std::string* t : {&doc, &other}) {
    TimeStamped text;
    text.text = u8(*t);
    text.textLength = n32(*t);
    text.hasText = true;
    runs.push_back(check(bytesOf(tsFile("token.tst")), Entry::Token, false, text));
  }
  judged(runs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Checked& r = runs[i];
    SCOPED_TRACE(c.what);
    expectOutcome(r, c.result, c.message);
    EXPECT_EQ(r.v.has("/aubade/timeStamp/serial"), c.flavour == TokenFlavour::Cms);
  }
  // The same judgement by openssl over the octets.
  EXPECT_EQ(sh("openssl ts -verify -data " + q(tsFile("sig.bin")) + " -in " + q(tsFile("sigtoken.tst")) +
               " -token_in -CAfile " + q(orvo::testing::testPki().path("root.pem")) + " 2>&1 | tail -1"),
            "Verification: OK");
  const Checked& same = runs[std::size(cases)];
  const Checked& changed = runs[std::size(cases) + 1];
  expectSound(same);
  expectSound(changed);
  EXPECT_EQ(same.result, 255) << same.xml;
  EXPECT_EQ(changed.v.get("/aubade/timeStamp/errorMessage"), "Marca Temporale non valida");
}

// MD5 stamps nothing: neither as the imprint's algorithm (checked against
// no document at all) nor as the authority's digest. openssl ts -verify
// still accepts both; the SHA-256 token beside them passes both sides.
TEST_F(TokenTest, Md5StampsNothing) {
  struct Case {
    const char* what;
    std::string token;
    uint8_t result;
    const char* message;
  };
  const Case cases[] = {
      {"SHA-256 imprint and signature", "token.tst", 255, ""},
      {"MD5 imprint", "md5-imprint.tst", 0, "Algoritmo di digest non implementato"},
      {"MD5 signature digest", "md5-signed.tst", 0, "Algoritmo di digest non implementato"},
  };
  std::vector<Checked> runs;
  for (const Case& c : cases) runs.push_back(check(bytesOf(tsFile(c.token))));
  judged(runs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    expectOutcome(runs[i], cases[i].result, cases[i].message);
    EXPECT_EQ(sh("openssl ts -verify -data " + q(tsFile("doc.txt")) + " -in " + q(tsFile(cases[i].token)) +
                 " -token_in -CAfile " + q(orvo::testing::testPki().path("root.pem")) + " 2>&1 | tail -1"),
              "Verification: OK");
  }
}

TEST_F(TokenTest, DatedTokensUnderTheLegalRules) {
  struct Case {
    const char* token;
    bool conservation;
    bool sha1Rule;
    const char* date;  // verification date, or none
    uint8_t result;
    const char* message;
    const char* verificationTime;  // expected, or none
  };
  const Case cases[] = {
      // SHA-1: the limit is strict.
      {"sha1-20100830215959.tst", false, true, nullptr, 255, "", nullptr},
      {"sha1-20100830220000.tst", false, true, nullptr, 0,
       "Marca Temporale non conforme alle regole tecniche DigitPA", nullptr},
      {"sha1-20100830220000.tst", false, false, nullptr, 255, "", nullptr},
      {"sha256-20100830220000.tst", false, true, nullptr, 255, "", nullptr},
      // Conservation: none up to 2004-04-27 21:59:59 UTC, 5 years until
      // 2004-12-03 23:00 UTC, 20 years after.
      {"cons-20040427215959.tst", true, true, nullptr, 0,
       "Marca Temporale senza obbligo di conservazione", nullptr},
      {"cons-20040427215959.tst", false, true, nullptr, 255, "", nullptr},
      {"cons-20040427220000.tst", true, true, "20090427215959Z", 255, "", "090427215959Z"},
      {"cons-20040427220000.tst", true, true, "20090427220001Z", 0, "Marca Temporale scaduta",
       "090427220001Z"},
      {"cons-20040615120000.tst", true, true, nullptr, 0, "Marca Temporale scaduta", ""},
      {"cons-20040615120000.tst", true, true, "20090601000000Z", 255, "", "090601000000Z"},
      {"cons-20050115120000.tst", true, true, nullptr, 0, "Marca Temporale scaduta", ""},
      {"cons-20050115120000.tst", true, true, "20200101000000Z", 255, "", "200101000000Z"},
      {"cons-20050115120000.tst", false, true, nullptr, 255, "", nullptr},
      // The authority.
      {"noeku-20200101000000.tst", false, true, nullptr, 0,
       "Chiave non abilitata alla marcatura temporale", nullptr},
      {"late-20040615120000.tst", false, true, nullptr, 0, "Certificato di Marca non ancora valido",
       nullptr},
      {"tampered.tst", false, true, nullptr, 0, "Marca Temporale non verificata", nullptr},
      // Expired since genTime: valid, unless it expired before the CRLs
      // could still tell (2009-12-03 23:00 UTC without a CRL).
      {"expired-20110601120000.tst", false, true, nullptr, 255, "", nullptr},
      {"expired-20130101000000.tst", false, true, nullptr, 0, "Certificato di Marca scaduto", nullptr},
      {"short-20050601120000.tst", false, true, nullptr, 0,
       "Stato del certificato di marcatura non disponibile", nullptr},
  };
  std::vector<Checked> runs;
  for (const Case& c : cases) {
    engine_->options().sha1Aug2010Check = c.sha1Rule;
    ASSERT_EQ(engine_->setVerificationDate(c.date ? std::optional<time_t>(utc(c.date)) : std::nullopt), 255);
    runs.push_back(check(bytesOf(tsFile(c.token)), Entry::Plain, c.conservation));
  }
  judged(runs);
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    const Checked& r = runs[i];
    SCOPED_TRACE(std::string(c.token) + (c.conservation ? " conservation" : "") + (c.date ? c.date : ""));
    expectOutcome(r, c.result, c.message);
    EXPECT_EQ(r.v.has("/aubade/timeStamp/verificationTime"), c.verificationTime != nullptr) << r.xml;
    if (c.verificationTime && *c.verificationTime) {
      EXPECT_EQ(r.v.get("/aubade/timeStamp/verificationTime"), c.verificationTime);
    }
    EXPECT_EQ(r.v.get("/aubade/timeStamp/certExpired"),
              std::string(c.token).rfind("expired-2011", 0) == 0 ? "120101000000Z" : "");
    if (c.result == 255) {
      ASSERT_TRUE(r.stampTime);
      EXPECT_EQ(*r.stampTime, utc(r.v.get("/aubade/timeStamp/timeStampDate").c_str()));
    }
  }
  engine_->setVerificationDate(std::nullopt);
  // openssl agrees on the dated tokens it can read.
  const std::string oldRoot = tsFile("oldroot.pem");
  EXPECT_EQ(opensslVerify(tsFile("cons-20040427215959.tst"), oldRoot), "OK");
  EXPECT_EQ(opensslVerify(tsFile("sha1-20100830220000.tst"), oldRoot), "OK");
  EXPECT_EQ(opensslVerify(tsFile("tampered.tst"), oldRoot), "FAILED");
  EXPECT_EQ(opensslVerify(tsFile("noeku-20200101000000.tst"), oldRoot), "FAILED");
}

TEST_F(TokenTest, AuthoritiesTheDeviceOrThePathRefuse) {
  // openssl accepts an EC authority; this device checks RSA only: never OK.
  EXPECT_EQ(opensslVerify(tsFile("ec-20200101000000.tst"), tsFile("oldroot.pem")), "OK");
  std::vector<Checked> runs = {check(bytesOf(tsFile("ec-20200101000000.tst"))),
                               check(bytesOf(tsFile("pkitsa-20040615120000.tst")))};
  // Without its CA in the list.
  store_->clearAll();
  runs.push_back(check(bytesOf(tsFile("rsa-20200101000000.tst"))));
  judged(runs);
  for (const Checked& r : runs) {
    expectSound(r);
    EXPECT_EQ(r.result, 0) << r.xml;
  }
  EXPECT_EQ(runs[2].v.get("/aubade/timeStamp/errorMessage"), "Certificato di CA non trovato");
}

TEST_F(TokenTest, SigningCertificateAttributeWhenChecked) {
  const char* kSha256 = "2.16.840.1.101.3.4.2.1";
  const char* kV2Wrong = "L'attributo SigningCertificateV2 non identifica il firmatario";
  struct Case {
    const char* token;
    bool on;
    uint8_t result;
    const char* message;
    const char* v2Item;  // its text, or none
    bool v1Item;
  };
  const Case cases[] = {
      {"token.tst", true, 255, "", kSha256, false},
      {"rsa-20200101000000.tst", true, 255, "", kSha256, false},
      {"essv2-resigned.tst", true, 255, "", kSha256, false},
      {"essv1.tst", true, 255, "", nullptr, true},
      {"token.tst", false, 255, "", nullptr, false},
      {"essv1.tst", false, 255, "", nullptr, false},
      {"noess-20200101000000.tst", true, 0, "Attributo SigningCertificate non presente", nullptr, false},
      {"noess-20200101000000.tst", false, 255, "", nullptr, false},
      // The authority named otherwise, or by no hash at all.
      {"essv2-uri.tst", true, 0, kV2Wrong, kSha256, false},
      {"essv2-flipped.tst", true, 0, kV2Wrong, kSha256, false},
      {"essv2-empty.tst", true, 0, kV2Wrong, kSha256, false},
      {"essv2-unknown.tst", true, 0, kV2Wrong, "1.2.3.4", false},
      {"essv2-flipped.tst", false, 255, "", nullptr, false},
  };
  std::vector<Checked> runs;
  for (const Case& c : cases) {
    engine_->options().signingCertificateCheck = c.on;
    runs.push_back(check(bytesOf(tsFile(c.token))));
  }
  judged(runs);
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    const Checked& r = runs[i];
    SCOPED_TRACE(std::string(c.token) + (c.on ? " on" : " off"));
    expectOutcome(r, c.result, c.message);
    EXPECT_TRUE(r.v.has("/aubade/timeStamp/signedAttributes/messageDigest"));
    EXPECT_EQ(r.v.has("/aubade/timeStamp/signedAttributes/signingCertificateV2"), c.v2Item != nullptr)
        << r.xml;
    if (c.v2Item) {
      EXPECT_EQ(r.v.get("/aubade/timeStamp/signedAttributes/signingCertificateV2"), c.v2Item);
    }
    EXPECT_EQ(r.v.has("/aubade/timeStamp/signedAttributes/signingCertificate"), c.v1Item) << r.xml;
  }
}

// The tokens and authorities the time-stamp client refuses are refused
// here too: an authority whose extendedKeyUsage is not timeStamping alone
// and critical, no signing-certificate attribute (checked by default), a
// second signer, a genTime past the clock (five minutes allowed), a
// signingTime outside the authority's validity. openssl ts -verify (at
// genTime) refuses the first three and passes the last two (marked: it
// reads neither the time nor the signingTime).
TEST_F(TokenTest, TokensAreJudgedAsTheTimeStampClientJudgesThem) {
  EngineOptions defaults;
  ASSERT_TRUE(defaults.signingCertificateCheck);
  // Tokens dated from now, over doc.txt, by the corpus's old authority.
  auto datedFromNow = [&](const std::string& name, long seconds) {
    const std::string base = dir_ + "/" + name;
    const std::string hash = sh("openssl dgst -sha256 -r " + q(tsFile("doc.txt")) + " | cut -d' ' -f1");
    orvo::testing::writeFile(base + ".cnf",
                             "asn1=SEQUENCE:tst\n[tst]\nversion=INTEGER:1\npolicy=OID:1.2.3.4\n"
                             "imprint=SEQUENCE:imprint\nserial=INTEGER:9\ngenTime=GENTIME:" +
                                 verifytest::opensslTime(seconds) +
                                 "\n[imprint]\nalg=SEQUENCE:alg\nhash=FORMAT:HEX,OCTETSTRING:" + hash +
                                 "\n[alg]\noid=OID:sha256\n");
    EXPECT_EQ(sh("openssl asn1parse -genconf " + q(base + ".cnf") + " -noout -out " + q(base + ".tstinfo") +
                 " >/dev/null && openssl cms -sign -binary -nodetach -cades -md sha256 -econtent_type "
                 "id-smime-ct-TSTInfo -nosmimecap -signer " + q(tsFile("oldtsa.pem")) + " -inkey " +
                 q(tsFile("oldtsa.key")) + " -in " + q(base + ".tstinfo") + " -outform DER -out " +
                 q(base + ".tst") + " && echo ok"),
              "ok");
    return base + ".tst";
  };
  const char* kNotTsa = "Chiave non abilitata alla marcatura temporale";
  const char* kNotValid = "Marca Temporale non valida";
  struct Case {
    std::string token;
    uint8_t result;
    const char* message;
    const char* openssl;
  };
  const Case cases[] = {
      {tsFile("rsa-20200101000000.tst"), 255, "", "OK"},
      {tsFile("eku-noncritical-20200101000000.tst"), 0, kNotTsa, "FAILED"},
      {tsFile("eku-more-20200101000000.tst"), 0, kNotTsa, "FAILED"},
      {tsFile("noess-20200101000000.tst"), 0, "Attributo SigningCertificate non presente", "FAILED"},
      {tsFile("twosigners-20200101000000.tst"), 0, kNotValid, "FAILED"},
      {datedFromNow("future", 30 * verifytest::kDay), 0, kNotValid, "OK"},
      {datedFromNow("soon", 60), 255, "", "OK"},
      {tsFile("expired-20111231235958.tst"), 0, kNotValid, "OK"},
      {tsFile("expired-20110601120000.tst"), 255, "", "OK"},
  };
  std::vector<Checked> runs;
  for (const Case& c : cases) runs.push_back(check(bytesOf(c.token)));
  judged(runs);
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.token);
    expectOutcome(runs[i], c.result, c.message);
    // openssl at the token's genTime, so an authority expired since
    // then is judged as at the stamp.
    const std::string genTime = sh("openssl ts -reply -in " + q(c.token) +
                                   " -token_in -text | sed -n 's/^Time stamp: //p'");
    const std::string at = sh("date -u -d " + q(genTime) + " +%s");
    const std::string out = sh("openssl ts -verify -data " + q(tsFile("doc.txt")) + " -in " + q(c.token) +
                               " -token_in -CAfile " + q(tsFile("oldroot.pem")) + " -attime " + at + " 2>&1");
    EXPECT_EQ(out.find("Verification: OK") != std::string::npos ? "OK" : "FAILED", std::string(c.openssl))
        << out;
  }
}

// A time-stamp authority's key is reserved for time-stamps (RFC 3161 §2.3):
// a certificate of the trusted root with critical timeStamping alone whose
// key also signs certificates or CRLs, or that is a CA's, signs no valid
// reply; the message names why. openssl ts -verify refuses the first two
// ("unsuitable certificate purpose"); it reads no cA flag of the authority.
TEST_F(TokenTest, AnAuthorityWhoseKeyAlsoCertifiesSignsNoValidStamp) {
  const std::string hex = sh("printf '' | openssl dgst -sha256 -r | cut -d' ' -f1");
  const std::string notTsa = "Chiave non abilitata alla marcatura temporale: ";
  const struct {
    const char* mode;
    std::string message;
    const char* openssl;
  } cases[] = {
      {"", "", "Verification: OK"},
      {"keycertsign", notTsa + "keyUsage keyCertSign: la chiave firma anche certificati",
       "unsuitable certificate purpose"},
      {"crlsign", notTsa + "keyUsage cRLSign: la chiave firma anche CRL", "unsuitable certificate purpose"},
      {"catrue", notTsa + "basicConstraints cA: il certificato e' di una CA", "Verification: OK"},
  };
  std::vector<Checked> runs;
  std::vector<std::string> replies;
  for (const auto& c : cases) {
    replies.push_back(dir_ + "/" + (*c.mode ? c.mode : "normal") + ".tsr");
    orvo::testing::writeFile(replies.back(), orvo::testing::tsaModeReply(c.mode, hex));
    runs.push_back(check(bytesOf(replies.back()), Entry::Reply));
  }
  judged(runs);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].mode);
    expectOutcome(runs[i], cases[i].message.empty() ? 255 : 0, cases[i].message);
    const std::string out = sh("openssl ts -verify -digest " + hex + " -in " + q(replies[i]) + " -CAfile " +
                               q(orvo::testing::testPki().path("root.pem")) + " 2>&1");
    EXPECT_NE(out.find(cases[i].openssl), std::string::npos) << out;
  }
}

TEST_F(TokenTest, OnlyVerifiedTokensSetTheReferenceTimeTheEarliestCounts) {
  const std::string older = bytesOf(tsFile("sha256-20100830220000.tst"));
  const std::string newer = bytesOf(tsFile("rsa-20200101000000.tst"));
  auto runKeeping = [&](const std::string& token) {
    XmlDocument doc;
    writeResultHeader(&doc, engine_->headerOptions(false, 0));
    engine_->setResultDocument(&doc);
    doc.openElement("signatureTimeStamp");
    uint8_t result = verifyTimeStampTokenPlain(*engine_, u8(token), n32(token), false);
    engine_->setResultDocument(nullptr);
    return result;
  };
  EXPECT_EQ(runKeeping(bytesOf(tsFile("tampered.tst"))), 0);
  EXPECT_FALSE(engine_->signatureTimeStampTime());
  EXPECT_EQ(runKeeping(newer), 255);
  EXPECT_EQ(runKeeping(older), 255);
  EXPECT_EQ(engine_->signatureTimeStampTime()->genTime, utc("20100830220000Z"));
  EXPECT_EQ(runKeeping(newer), 255);
  EXPECT_EQ(engine_->signatureTimeStampTime()->genTime, utc("20100830220000Z"));
  EXPECT_EQ(runKeeping(bytesOf(tsFile("tampered.tst"))), 0);
  EXPECT_EQ(engine_->signatureTimeStampTime()->genTime, utc("20100830220000Z"));
  EXPECT_EQ(engine_->getLastError(), 5201);
}

// TSAs of the path PKI's inter, revoked in inter's CRL served by httpfix.
class RevokedAuthorityTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    ASSERT_EQ(store_->addCaFile(verifytest::pki("root.der").c_str()), 255);
    ASSERT_EQ(store_->addCaFile(verifytest::pki("inter.der").c_str()), 255);
    engine_->options().crlCheckTimeStamp = true;
  }

  // A TSA leaf of inter with inter's CRL as distribution point, valid
  // from two days ago.
  std::string tsa(const std::string& name, const std::string& serialHex,
                  const std::string& crl = "inter.crl") {
    const time_t now = std::time(nullptr);
    return world_.tsaLeaf(name, "inter", serialHex, crl,
                          std::make_pair(now - 2 * verifytest::kDay, now + 3650 * verifytest::kDay));
  }
  std::string token(const std::string& leaf, time_t genTime) { return bytesOf(world_.tokenAt(leaf, genTime)); }
  void revokedAt(const std::string& serialHex, time_t when) { world_.revokedAt("inter", serialHex, when); }

  // A revocation after genTime: the leaf's serial, the `openssl ca
  // -revoke` options, and its tokens' message ("" for OK).
  struct ReasonCase {
    const char* name;
    const char* serial;
    std::string how;
    const char* message;
  };
  // A token of each leaf at genTime, judged as its case says.
  void expectTokens(const std::vector<std::string>& leaves, const std::vector<ReasonCase>& cases, time_t genTime) {
    std::vector<Checked> runs;
    for (const std::string& leaf : leaves) runs.push_back(check(token(leaf, genTime)));
    judged(runs);
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      expectOutcome(runs[i], *cases[i].message ? 0 : 255, cases[i].message);
    }
  }

  verifytest::CrlWorld world_;
};

TEST_F(RevokedAuthorityTest, StateAtGenTime) {
  // The leaves started two days ago; their tokens were stamped an hour
  // ago (a genTime still to come is no stamp).
  const time_t genTime = std::time(nullptr) - 3600;
  const std::string good = tsa("tsa-good", "7001");
  const std::string before = tsa("tsa-before", "7002");
  const std::string after = tsa("tsa-after", "7003");
  const std::string held = tsa("tsa-held", "7004");
  const std::string nowhere = tsa("tsa-nowhere", "7006", "missing.crl");
  world_.revoke("inter", before, "-crl_reason keyCompromise");
  world_.revoke("inter", after, "-crl_reason superseded");
  world_.revoke("inter", held, "-crl_hold 1.2.840.10040.2.2");
  revokedAt("7002", genTime - 60);
  revokedAt("7003", genTime + 60);
  revokedAt("7004", genTime - 60);
  world_.crl("inter.crl", "inter", -60, 30 * verifytest::kDay);

  struct Case {
    std::string leaf;
    uint8_t result;
    const char* message;
  };
  const Case cases[] = {
      {good, 255, ""},
      {before, 0, "Certificato di Marca revocato"},
      {after, 255, ""},
      {held, 0, "Certificato di Marca sospeso"},
  };
  std::vector<Checked> runs;
  for (const Case& c : cases) runs.push_back(check(token(c.leaf, genTime)));
  // No CRL to be had at the distribution point: no verdict.
  runs.push_back(check(token(nowhere, genTime)));
  judged(runs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Checked& r = runs[i];
    SCOPED_TRACE(c.leaf);
    expectOutcome(r, c.result, c.message);
  }
  expectSound(runs.back());
  EXPECT_EQ(runs.back().result, 0) << runs.back().xml;
}

// An authority revoked after genTime: its earlier tokens stay good only
// when the CRL entry's reason says its key was not compromised
// (unspecified, affiliationChanged, superseded, cessationOfOperation);
// keyCompromise, cACompromise or no reason at all leave none of its tokens
// good, whenever stamped. A hold after genTime is judged by its date.
// openssl verify -crl_check weighs neither dates nor reasons: it refuses
// every one of these authorities at genTime, the spared ones too.
TEST_F(RevokedAuthorityTest, ReasonOfARevocationAfterGenTime) {
  const time_t genTime = std::time(nullptr) - 3600;
  const std::vector<ReasonCase> cases = {
      {"keyCompromise", "7101", "-crl_reason keyCompromise", "Certificato di Marca revocato"},
      {"no reason", "7102", "", "Certificato di Marca revocato"},
      {"cACompromise", "7103", "-crl_reason CACompromise", "Certificato di Marca revocato"},
      {"compromised with a date", "7104",
       "-crl_compromise " + verifytest::utcText(genTime + 30, "%Y%m%d%H%M%SZ"), "Certificato di Marca revocato"},
      {"unspecified", "7105", "-crl_reason unspecified", ""},
      {"affiliationChanged", "7106", "-crl_reason affiliationChanged", ""},
      {"superseded", "7107", "-crl_reason superseded", ""},
      {"cessationOfOperation", "7108", "-crl_reason cessationOfOperation", ""},
      {"certificateHold", "7109", "-crl_hold 1.2.840.10040.2.2", ""},
  };
  std::vector<std::string> leaves;
  for (const ReasonCase& c : cases) {
    leaves.push_back(tsa(std::string("tsa-") + c.serial, c.serial));
    world_.revoke("inter", leaves.back(), c.how);
    revokedAt(c.serial, genTime + 60);
  }
  const std::string pem = world_.crl("inter.crl", "inter", -60, 30 * verifytest::kDay);
  const std::string chain = world_.dir() + "/chain.pem";
  orvo::testing::writeFile(chain, orvo::testing::readFile(verifytest::pki("root.pem")) +
                                      orvo::testing::readFile(verifytest::pki("inter.pem")));
  expectTokens(leaves, cases, genTime);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string out = sh("openssl verify -crl_check -attime " + std::to_string(genTime) +
                               " -purpose timestampsign -CAfile " + q(chain) + " -CRLfile " + q(pem) + " " +
                               q(leaves[i] + ".pem") + " 2>&1");
    EXPECT_EQ(out.find(": OK"), std::string::npos) << out;
  }
}

// A token's accuracy widens the instant its authority is judged at: it
// signed somewhere between genTime - accuracy and genTime + accuracy, so it
// must already have been valid at the first and neither revoked (for any
// reason), held nor expired by the last (RFC 3161 §2.4.2). A token without
// accuracy, or with half a second of it (a second, rounded up), stays
// valid beside the same revocation a minute after genTime. openssl ts
// -verify at genTime accepts every one of these tokens: it weighs neither
// the accuracy nor any revocation.
TEST_F(RevokedAuthorityTest, AccuracyWidensTheInstantTheAuthorityIsJudgedAt) {
  const time_t now = std::time(nullptr);
  const time_t genTime = now - 2 * 3600;
  const std::string hour = "secs=INTEGER:3600", halfSecond = "millis=IMPLICIT:0,INTEGER:500";
  const std::string superseded = tsa("tsa-acc-superseded", "7801");
  const std::string held = tsa("tsa-acc-held", "7802");
  const std::string tsaExtensions =
      "keyUsage = critical,digitalSignature\nextendedKeyUsage = critical,timeStamping\n"
      "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\ncrlDistributionPoints = URI:" +
      world_.url("inter.crl") + "\n";
  const std::string endsAfter = world_.leafBetween("tsa-acc-ends", "inter", "7803", tsaExtensions,
                                                   now - 2 * verifytest::kDay, genTime + 600);
  const std::string startsBefore = world_.leafBetween("tsa-acc-starts", "inter", "7804", tsaExtensions,
                                                      genTime - 600, now + 3650 * verifytest::kDay);
  world_.revoke("inter", superseded, "-crl_reason superseded");
  world_.revoke("inter", held, "-crl_hold 1.2.840.10040.2.2");
  revokedAt("7801", genTime + 60);
  revokedAt("7802", genTime + 60);
  world_.crl("inter.crl", "inter", -60, 30 * verifytest::kDay);
  const struct {
    const char* name;
    std::string leaf, accuracy;
    const char* message;  // "" for OK
  } rows[] = {
      {"superseded after genTime, no accuracy", superseded, "", ""},
      {"superseded within the accuracy", superseded, hour, "Certificato di Marca revocato"},
      {"superseded after half a second of accuracy", superseded, halfSecond, ""},
      {"held after genTime, no accuracy", held, "", ""},
      {"held within the accuracy", held, hour, "Certificato di Marca sospeso"},
      {"expired after genTime, no accuracy", endsAfter, "", ""},
      {"expired within the accuracy", endsAfter, hour, "Certificato di Marca scaduto"},
      {"valid from before genTime, no accuracy", startsBefore, "", ""},
      {"valid from within the accuracy", startsBefore, hour, "Certificato di Marca non ancora valido"},
  };
  const std::string chain = world_.dir() + "/chain.pem";
  orvo::testing::writeFile(chain, orvo::testing::readFile(verifytest::pki("root.pem")) +
                                      orvo::testing::readFile(verifytest::pki("inter.pem")));
  std::vector<Checked> runs;
  std::vector<std::string> tokens;
  for (const auto& row : rows) {
    tokens.push_back(world_.tokenAt(row.leaf, genTime, std::string(64, 'a'), "", row.accuracy));
    runs.push_back(check(bytesOf(tokens.back())));
  }
  judged(runs);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    expectOutcome(runs[i], *rows[i].message ? 0 : 255, rows[i].message);
    if (runs[i].result == 255) {
      ASSERT_TRUE(runs[i].stamp);
      EXPECT_EQ(runs[i].stamp->genTime, genTime);
      EXPECT_EQ(runs[i].stamp->accuracy, rows[i].accuracy == halfSecond ? 1 : 0);
    }
    const std::string out = sh("openssl ts -verify -digest " + std::string(64, 'a') + " -in " + q(tokens[i]) +
                               " -token_in -attime " + std::to_string(genTime) + " -CAfile " + q(chain) + " 2>&1");
    EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
  }
}

// The same rule when the authority's state comes from an OCSP answer (its
// CA's, made by `openssl ocsp` from the CA database): the answer's
// revocationReason decides, and an answer without one spares nothing.
// openssl ocsp reads every answer as "revoked".
TEST_F(RevokedAuthorityTest, ReasonOfAnOcspRevocationAfterGenTime) {
  engine_->options().ocspCheck = true;
  const time_t now = std::time(nullptr);
  const time_t genTime = now - 3600;
  const std::vector<ReasonCase> cases = {
      {"keyCompromise", "7601", "-crl_reason keyCompromise", "Certificato di Marca revocato"},
      {"no reason", "7602", "", "Certificato di Marca revocato"},
      {"superseded", "7603", "-crl_reason superseded", ""},
      {"cessationOfOperation", "7604", "-crl_reason cessationOfOperation", ""},
  };
  std::vector<std::string> leaves;
  for (const ReasonCase& c : cases) {
    const std::string name = std::string("tsa-ocsp-") + c.serial;
    leaves.push_back(world_.leafBetween(
        name, "inter", c.serial,
        "keyUsage = critical,digitalSignature\nextendedKeyUsage = critical,timeStamping\n"
        "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
        "authorityInfoAccess = OCSP;URI:" + world_.replyUrl(name + ".resp") + "\n",
        now - 2 * verifytest::kDay, now + 3650 * verifytest::kDay));
    world_.revoke("inter", leaves.back(), c.how);
    revokedAt(c.serial, genTime + 60);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string file = std::string("tsa-ocsp-") + cases[i].serial + ".resp";
    const std::string req = world_.dir() + "/" + file + ".req";
    ASSERT_EQ(orvo::testing::run(
                  "openssl ocsp -issuer " + q(verifytest::pki("inter.pem")) + " -cert " + q(leaves[i] + ".pem") +
                  " -no_nonce -reqout " + q(req) + " >/dev/null 2>&1 && openssl ocsp -index " +
                  q(world_.index("inter")) + " -CA " + q(verifytest::pki("inter.pem")) + " -rsigner " +
                  q(verifytest::pki("inter.pem")) + " -rkey " + q(verifytest::pki("inter.key")) + " -reqin " +
                  q(req) + " -respout " + q(world_.www(file)) + " -ndays 7 >/dev/null 2>&1"),
              0);
    const std::string out = sh("openssl ocsp -issuer " + q(verifytest::pki("inter.pem")) + " -cert " +
                               q(leaves[i] + ".pem") + " -respin " + q(world_.www(file)) + " -noverify 2>&1");
    EXPECT_NE(out.find("revoked"), std::string::npos) << out;
  }
  expectTokens(leaves, cases, genTime);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_GE(world_.requests(std::string("tsa-ocsp-") + cases[i].serial + ".resp", "reply"), 1);
  }
}

// A CA of the authority's path revoked by its issuer after genTime: for
// cACompromise (or no reason) none of the tokens under it are good; for
// superseded they are. openssl verify -crl_check_all refuses both.
TEST_F(RevokedAuthorityTest, ReasonOfACaRevocationAfterGenTime) {
  engine_->options().caCrlCheck = true;
  const time_t genTime = std::time(nullptr) - 3600;
  const time_t now = std::time(nullptr);
  const std::vector<ReasonCase> cases = {
      {"cACompromise", "7201", "-crl_reason CACompromise", "Certificato di CA revocato"},
      {"no reason", "7202", "", "Certificato di CA revocato"},
      {"superseded", "7203", "-crl_reason superseded", ""},
  };
  std::vector<std::string> leaves, cas;
  for (const ReasonCase& c : cases) {
    const std::string name = std::string("tsaca-") + c.serial;
    const std::string ca = world_.leafBetween(name, "root", c.serial,
                                              "basicConstraints = critical,CA:true\n"
                                              "keyUsage = critical,keyCertSign,cRLSign\n"
                                              "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
                                              "crlDistributionPoints = URI:" + world_.url("root.crl") + "\n",
                                              now - 2 * verifytest::kDay, now + 3650 * verifytest::kDay,
                                              verifytest::pki("inter2.key"));
    orvo::testing::writeFile(ca + ".key", orvo::testing::readFile(verifytest::pki("inter2.key")));
    ASSERT_EQ(store_->addCaFile((ca + ".der").c_str()), 255);
    leaves.push_back(world_.tsaLeaf(std::string("tsa-") + c.serial, ca, "7301", name + ".crl",
                                    std::make_pair(now - 2 * verifytest::kDay, now + 3650 * verifytest::kDay)));
    world_.crl(name + ".crl", ca, -60, 30 * verifytest::kDay);
    world_.revoke("root", ca, c.how);
    world_.revokedAt("root", c.serial, genTime + 60);
    cas.push_back(ca);
  }
  const std::string rootCrl = world_.crl("root.crl", "root", -60, 30 * verifytest::kDay);
  expectTokens(leaves, cases, genTime);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string crls = world_.dir() + "/crls-" + cases[i].serial + ".pem";
    orvo::testing::writeFile(crls, orvo::testing::readFile(rootCrl) +
                                       orvo::testing::readFile(world_.dir() + "/tsaca-" + cases[i].serial +
                                                               ".crl.pem"));
    const std::string out =
        sh("openssl verify -crl_check_all -attime " + std::to_string(genTime) + " -purpose timestampsign -CAfile " +
           q(verifytest::pki("root.pem")) + " -untrusted " + q(cas[i] + ".pem") + " -CRLfile " + q(crls) + " " +
           q(leaves[i] + ".pem") + " 2>&1");
    EXPECT_EQ(out.find(": OK"), std::string::npos) << out;
  }
}

// The TSTInfo's tsa field names the authority whose certificate verifies
// the token: its subject or a subjectAltName entry, names matched as
// everywhere else. openssl ts -verify judges every row the same.
TEST_F(RevokedAuthorityTest, TsaFieldNamesTheSigningAuthority) {
  engine_->options().crlCheckTimeStamp = false;
  const time_t now = std::time(nullptr);
  const time_t genTime = now - 3600;
  const std::string plain = tsa("tsa-named", "7401");
  const std::string alt = world_.leafBetween(
      "tsa-alt", "inter", "7402",
      "keyUsage = critical,digitalSignature\nextendedKeyUsage = critical,timeStamping\n"
      "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
      "subjectAltName = DNS:tsa.example.test,dirName:altdir\n[altdir]\nCN = Alt Authority\n",
      now - 2 * verifytest::kDay, now + 3650 * verifytest::kDay);
  struct Case {
    const char* name;
    std::string leaf;
    std::string tsa;
    bool valid;
  };
  const Case cases[] = {
      {"no tsa field", plain, "", true},
      {"its subject", plain, "dir:tsa-named", true},
      {"its subject, other case and spaces", plain, "dir:  TSA-Named ", true},
      {"another authority", plain, "dir:Other Authority", false},
      {"a name it does not hold", plain, "dns:tsa.example.test", false},
      {"its alternative DNS name", alt, "dns:tsa.example.test", true},
      {"another DNS name", alt, "dns:other.example.test", false},
      {"a directory name of its alternative names", alt, "dir:Alt Authority", true},
      {"its subject beside alternative names", alt, "dir:tsa-alt", true},
  };
  const std::string chain = world_.dir() + "/chain.pem";
  orvo::testing::writeFile(chain, orvo::testing::readFile(verifytest::pki("root.pem")) +
                                      orvo::testing::readFile(verifytest::pki("inter.pem")));
  std::vector<Checked> runs;
  std::vector<std::string> tokens;
  for (const Case& c : cases) {
    tokens.push_back(world_.tokenAt(c.leaf, genTime, std::string(64, 'a'), c.tsa));
    runs.push_back(check(bytesOf(tokens.back())));
  }
  judged(runs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    expectOutcome(runs[i], cases[i].valid ? 255 : 0, cases[i].valid ? "" : "Marca Temporale non valida");
    const std::string out = sh("openssl ts -verify -digest " + std::string(64, 'a') + " -in " + q(tokens[i]) +
                               " -token_in -CAfile " + q(chain) + " 2>&1");
    EXPECT_EQ(out.find("Verification: OK") != std::string::npos, cases[i].valid) << out;
  }
}

// Signature time-stamps through the PKCS#7 file worker and the signer walk:
// the token judged against its signer's signature octets, its genTime the
// signer's reference time.
TEST(SignatureTimeStamp, CadesTSignersAreJudgedAtTheirStamp) {
  verifytest::VerifyHarness harness(orvo::testing::testPki().dir);
  struct Case {
    const char* file;
    bool valid;
    const char* tokenMessage;
    const char* signerMessage;
  };
  const Case cases[] = {
      {"cades-t.p7m", true, "", ""},
      {"cades-t-other.p7m", false, "Marca Temporale non valida", "Marca Temporale non valida"},
      {"cades-t-tampered.p7m", false, "Marca Temporale non verificata", "Marca Temporale non valida"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // openssl checks the signature, which the stamp does not touch.
    EXPECT_EQ(sh("openssl cms -verify -binary -inform DER -in " + q(tsFile(c.file)) + " -CAfile " +
                 q(orvo::testing::testPki().path("root.pem")) + " -out /dev/null 2>&1 | tail -1"),
              "CMS Verification successful");
    verifytest::HarnessRun run = harness.runPkcs7(tsFile(c.file));
    EXPECT_EQ(run.grammarStatus, 0) << run.grammarMessages;
    EXPECT_EQ(run.valid, c.valid) << run.dump;
    ResultValues v = readBack(run.path);
    const std::string stamp = "/aubade/signedData/signer/signatureTimeStamp";
    EXPECT_EQ(v.get(stamp + "/status"), c.valid ? "OK" : "KO") << run.dump;
    EXPECT_EQ(v.get(stamp + "/errorMessage"), c.tokenMessage);
    EXPECT_FALSE(v.has(stamp + "/serial"));
    EXPECT_EQ(v.get(stamp + "/subject/CN"), "Orvo Test TSA");
    EXPECT_EQ(v.get("/aubade/signedData/signer/errorMessage"), c.signerMessage) << run.dump;
    // Judged at the stamp, or failed by it: no verification time.
    EXPECT_FALSE(v.has("/aubade/signedData/signer/verificationTime")) << run.dump;
  }
}

}  // namespace
