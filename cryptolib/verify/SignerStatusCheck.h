// The seam between the verification engine and the certificate store's
// certification-path check: what the engine asks of a signer or
// time-stamp certificate, and the state it reads back.
//
// The engine never judges a certificate on its own: without a checker,
// or when the checker cannot reach a verdict, the certificate's check
// fails ("KO").
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace verify {

struct CertificateEntry;

struct SignerCheckOptions {
  bool crlCheck = true;    // the certificate itself against CRLs
  bool caCrlCheck = true;  // its CA certificates against CRLs
  bool ocspCheck = false;
  bool validityCheck = true;
  uint8_t requiredKeyUsage = 0;       // bits of the first keyUsage byte
  const char* requiredPurpose = nullptr;  // extended key usage OID, or none
  bool documentSigner = false;  // extended key usages, when named, must allow documents
};

// What the checker found. code is kNoError, or a message code
// (5120 + index): 5127 expired, 5128 revoked, 5161 suspended; any other
// code is a failure of the check.
struct SignerCheckResult {
  int32_t code = -1;
  bool fromOcsp = false;  // the state came from OCSP, else from a CRL
  std::optional<time_t> thisUpdate, nextUpdate;
  std::optional<time_t> revocationDate;
  std::optional<time_t> invalidSince;
  // The CRL entry's reasonCode or the OCSP revocationReason of a revoked
  // or held certificate; kNoRevocationReason when the answer gives none.
  int32_t revocationReason = -1;
  std::optional<time_t> caRevocationDate;
  // A CA of the path was revoked after the reference time for a reason
  // that leaves nothing it signed trustworthy (revocationSparesEarlierWork).
  bool caCompromised = false;
  std::optional<time_t> caExpired;
  std::optional<time_t> expiredCertsOnCrl;
  // Since when the certificate's own answer is no longer current: its
  // nextUpdate, already past, or the thisUpdate of a CRL that has no
  // nextUpdate (such a CRL is never current). None while it is.
  std::optional<time_t> answerExpired;
  // The earliest such time of a CRL or OCSP answer used for a CA
  // certificate of the path.
  std::optional<time_t> caAnswerExpired;
  bool caAnswerFromOcsp = false;
};

// The reason of an answer that names none (no reasonCode entry extension,
// no OCSP revocationReason, or one that does not decode).
constexpr int32_t kNoRevocationReason = -1;
constexpr int32_t kCertificateHoldReason = 6;

// Whether what a certificate signed before its revocation stays good
// (RFC 3161 §4, RFC 5280 §5.3.1): only when it was revoked as
// unspecified (0), affiliationChanged (3), superseded (4) or
// cessationOfOperation (5). keyCompromise, cACompromise, any other reason
// and no reason at all put every signature of its key in doubt, whenever
// made. A hold (certificateHold) is no revocation: it is judged by its date.
inline bool revocationSparesEarlierWork(int32_t reason) {
  return reason == 0 || reason == 3 || reason == 4 || reason == 5;
}

// The date a revocation is judged by against a reference time (RFC 5280
// §5.3.2): the invalidityDate when the entry gives one earlier than its
// revocation date, else the revocation date; none without a revocation
// date (then revoked whatever the time).
inline std::optional<time_t> judgedRevocationDate(std::optional<time_t> revocationDate,
                                                  std::optional<time_t> invalidityDate) {
  if (revocationDate && invalidityDate && *invalidityDate < *revocationDate) return invalidityDate;
  return revocationDate;
}

class SignerStatusCheck {
 public:
  virtual ~SignerStatusCheck() = default;
  // Checks the certificate (with its table entry's issuer, serial,
  // validity, key identifiers, access and distribution points) at the
  // reference time. False when no verdict could be reached: result->code
  // then says why.
  virtual bool check(const CertificateEntry& certificate, time_t referenceTime,
                     const SignerCheckOptions& options, SignerCheckResult* result) = 0;
};

}  // namespace verify
