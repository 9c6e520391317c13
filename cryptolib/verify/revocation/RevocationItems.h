// The certificate-status step of a signer or time-stamp check: the
// status check is asked through its seam (SignerStatusCheck.h), and what
// it found is written into the current result element as revocation
// items, in document order.
//
// Only these states let the walk go on: no finding (kNoError), expired
// (5127), revoked (5128), suspended (5161), and an expired CRL or OCSP
// answer (the signer's or one used for a CA of its path) while
// failOnExpiredCrl is off. Anything else (no checker, a
// check that could not conclude, a code outside those states, a CA
// revoked at or before the reference time, an expired CRL with
// failOnExpiredCrl on) writes "errorMessage" and "status" "KO".
#pragma once

#include <cstdint>
#include <ctime>

class XmlDocument;

namespace verify {

struct CertificateEntry;
struct SignerCheckOptions;
struct SignerCheckResult;
class SignerStatusCheck;

constexpr int32_t kNotCheckedCode = 5126;      // "Certificato del Firmatario non verificato"
constexpr int32_t kExpiredCode = 5127;
constexpr int32_t kRevokedCode = 5128;
constexpr int32_t kSuspendedCode = 5161;
constexpr int32_t kCaRevokedCode = 5134;       // "Certificato di CA revocato"
constexpr int32_t kExpiredCrlCode = 5156;      // shown with the expired-CRL text

// Runs the check at referenceTime and writes its items. Returns 255 with
// *state set to one of the states above, or 0 after writing the failure
// (*state then holds its code).
uint8_t checkCertificateStatus(SignerStatusCheck* check, const CertificateEntry& certificate,
                               time_t referenceTime, const SignerCheckOptions& options,
                               bool failOnExpiredCrl, XmlDocument* doc, SignerCheckResult* result,
                               int32_t* state);

}  // namespace verify
