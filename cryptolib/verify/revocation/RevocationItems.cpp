// Revocation items of a signer or time-stamp element.
#include "RevocationItems.h"

#include <string>

#include "ResultDocument.h"
#include "SignerStatusCheck.h"
#include "TimeValue.h"
#include "VerifyClock.h"
#include "XmlDocument.h"

namespace verify {

namespace {

// A time that yields no text still gets its element, with empty content.
void addTime(XmlDocument* doc, const char* name, time_t t) {
  TimeValue v;
  v.setUtcTime(t);
  doc->addTextElement(name, v.getTextRef() ? v.getTextRef() : "");
}

// A CA revocation and an expired answer are not among these states: checkCertificateStatus derives
// them itself from the dates in the result.
bool allowedState(int32_t code) {
  return code == kNoError || code == kExpiredCode || code == kRevokedCode || code == kSuspendedCode;
}

}  // namespace

uint8_t checkCertificateStatus(SignerStatusCheck* check, const CertificateEntry& certificate,
                               time_t referenceTime, const SignerCheckOptions& options,
                               bool failOnExpiredCrl, XmlDocument* doc, SignerCheckResult* result,
                               int32_t* state) {
  SignerCheckResult local;
  SignerCheckResult& r = result ? *result : local;
  // Cleared first because the caller may reuse the structure, and failWith reads its code and CA
  // date even when no check has run.
  r = SignerCheckResult{};
  auto failWith = [&](int32_t code) -> uint8_t {
    *state = code;
    // What the answers did establish, however old: a revoked certificate,
    // or a CA of its path revoked by then.
    const bool caRevoked = r.caRevocationDate && *r.caRevocationDate <= referenceTime;
    if (doc) writeFailure(doc, code, r.code == kRevokedCode || caRevoked);
    return 0;
  };
  if (!check) return failWith(kNotCheckedCode);
  // A check that fails yet leaves an allowed code becomes 5126. With 5128, for example, *state is
  // 5126, while failWith still tells writeFailure of the revocation because it looks at r.code.
  if (!check->check(certificate, referenceTime, options, &r))
    return failWith(r.code == kNoError || allowedState(r.code) ? kNotCheckedCode : r.code);
  if (!allowedState(r.code)) return failWith(r.code < 0 ? kNotCheckedCode : r.code);

  const std::string source = r.fromOcsp ? "ocsp" : "crl";
  if (doc && r.thisUpdate) addTime(doc, (source + "ThisUpdate").c_str(), *r.thisUpdate);
  // The signer's answer no longer current first, else one of its CAs'
  // (one item is written).
  std::optional<time_t> expired = r.answerExpired;
  // Currency is judged against the present clock, not referenceTime, so a check made for a past
  // date still reports an answer that has lapsed since.
  if (!expired && r.nextUpdate && *r.nextUpdate < VerifyClock::now()) expired = r.nextUpdate;
  if (expired) {
    if (doc) addTime(doc, (source + "Expired").c_str(), *expired);
    // The expiry item is already in the document by now, so a failure here still shows which
    // answer lapsed and when.
    if (failOnExpiredCrl) return failWith(kExpiredCrlCode);
  } else if (r.caAnswerExpired) {
    if (doc) addTime(doc, r.caAnswerFromOcsp ? "ocspExpired" : "crlExpired", *r.caAnswerExpired);
    if (failOnExpiredCrl) return failWith(kExpiredCrlCode);
  }
  if (r.caRevocationDate) {
    if (doc) addTime(doc, "caCertRevoked", *r.caRevocationDate);
    // Equality counts as revoked: with a CA date of 1000, a reference time of 1000 fails and 999
    // goes on, leaving just the item.
    if (*r.caRevocationDate <= referenceTime) return failWith(kCaRevokedCode);
  }
  if (doc && r.revocationDate)
    addTime(doc, r.code == kSuspendedCode ? (source + "HoldDate").c_str()
                                          : (source + "RevocationDate").c_str(),
            *r.revocationDate);
  if (doc && r.invalidSince) addTime(doc, (source + "InvalidSince").c_str(), *r.invalidSince);
  if (doc && r.caExpired) addTime(doc, "caCertExpired", *r.caExpired);
  if (doc && r.expiredCertsOnCrl) addTime(doc, "expiredCertsOnCRL", *r.expiredCertsOnCrl);
  *state = r.code;
  return 255;
}

}  // namespace verify
