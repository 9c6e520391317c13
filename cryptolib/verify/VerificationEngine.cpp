// The verifier object: options, times, last error.
#include "VerificationEngine.h"

#include "Logger.h"
#include "MessageTable.h"
#include "SignatureRules.h"
#include "TimeValue.h"
#include "XmlDocument.h"

namespace verify {

namespace {

RuleTimes ruleTimes(const std::optional<time_t>& notBefore, const std::optional<time_t>& signature,
                    const std::optional<time_t>& external, const std::optional<time_t>& date) {
  RuleTimes t;
  t.notBefore = notBefore ? &*notBefore : nullptr;
  t.signatureTimeStamp = signature ? &*signature : nullptr;
  t.externalTimeStamp = external ? &*external : nullptr;
  t.verificationDate = date ? &*date : nullptr;
  return t;
}

}  // namespace

VerificationEngine::VerificationEngine(CryptoDevice* device, SignerStatusCheck* statusCheck)
    : device_(device), statusCheck_(statusCheck) {}

VerificationEngine::~VerificationEngine() = default;

ResultHeaderOptions VerificationEngine::headerOptions(bool serverMode, uint8_t downloadMode) const {
  ResultHeaderOptions h;
  h.caCrlCheck = options_.caCrlCheck;
  h.crlCheckPkcs7 = options_.crlCheckPkcs7;
  h.crlCheckTimeStamp = options_.crlCheckTimeStamp;
  h.validityCheck = options_.validityCheck;
  h.signingCertificateCheck = options_.signingCertificateCheck;
  h.sha1Aug2010Check = options_.sha1Aug2010Check;
  h.sha1Jul2011Mode = options_.sha1Jul2011Mode;
  h.nestedMode = options_.nestedMode;
  h.serverMode = serverMode;
  h.downloadMode = downloadMode;
  return h;
}

uint8_t VerificationEngine::setVerificationDate(std::optional<time_t> date) {
  if (date && *date >= TimeValue::currentTime()) {
    if (logger_) {
      TimeValue t;
      t.setGeneralizedTime(*date);
      logger_->logCode(3, static_cast<uint32_t>(kFutureDateCode), messageText(kFutureDateCode),
                       t.getTextRef() ? t.getTextRef() : "");
    }
    verificationDate_.reset();
    return 0;
  }
  verificationDate_ = date;
  return 255;
}

int32_t VerificationEngine::checkSha1Rule(std::optional<time_t> notBefore) const {
  return sha1Rule(options_.sha1Jul2011Mode,
                  ruleTimes(notBefore, signatureTimeStamp_, externalTimeStamp_, verificationDate_));
}

int32_t VerificationEngine::checkEnvelopeRule(std::optional<time_t> notBefore) const {
  return envelopeRule(options_.sha1Jul2011Mode,
                      ruleTimes(notBefore, signatureTimeStamp_, externalTimeStamp_, verificationDate_));
}

uint8_t VerificationEngine::fail(int32_t code) {
  lastError_ = code;
  if (logger_ && code >= 0) logger_->logCode(3, static_cast<uint32_t>(code), "%s", resultMessage(code));
  if (document_) writeFailure(document_, code);
  return 0;
}

}  // namespace verify
