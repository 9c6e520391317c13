// The signer's certificate at the reference time, for every signer road.
#include "CertificateVerdict.h"

#include <optional>

#include "CertificateTable.h"
#include "TBSCertificate.h"
#include "TimeValue.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"

namespace verify {

namespace {

constexpr int32_t kNotYetValid = 5158;   // "Certificato del Firmatario non ancora valido"
constexpr int32_t kStateUnknown = 5188;  // "Stato del certificato alla data di firma ..."
constexpr int32_t kExpiredRule = 5127;
constexpr int32_t kRevoked = 5128;
constexpr int32_t kSuspended = 5161;
// Certificates expired before this instant may be gone from the CRLs.
constexpr time_t kDefaultExpiredLimit = 1259881200;  // 2009-12-03 23:00:00 UTC

std::optional<time_t> secondsOf(const TimeValue* t) {
  if (!t) return std::nullopt;
  return t->getSeconds();
}

}  // namespace

std::optional<time_t> notBeforeOf(const CertificateEntry& entry) {
  return entry.validity ? secondsOf(entry.validity->getNotBeforeRef()) : std::nullopt;
}

std::optional<time_t> notAfterOf(const CertificateEntry& entry) {
  return entry.validity ? secondsOf(entry.validity->getNotAfterRef()) : std::nullopt;
}

int32_t certificateVerdict(const CertificateEntry& entry, const CertificateState& state, time_t reference,
                           time_t now, XmlDocument* doc) {
  const std::optional<time_t> notBefore = notBeforeOf(entry);
  const std::optional<time_t> notAfter = notAfterOf(entry);
  if (notBefore && *notBefore > reference) return kNotYetValid;
  if (!notBefore || !notAfter) return kStateUnknown;
  // Expired by now (or so the check found): valid only when it expired
  // after the reference time and while CRLs still list it.
  const bool expired = state.code == kExpiredRule || *notAfter < now;
  if (expired) {
    const time_t limit = state.expiredCertsOnCrl.value_or(kDefaultExpiredLimit);
    if (*notAfter < reference) return kExpiredRule;
    if (*notAfter < limit) return kStateUnknown;
  }
  // Revoked at the reference second counts as revoked.
  if (state.code == kRevoked || state.code == kSuspended) {
    if (!state.revocationDate || *state.revocationDate <= reference) return state.code;
  } else if (state.code != kNoError && state.code != kExpiredRule) {
    return state.code;
  }
  const TimeValue* end = entry.validity ? entry.validity->getNotAfterRef() : nullptr;
  if (doc && expired && end && end->getTextRef()) doc->addTextElement("certExpired", end->getTextRef());
  return kNoError;
}

}  // namespace verify
