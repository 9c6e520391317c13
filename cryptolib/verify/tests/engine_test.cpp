// The verifier object: the SHA-1 and envelope rules over their instants,
// the content digests through the built-in soft token judged by openssl
// dgst, the verification date, and failures written into the document.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ContentDigests.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "MessageTable.h"
#include "PKCS11Module.h"
#include "RevocationItems.h"
#include "SignerStatusCheck.h"
#include "ResultTestUtil.h"
#include "SignatureRules.h"
#include "SoftToken.h"
#include "TimeValue.h"
#include "VerificationEngine.h"
#include "VerifyClock.h"
#include "XmlDocument.h"
#include "testsupport.h"

namespace {

using namespace verify;
using namespace verify::testutil;

// 21:59:59 UTC is 23:59:59 on 30 June in Italian summer time (UTC+2), so this is the last second
// that still counts as "not after 30 June 2011". The cases below use it and the second after it to
// hold the comparison inclusive.
constexpr time_t kLimit = 1309471199;  // 2011-06-30 21:59:59 UTC

TEST(SignatureRules, DecideByCertificateTimeStampsAndVerificationDate) {
  // before is one whole day under the limit, 2011-06-29 21:59:59 UTC, and after is the first
  // refused second, 22:00:00 on the 30th. The cases point at these locals, so they must outlive
  // the table.
  const time_t before = kLimit - 86400, limit = kLimit, after = kLimit + 1;
  struct Case {
    const char* name;
    // 0 switches the rule off, 1 is the weak mode and 2 the strong one. They differ only when
    // there is no time-stamp: weak then lets the verification date decide, strong ignores it.
    uint8_t mode;
    // A null pointer means that the time is not known, which is not the same as a time of zero.
    const time_t *notBefore, *signatureTs, *externalTs, *date;
    // The rows fix the order of the decisions. A missing or late certificate time gives 5223 even
    // with an early time-stamp; then a stamp after the limit gives 5223, the external one too when
    // the signature's own is early. With no stamp the answer is 5224, unless the mode is weak and
    // the date is not past the limit.
    int32_t sha1;
  } cases[] = {
      {"off", 0, &after, nullptr, nullptr, nullptr, kNoError},
      {"certificate after the limit", 1, &after, &before, nullptr, &before, 5223},
      {"certificate at the limit, no time-stamp, strong", 2, &limit, nullptr, nullptr, nullptr, 5224},
      {"no certificate time", 1, nullptr, &before, nullptr, nullptr, 5223},
      {"signature time-stamp before", 2, &before, &before, nullptr, nullptr, kNoError},
      {"signature time-stamp at the limit", 2, &before, &limit, nullptr, nullptr, kNoError},
      {"signature time-stamp after", 2, &before, &after, nullptr, nullptr, 5223},
      {"both stamps, external after", 2, &before, &before, &after, nullptr, 5223},
      {"both stamps, external before", 2, &before, &before, &before, nullptr, kNoError},
      {"external only, before", 2, &before, nullptr, &before, nullptr, kNoError},
      {"external only, after", 1, &before, nullptr, &after, nullptr, 5223},
      {"weak, no date", 1, &before, nullptr, nullptr, nullptr, 5224},
      {"weak, date 2011-06-30 21:00", 1, &before, nullptr, nullptr, &before, kNoError},
      {"weak, date 2011-06-30 21:59:59", 1, &before, nullptr, nullptr, &limit, kNoError},
      {"weak, date 2011-06-30 22:00:00", 1, &before, nullptr, nullptr, &after, 5224},
      {"strong, date before", 2, &before, nullptr, nullptr, &before, 5224},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleTimes t;
    t.notBefore = c.notBefore;
    t.signatureTimeStamp = c.signatureTs;
    t.externalTimeStamp = c.externalTs;
    t.verificationDate = c.date;
    EXPECT_EQ(sha1Rule(c.mode, t), c.sha1);
    // The envelope rule takes the same decisions over the same times but has a single code: both
    // 5223 and 5224 become 5228.
    EXPECT_EQ(envelopeRule(c.mode, t), c.sha1 == kNoError ? kNoError : 5228);
  }
  EXPECT_STREQ(messageText(5223), "Firma non valida in quanto apposta dopo il 30 giugno 2011");
  EXPECT_STREQ(messageText(5224), "Firma non valida in quanto basata sull'algoritmo SHA1");
  EXPECT_STREQ(messageText(5228), "Busta crittografica non conforme alla normativa vigente");
}

// The device is built on the module's raw pointer. Members are destroyed in reverse order, so
// module has to stay declared before device.
struct SoftDevice {
  std::unique_ptr<PKCS11Module> module;
  std::unique_ptr<CryptoDevice> device;
  SoftDevice() {
    installSoftToken();
    module = std::make_unique<PKCS11Module>();
    device = std::make_unique<CryptoDevice>(module.get());
    // 255 is the success value of these calls. A fatal ASSERT cannot be used in a constructor, so
    // a failure here is recorded and the test goes on.
    EXPECT_EQ(device->openSession(0, nullptr, 0), 255);
  }
};

// A null object or one without a digest gives "", so a missing digest shows up as a plain mismatch
// against openssl's text and not as a crash.
std::string hex(const DigestInfo* d) {
  std::string out;
  if (!d || !d->getDigestRef()) return out;
  // Two hex digits and the terminating null that snprintf writes.
  char b[3];
  for (uint32_t i = 0; i < d->getDigestLength(); ++i) {
    std::snprintf(b, sizeof b, "%02x", d->getDigestRef()[i]);
    out += b;
  }
  return out;
}

// The digests openssl dgst gives of the content in hex, one per name.
std::vector<std::string> opensslDigests(const std::string& content, const std::vector<std::string>& names) {
  const std::string file = orvo::testing::makePrivateTempDir("digests") + "/content";
  orvo::testing::writeFile(file, content);
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string line;
    EXPECT_EQ(run("openssl dgst -" + name + " -r " + shellQuote(file), &line), 0);
    // With -r the line is the digest, a space, then the file name, so the text before the first
    // space is the digest.
    out.push_back(line.substr(0, line.find(' ')));
  }
  return out;
}

