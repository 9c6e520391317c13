// The verdict on a signer whose signature verified and whose certificate's
// state is known: the certificate's validity and state at the reference
// time (the verified signature time-stamp's time, else the verification
// date, else now, which is then written as "verificationTime").
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace verify {

struct CertificateEntry;
struct CertificateState;
class VerificationEngine;

// kNoError when the signer stands at the reference time ("certExpired"
// written for a certificate that expired since); else the code the signer
// ends with (nothing written for it). now: the instant of the run.
int32_t judgeSigner(VerificationEngine& engine, const CertificateEntry& entry, const CertificateState& state,
                    std::optional<time_t> stampTime, time_t now);

}  // namespace verify
