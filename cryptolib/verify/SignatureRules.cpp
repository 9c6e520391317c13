// SHA-1 and envelope-format rules of 30 June 2011.
#include "SignatureRules.h"

#include "ResultDocument.h"

namespace verify {

namespace {

// Strict comparison: 1309471199 itself passes, 1309471200 does not. t is dereferenced, so callers
// rule out null first.
bool afterLimit(const time_t* t) { return *t > kRuleLimit; }

// kNoError, kSha1AfterLimitCode or kSha1UnprovenCode.
int32_t decide(uint8_t mode, const RuleTimes& t) {
  if (mode == 0) return kNoError;
  if (!t.notBefore || afterLimit(t.notBefore)) return kSha1AfterLimitCode;
  if (t.signatureTimeStamp) {
    if (afterLimit(t.signatureTimeStamp)) return kSha1AfterLimitCode;
    // With both stamps present the external one is still judged, by the last return: an early
    // signature stamp does not excuse a late external one.
    if (!t.externalTimeStamp) return kNoError;
  }
  if (!t.signatureTimeStamp && !t.externalTimeStamp) {
    if (mode != 1) return kSha1UnprovenCode;
    if (!t.verificationDate || *t.verificationDate >= kWeakModeLimit) return kSha1UnprovenCode;
    return kNoError;
  }
  // externalTimeStamp cannot be null here: the branches above return whenever it is missing.
  return afterLimit(t.externalTimeStamp) ? kSha1AfterLimitCode : kNoError;
}

}  // namespace

int32_t sha1Rule(uint8_t mode, const RuleTimes& times) { return decide(mode, times); }

int32_t envelopeRule(uint8_t mode, const RuleTimes& times) {
  return decide(mode, times) == kNoError ? kNoError : kEnvelopeRuleCode;
}

}  // namespace verify
