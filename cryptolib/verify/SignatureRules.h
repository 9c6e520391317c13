// The legal rules on SHA-1 signatures and on the envelope format: a
// signature made after 30 June 2011 23:59:59 Italian summer time
// (2011-06-30 21:59:59 UTC) must not rest on SHA-1 and must be a
// conforming envelope. The decision uses the signer certificate's
// notBefore, the time of a verified signature time-stamp, the time of a
// time-stamp outside the signature (m7m, TSD) and the verification date.
//
// Results: kNoError when the signature passes, else the message code.
#pragma once

#include <cstdint>
#include <ctime>

namespace verify {

// 2011-06-30 21:59:59 UTC: signatures "after" it fall under the rules.
constexpr time_t kRuleLimit = 1309471199;
// 2011-06-30 22:00:00 UTC: a verification date "at or after" it, in weak
// mode, judges as now.
constexpr time_t kWeakModeLimit = kRuleLimit + 1;

constexpr int32_t kSha1AfterLimitCode = 5223;   // "... apposta dopo il 30 giugno 2011"
constexpr int32_t kSha1UnprovenCode = 5224;     // "... basata sull'algoritmo SHA1"
constexpr int32_t kEnvelopeRuleCode = 5228;     // "Busta crittografica non conforme ..."

// Instants the rules weigh; a null pointer is an instant that is not there.
struct RuleTimes {
  const time_t* notBefore = nullptr;           // the signer certificate's
  const time_t* signatureTimeStamp = nullptr;  // a verified signature time-stamp
  const time_t* externalTimeStamp = nullptr;   // a time-stamp outside the signature
  const time_t* verificationDate = nullptr;
};

// mode: 0 off, 1 weak, any other value strong. A certificate without
// notBefore is taken as issued after the limit.
int32_t sha1Rule(uint8_t mode, const RuleTimes& times);
// The same decision; both failures give kEnvelopeRuleCode.
int32_t envelopeRule(uint8_t mode, const RuleTimes& times);

}  // namespace verify
