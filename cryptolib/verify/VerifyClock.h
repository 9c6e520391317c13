// The one clock of the verifier (the certificate store, the CRL cache, the
// OCSP client, the path checker, the engine and its signer and time-stamp
// checks): every "now" of a check comes from here, so a test can set the
// instant the verdicts are judged at.
#pragma once

#include <ctime>

class TimeValue;

class VerifyClock {
 public:
  using Source = time_t (*)();
  // Null restores the system clock. Process-wide; safe to call while other
  // threads read the clock.
  static void setSource(Source source);
  static time_t now();
  // A new value at now (UTCTime for 1950-2049, else GeneralizedTime).
  static TimeValue* nowValue();
};
