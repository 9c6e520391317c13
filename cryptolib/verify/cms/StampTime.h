// The time a verified time-stamp gives, and the one judge of a signer at
// the time of a stamp, for every road a stamp reaches a signer by: a
// signature time-stamp (CAdES-T, XAdES-T), a time-stamp file beside a p7m,
// an m7m, a TSD.
//
// A stamp says its authority signed at genTime, give or take its accuracy
// (RFC 3161 §2.4.2): it proves that what it covers existed before
// genTime + accuracy, no earlier. Revocations, expiries and the SHA-1 and
// envelope rules are judged at that latest instant; the authority's own
// certificate must already have been valid at the earliest one (genTime -
// accuracy), when it may have signed.
#pragma once

#include <ctime>
#include <optional>

namespace verify {

struct StampTime {
  time_t genTime = 0;
  time_t accuracy = 0;  // whole seconds, rounded up; 0 when the token gives none

  time_t latest() const { return genTime + accuracy; }
  time_t earliest() const { return genTime - accuracy; }
  // The instant judged without a stamp: no accuracy to it.
  static StampTime at(time_t t) { return StampTime{t, 0}; }
};

// How far a signer's clock may run ahead of its stamp's authority.
constexpr time_t kSigningClockTolerance = 5 * 60;

// Whether a stamp dates a signer that claims to have signed at
// claimedSigningTime (none: no claim): not when the claim comes after the
// latest instant the stamp can have been made, beyond the tolerance. Such
// a signer says it signed after the stamp over its signature existed: the
// stamp and the signer are not valid.
inline bool stampDatesSigner(const StampTime& stamp, std::optional<time_t> claimedSigningTime) {
  return !claimedSigningTime || *claimedSigningTime <= stamp.latest() + kSigningClockTolerance;
}

}  // namespace verify