TEST(ContentDigests, OnePairPerDistinctAlgorithmAndAlwaysSha256) {
  SoftDevice soft;
  std::string content(100000, '\0');
  // i * 7 alone would repeat every 256 bytes; the i / 251 term shifts the pattern, so that bytes
  // read from the wrong offset change the digest. Byte 0 is 0, while byte 256 is 1792 + 1, which
  // is 1 modulo 256.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  const std::vector<std::string> expected = opensslDigests(content, {"sha1", "sha256", "sha512"});
  auto opensslHex = [&](int line) { return expected[line]; };

  const std::string sha1 = "1.3.14.3.2.26", sha512 = "2.16.840.1.101.3.4.2.3";
  ContentDigests d;
  ASSERT_TRUE(d.compute(soft.device.get(), {sha1, sha1, sha512, "1.2.3.4", sha1},
                        reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d.algorithmAt(3), ContentDigests::kSha256);
  EXPECT_EQ(hex(d.digestAt(d.find(sha1))), opensslHex(0));
  EXPECT_EQ(hex(d.digestAt(d.find(ContentDigests::kSha256))), opensslHex(1));
  EXPECT_EQ(hex(d.digestAt(d.find(sha512))), opensslHex(2));
  // An algorithm that was asked for but cannot be computed keeps its pair and answers kNoDigest.
  // One that was not asked for, here SHA-384, answers kNoPair.
  EXPECT_EQ(d.find("1.2.3.4"), ContentDigests::kNoDigest);
  EXPECT_EQ(d.find("2.16.840.1.101.3.4.2.2"), ContentDigests::kNoPair);

  // SHA-256 declared: no second pair. An empty content has digests too.
  ASSERT_TRUE(d.compute(soft.device.get(), {ContentDigests::kSha256}, nullptr, 0));
  // The same object held four pairs before, so each compute starts again from nothing.
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(hex(d.digestAt(0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // More distinct algorithms than the limit: refused, no pairs left.
  std::vector<std::string> many;
  // The bound is inclusive on purpose: it makes kMaxAlgorithms + 1 different names, one more than
  // is accepted.
  for (size_t i = 0; i <= ContentDigests::kMaxAlgorithms; ++i) many.push_back("1.2.3." + std::to_string(i));
  EXPECT_FALSE(d.compute(soft.device.get(), many, nullptr, 0));
  EXPECT_EQ(d.size(), 0u);
  // SHA-1 is computable, so it is the null device alone that makes this call fail.
  EXPECT_FALSE(d.compute(nullptr, {sha1}, nullptr, 0));
}

// The device's own digests counted: one per pass over the content.
class PassCountingDevice : public CryptoDevice {
 public:
  using CryptoDevice::CryptoDevice;
  // Counted before the call is passed on, so an initialisation that fails counts as a pass too.
  CK_RV digestInit() override {
    ++passes;
    return CryptoDevice::digestInit();
  }
  int passes = 0;
};

// A content in pieces of several chunks, each algorithm's digest equal to
// openssl dgst's of the pieces together: in one pass while the token has
// sessions to spare, in more passes when it has none, no session left open.
TEST(ContentDigests, AllAlgorithmsInOnePassOverThePieces) {
  installSoftToken();
  PKCS11Module module;
  PassCountingDevice device(&module);
  ASSERT_EQ(device.openSession(0, nullptr, 0), 255);
  // Two full chunks and a short last one, so that both the full and the partial read are
  // exercised.
  std::string content(2 * ContentDigests::kChunkBytes + 4099, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 509);
  const std::vector<std::string> expected = opensslDigests(content, {"sha1", "sha256", "sha512", "sha384"});
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  // Off a chunk boundary by 18 bytes, so that no piece ends where a chunk of the whole content
  // would.
  const size_t cut = ContentDigests::kChunkBytes + 18;
  // The lengths are 1, 0, kChunkBytes + 17 and kChunkBytes + 4081, which add up to the content.
  // The empty piece in the middle must neither end the reading nor change a digest.
  const std::vector<ContentDigests::Piece> pieces = {
      {bytes, 1}, {bytes + 1, 0}, {bytes + 1, cut - 1}, {bytes + cut, content.size() - cut}};
  const std::vector<std::string> algorithms = {"1.3.14.3.2.26", "2.16.840.1.101.3.4.2.3", "1.2.3.4",
                                               "2.16.840.1.101.3.4.2.2"};
  // Taken after the device has opened its own session, which is therefore part of the count.
  const CK_ULONG sessionsBefore = softtoken::sessionsOpen();

  // The expected digests are in the order given to openssl, not in that of algorithms, hence the
  // crossed indexes. The ASSERT leaves only the lambda, and the test continues after it.
  auto check = [&](ContentDigests& d) {
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(hex(d.digestAt(d.find(algorithms[0]))), expected[0]);
    EXPECT_EQ(hex(d.digestAt(d.find(ContentDigests::kSha256))), expected[1]);
    EXPECT_EQ(hex(d.digestAt(d.find(algorithms[1]))), expected[2]);
    EXPECT_EQ(hex(d.digestAt(d.find(algorithms[3]))), expected[3]);
    EXPECT_EQ(d.find("1.2.3.4"), ContentDigests::kNoDigest);
    EXPECT_EQ(softtoken::sessionsOpen(), sessionsBefore);
  };
  {
    SCOPED_TRACE("sessions to spare");
    ContentDigests d;
    ASSERT_TRUE(d.compute(&device, algorithms, pieces));
    check(d);
    EXPECT_EQ(device.passes, 1);
  }
  {
    SCOPED_TRACE("no session to spare");
    CK_SESSION_INFO* info = device.getSessionInfo();
    ASSERT_NE(info, nullptr);
    const CK_SLOT_ID slot = info->slotID;
    // The caller owns the structure that getSessionInfo returns.
    delete info;
    std::vector<CK_SESSION_HANDLE> taken;
    // Opens sessions until the token refuses one, so that compute finds none free and has only the
    // device's own.
    for (CK_SESSION_HANDLE h = 0; module.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) == CKR_OK;)
      taken.push_back(h);
    const CK_ULONG full = softtoken::sessionsOpen();
    device.passes = 0;
    ContentDigests d;
    ASSERT_TRUE(d.compute(&device, algorithms, pieces));
    EXPECT_EQ(device.passes, 4);
    // Closed before check runs, because check compares the open sessions with the count taken
    // before any of these existed.
    for (CK_SESSION_HANDLE h : taken) module.C_CloseSession(h);
    EXPECT_EQ(softtoken::sessionsOpen(), full - taken.size());
    check(d);
  }
}

TEST(VerificationEngine, FutureVerificationDateIsRefusedAndFailuresReachTheDocument) {
  VerificationEngine engine(nullptr, nullptr);
  EXPECT_EQ(engine.options().sha1Jul2011Mode, 2);
  EXPECT_EQ(engine.options().nestedMode, 1);
  EXPECT_TRUE(engine.options().failOnExpiredCrl);
  EXPECT_TRUE(engine.options().signingCertificateCheck);  // RFC 3161 asks it of every token

  EXPECT_EQ(engine.setVerificationDate(kLimit - 3600), 255);
  EXPECT_EQ(engine.verificationDate(), std::optional<time_t>(kLimit - 3600));
  // A refused date also drops the one accepted just before; the engine does not fall back to it.
  EXPECT_EQ(engine.setVerificationDate(time(nullptr) + 86400), 0);
  EXPECT_FALSE(engine.verificationDate().has_value()) << "judged at now";
  {
    // "Future" is of the verification's clock, not of the system's.
    struct ClockAt {
      explicit ClockAt(VerifyClock::Source s) { VerifyClock::setSource(s); }
      // Goes back to the system clock, not to the source set before. Two of these must not be
      // nested, which is why ahead has a block of its own that ends before the next one begins.
      ~ClockAt() { VerifyClock::setSource(nullptr); }
    };
    {
      const ClockAt ahead([] { return time(nullptr) + 2 * 86400; });
      EXPECT_EQ(engine.setVerificationDate(time(nullptr) + 86400), 255);
    }
    const ClockAt before([] { return kLimit; });
    // Long past for the system clock, but an hour ahead of the clock set here, so it is refused
    // and the date accepted above is cleared.
    EXPECT_EQ(engine.setVerificationDate(kLimit + 3600), 0);
    EXPECT_FALSE(engine.verificationDate().has_value());
  }

  // Weak mode with a verification date before the limit accepts an
  // untimestamped SHA-1 signature; strong mode does not.
  const time_t notBefore = kLimit - 86400 * 365;
  // Set again because the refusal above left the engine without a date.
  engine.setVerificationDate(kLimit - 3600);
  engine.options().sha1Jul2011Mode = 1;
  EXPECT_EQ(engine.checkSha1Rule(notBefore), kNoError);
  engine.options().sha1Jul2011Mode = 2;
  EXPECT_EQ(engine.checkSha1Rule(notBefore), 5224);
  EXPECT_EQ(engine.checkEnvelopeRule(notBefore), 5228);
  // A time-stamp a minute before the limit is enough in strong mode, where the verification date
  // was not.
  engine.signatureTimeStampTime() = StampTime::at(kLimit - 60);
  EXPECT_EQ(engine.checkSha1Rule(notBefore), kNoError);

  XmlDocument doc;
  ASSERT_EQ(writeResultHeader(&doc, engine.headerOptions(false, 2)), 255);
  engine.setResultDocument(&doc);
  doc.openElement("signedData");
  doc.setAttribute("filename", "x.p7m");
  doc.openElement("signer");
  // fail returns 0, the failure value, and writes errorMessage and status into the element open at
  // that moment, here signer.
  EXPECT_EQ(engine.fail(5224), 0);
  EXPECT_EQ(engine.getLastError(), 5224);
  const std::string dir = orvo::testing::makePrivateTempDir("engine");
  const ResultValues v = readBack(writeDocument(&doc, dir + "/engine.xml"));
  EXPECT_TRUE(v.passesGrammar());
  EXPECT_EQ(v.get("/aubade/signedData/signer/errorMessage"), messageText(5224));
  EXPECT_EQ(v.get("/aubade/signedData/signer/status"), "KO");
  EXPECT_EQ(v.get("/aubade/@downloadCRL"), "scarica quando e' scaduta");
}

// A status check answering what the case says (the certificate store's
// checker stands behind this seam in the product).
class ScriptedCheck : public SignerStatusCheck {
 public:
  bool answer = true;
  SignerCheckResult found;
  time_t askedAt = 0;
  bool check(const CertificateEntry&, time_t referenceTime, const SignerCheckOptions&,
             SignerCheckResult* result) override {
    askedAt = referenceTime;
    *result = found;
    // The result is filled in even when the answer is false, which lets a case pair "no verdict"
    // with a code that looks like one.
    return answer;
  }
};

TEST(CertificateStatus, OnlyKnownStatesGoOnAndEverythingElseIsKo) {
  const time_t now = time(nullptr);
  // Ten days back, so that a check made against the reference time can be told from one made
  // against now.
  const time_t reference = now - 86400 * 10;
  struct Case {
    const char* name;
    bool haveChecker, answer;
    SignerCheckResult found;
    bool failOnExpiredCrl;
    uint8_t result;
    // Expected in the state output on failure as well as on success.
    int32_t state;
    // In document order. Cases that go on list no status here, since the test writes it itself
    // after the check.
    std::vector<std::string> items;  // element names written
    std::string error;
  };
  auto r = [](int32_t code) {
    SignerCheckResult x;
    x.code = code;
    return x;
  };
  SignerCheckResult good = r(kNoError);
  good.thisUpdate = now - 3600;
  good.nextUpdate = now + 3600;
  // Revoked is a known state: the call succeeds and reports 5128, leaving the judgement to the
  // caller. fromOcsp selects the ocsp names for the items.
  SignerCheckResult revoked = r(5128);
  revoked.fromOcsp = true;
  revoked.thisUpdate = now - 60;
  revoked.revocationDate = reference - 60;
  revoked.invalidSince = reference - 120;
  SignerCheckResult held = r(5161);
  held.revocationDate = reference - 60;
  // This CRL was current at the reference time, ten days ago, and expired only yesterday. It still
  // counts as expired, so nextUpdate is held against now.
  SignerCheckResult staleCrl = r(kNoError);
  staleCrl.thisUpdate = now - 86400 * 40;
  staleCrl.nextUpdate = now - 86400;
  // A CA revoked at exactly the reference time fails the signer; one second later, in caAfter, the
  // revocation is only recorded.
  SignerCheckResult caBefore = r(kNoError);
  caBefore.caRevocationDate = reference;
  SignerCheckResult caAfter = r(kNoError);
  caAfter.caRevocationDate = reference + 1;
  caAfter.caExpired = reference + 5;
  caAfter.expiredCertsOnCrl = reference - 5;
  const std::string expiredCrl = "Almeno una delle CRL utilizzate nella verifica e' scaduta";
  const Case cases[] = {
      {"no checker", false, true, good, true, 0, 5126, {"errorMessage", "status"},
       messageText(5126)},
      {"good", true, true, good, true, 255, kNoError, {"crlThisUpdate"}, ""},
      {"revoked by OCSP", true, true, revoked, true, 255, 5128,
       {"ocspThisUpdate", "ocspRevocationDate", "ocspInvalidSince"}, ""},
      {"suspended", true, true, held, true, 255, 5161, {"crlHoldDate"}, ""},
      {"expired CRL, failing", true, true, staleCrl, true, 0, 5156,
       {"crlThisUpdate", "crlExpired", "errorMessage", "status"}, expiredCrl},
      {"expired CRL, accepted", true, true, staleCrl, false, 255, kNoError,
       {"crlThisUpdate", "crlExpired"}, ""},
      {"CA revoked at the reference time", true, true, caBefore, true, 0, 5134,
       {"caCertRevoked", "errorMessage", "status"}, "Certificato di CA revocato"},
      {"CA revoked after it", true, true, caAfter, true, 255, kNoError,
       {"caCertRevoked", "caCertExpired", "expiredCertsOnCRL"}, ""},
      {"checker's own error", true, true, r(5130), true, 0, 5130, {"errorMessage", "status"},
       messageText(5130)},
      {"left-over code", true, true, r(5999), true, 0, 5999, {"errorMessage", "status"},
       kUnknownMessage},
      {"no verdict", true, false, r(kNoError), true, 0, 5126, {"errorMessage", "status"},
       messageText(5126)},
      {"no verdict, revoked code", true, false, r(5128), true, 0, 5126,
       {"errorMessage", "status"}, messageText(5126)},
  };
  XmlDocument doc;
  ASSERT_EQ(writeResultHeader(&doc, ResultHeaderOptions{}), 255);
  doc.openElement("signedData");
  doc.setAttribute("filename", "status");
  CertificateEntry entry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCheck check;
    check.answer = c.answer;
    check.found = c.found;
    doc.openElement("signer");
    // A value no case expects, so a path that forgets to set the state is caught.
    int32_t state = 12345;
    SignerCheckResult result;
    EXPECT_EQ(checkCertificateStatus(c.haveChecker ? &check : nullptr, entry, reference,
                                     SignerCheckOptions{}, c.failOnExpiredCrl, &doc, &result,
                                     &state),
              c.result);
    EXPECT_EQ(state, c.state);
    if (c.haveChecker) {
      EXPECT_EQ(check.askedAt, reference);
    }
    // On failure the check has already written status KO, and a second status would break the
    // expected list of items.
    if (c.result) writeOk(&doc);  // the walk closes the element
    doc.closeElement();
  }
  const std::string dir = orvo::testing::makePrivateTempDir("status");
  const ResultValues v = readBack(writeDocument(&doc, dir + "/status.xml"));
  ASSERT_TRUE(v.passesGrammar());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // XPath counts from one: case 0 is read as plain signer, case 2 as signer[3].
    const std::string signer = "/aubade/signedData/signer" + (i ? "[" + std::to_string(i + 1) + "]" : "");
    std::vector<std::string> items = c.items;
    if (c.result) items.push_back("status");
    EXPECT_EQ(v.childNames(signer), items);
    EXPECT_EQ(v.get(signer + "/status"), c.result ? "OK" : "KO");
    EXPECT_EQ(v.get(signer + "/errorMessage"), c.error);
  }
  TimeValue at;
  at.setUtcTime(reference - 60);
  // signer[3] is the case revoked by OCSP, whose revocation date is reference - 60.
  EXPECT_EQ(v.get("/aubade/signedData/signer[3]/ocspRevocationDate"), at.getTextRef());
}

}  // namespace
