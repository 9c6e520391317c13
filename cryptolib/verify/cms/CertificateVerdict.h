// The verdict on a signer's certificate once its signature verified: its
// validity and the state the status check found, at the reference time
// (the signature time-stamp's time, else the verification date, else now).
//
// Results: kNoError when the signer is valid, else the message code of
// the reason (5158 not yet valid, 5127 expired, 5188 state at the signing
// date unknown, 5128 revoked, 5161 suspended, or the check's own code).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

class XmlDocument;

namespace verify {

struct CertificateEntry;
struct CertificateState;

// The entry's notBefore and notAfter in seconds; none without a validity
// or that time.
std::optional<time_t> notBeforeOf(const CertificateEntry& entry);
std::optional<time_t> notAfterOf(const CertificateEntry& entry);

// A certificate expired by now (or so the check found) is valid only when
// it expired after the reference time and while CRLs still list it
// (state.expiredCertsOnCrl, else 3 December 2009 23:00:00 UTC); the
// signer is then valid with "certExpired" (its notAfter) written to doc
// (none when null). Revoked or suspended at the reference second counts.
// Nothing else is written.
int32_t certificateVerdict(const CertificateEntry& entry, const CertificateState& state, time_t reference,
                           time_t now, XmlDocument* doc);

}  // namespace verify
