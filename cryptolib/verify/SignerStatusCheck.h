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
  std::optional<time_t> caRevocationDate;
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
