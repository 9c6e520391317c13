// The time-stamp token check (not built yet: every token is refused).
#include "TimeStampTokenCheck.h"

#include "VerificationEngine.h"

namespace verify {

uint8_t verifyTimeStampToken(VerificationEngine& engine, const uint8_t*, uint32_t, TokenFlavour,
                             const TimeStamped&, bool) {
  engine.signatureTimeStampTime().reset();
  return engine.fail(5201);
}

}  // namespace verify
