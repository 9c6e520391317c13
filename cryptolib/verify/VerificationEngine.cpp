// The verifier object: options, times, last error.
#include "VerificationEngine.h"

#include "Logger.h"
#include "MessageTable.h"
#include "RevocationItems.h"
#include "RevocationServerClient.h"
#include "SignatureRules.h"
#include "SignerStatusCheck.h"
#include "TimeValue.h"
#include "VerifyClock.h"
#include "XmlDocument.h"

namespace verify {

namespace {

// The stamps' instants are the latest each proves (genTime + accuracy).
struct RuleInstants {
  std::optional<time_t> notBefore, signature, external, date;
  // The pointers aim into this object's own optionals, null for an absent time, so the RuleTimes
  // must not outlive it. In the two rule checks below the temporary RuleInstants lives until the
  // end of the full return expression, which covers the call that reads them.
  RuleTimes times() const {
    RuleTimes t;
    t.notBefore = notBefore ? &*notBefore : nullptr;
    t.signatureTimeStamp = signature ? &*signature : nullptr;
    t.externalTimeStamp = external ? &*external : nullptr;
    t.verificationDate = date ? &*date : nullptr;
    return t;
  }
};

RuleInstants ruleInstants(const std::optional<time_t>& notBefore, const std::optional<StampTime>& signature,
                          const std::optional<StampTime>& external, const std::optional<time_t>& date) {
  RuleInstants i;
  i.notBefore = notBefore;
  if (signature) i.signature = signature->latest();
  if (external) i.external = external->latest();
  i.date = date;
  return i;
}

}  // namespace

// The client is made even for local mode, so serverClient() and setServer() can dereference
// server_ without a check.
VerificationEngine::VerificationEngine(CryptoDevice* device, SignerStatusCheck* statusCheck)
    : device_(device), statusCheck_(statusCheck), server_(std::make_unique<RevocationServerClient>()) {}

// Defined here because the header only forward-declares RevocationServerClient, and unique_ptr
// needs the complete type to delete it.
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
  // Taken from the caller; the engine's own serverMode_ is not consulted.
  h.serverMode = serverMode;
  h.downloadMode = downloadMode;
  return h;
}

uint8_t VerificationEngine::setVerificationDate(std::optional<time_t> date) {
  // A date equal to now is refused too: with now at 1000, 999 is kept and 1000 is not. nullopt
  // skips the test and clears the date below.
  if (date && *date >= VerifyClock::now()) {
    if (logger_) {
      TimeValue t;
      t.setGeneralizedTime(*date);
      logger_->logCode(3, static_cast<uint32_t>(kFutureDateCode), messageText(kFutureDateCode),
                       t.getTextRef() ? t.getTextRef() : "");
    }
    // A refusal also drops a date kept earlier, so the rule checks then see no verification date.
    verificationDate_.reset();
    return 0;
  }
  verificationDate_ = date;
  return 255;
}

int32_t VerificationEngine::checkSha1Rule(std::optional<time_t> notBefore) const {
  return sha1Rule(options_.sha1Jul2011Mode,
                  ruleInstants(notBefore, signatureTimeStamp_, externalTimeStamp_, verificationDate_).times());
}

int32_t VerificationEngine::checkEnvelopeRule(std::optional<time_t> notBefore) const {
  return envelopeRule(options_.sha1Jul2011Mode,
                      ruleInstants(notBefore, signatureTimeStamp_, externalTimeStamp_, verificationDate_).times());
}

// Returns 0 so that an operation can end with "return fail(code)". A negative code is kept and
// written to the document but not logged, since the cast to unsigned would turn it into a huge
// number.
uint8_t VerificationEngine::fail(int32_t code) {
  lastError_ = code;
  if (logger_ && code >= 0) logger_->logCode(3, static_cast<uint32_t>(code), "%s", resultMessage(code));
  if (document_) writeFailure(document_, code);
  return 0;
}

uint8_t VerificationEngine::fail(int32_t code, const std::string& detail) {
  if (detail.empty()) return fail(code);
  lastError_ = code;
  const std::string text = std::string(resultMessage(code)) + ": " + detail;
  // The text is passed as an argument, so a percent sign in detail is not read as a format.
  if (logger_ && code >= 0) logger_->logCode(3, static_cast<uint32_t>(code), "%s", text.c_str());
  if (document_) writeFailureDetail(document_, code, detail);
  return 0;
}

void VerificationEngine::setServer(const char* host) {
  // Null is tested before the first character is read; null and "" both mean local mode.
  serverMode_ = host && *host;
  server_->setHost(serverMode_ ? host : nullptr);
}

void VerificationEngine::setServerPort(uint16_t port) { server_->setPort(port); }

uint8_t VerificationEngine::checkRevocation(const CertificateEntry& entry, time_t referenceTime,
                                            bool forTimeStamp, CertificateState* state) {
  static constexpr uint8_t kNonRepudiation = 0x40;
  static constexpr uint8_t kDigitalSignature = 0x80;
  SignerCheckOptions o;
  o.crlCheck = forTimeStamp ? options_.crlCheckTimeStamp : options_.crlCheckPkcs7;
  o.caCrlCheck = options_.caCrlCheck;
  o.ocspCheck = options_.ocspCheck;
  o.validityCheck = options_.validityCheck;
  o.requiredKeyUsage = forTimeStamp ? kDigitalSignature : kNonRepudiation;
  o.requiredPurpose = forTimeStamp ? "1.3.6.1.5.5.7.3.8" : nullptr;
  o.documentSigner = !forTimeStamp;
  SignerCheckResult found;
  int32_t code = kNoError;
  *state = CertificateState{};
  // On failure only the code reaches *state: its dates stay absent after the reset above, and
  // found is not copied.
  if (!checkCertificateStatus(statusCheck_, entry, referenceTime, o, options_.failOnExpiredCrl,
                              document_, &found, &code)) {
    // Logged here without fail(), which would also write to the document that
    // checkCertificateStatus was already given.
    lastError_ = code;
    if (logger_) logger_->logCode(3, static_cast<uint32_t>(code), "%s", resultMessage(code));
    state->code = code;
    return 0;
  }
  // 255 means that a state was established, not that it is good: the code is passed on as it came,
  // so callers must read state->code.
  lastError_ = code;
  state->code = code;
  state->revocationDate = judgedRevocationDate(found.revocationDate, found.invalidSince);
  state->revocationReason = found.revocationReason;
  state->caCompromised = found.caCompromised;
  state->expiredCertsOnCrl = found.expiredCertsOnCrl;
  return 255;
}

uint8_t VerificationEngine::checkWithServer(const std::string& certificateBase64, bool forTimeStamp,
                                            CertificateState* state) {
  *state = CertificateState{};
  // The client outlives each check, so document and options are handed over again before every
  // request; a flag changed through options() since the last one takes effect here.
  server_->setResultDocument(document_);
  server_->setCheckCrl(forTimeStamp ? options_.crlCheckTimeStamp : options_.crlCheckPkcs7);
  server_->setCheckCaCrl(options_.caCrlCheck);
  server_->setCheckOcsp(options_.ocspCheck);
  server_->setCheckValidity(options_.validityCheck);
  server_->setRejectExpiredCrl(options_.failOnExpiredCrl);
  const uint8_t ok = server_->checkCertificate(certificateBase64.c_str(), forTimeStamp ? 255 : 0);
  // Detached before any return, so that the client keeps no pointer to a document its owner may
  // free before the next check.
  server_->setResultDocument(nullptr);
  const int64_t code = server_->getErrorCode();
  if (!ok) {
    // The client wrote the reason; a code outside the message table reads
    // as not checked.
    lastError_ = code >= 5120 && code < 0x7FFFFFFF ? static_cast<int32_t>(code) : kNotCheckedCode;
    // 5128 is kept as it is, while 4616 or a negative code has become kNotCheckedCode.
    state->code = lastError_;
    return 0;
  }
  // These four answers give a state. For any other, fail() writes the reason itself through
  // document_, state->code keeps its default -1, and the code is found in lastError_.
  if (code == RevocationServerClient::kNoError)
    state->code = kNoError;
  else if (code == kExpiredCode || code == kRevokedCode || code == kSuspendedCode)
    state->code = static_cast<int32_t>(code);
  else  // an answer the walk cannot judge
    return fail(kNotCheckedCode);
  lastError_ = state->code;
  std::optional<time_t> revoked, invalid;
  // Each date is optional in the reply; one not given stays absent.
  if (auto t = server_->getRevocationDate()) revoked = t->getSeconds();
  if (auto t = server_->getInvalidityDate()) invalid = t->getSeconds();
  state->revocationDate = judgedRevocationDate(revoked, invalid);
  // Nothing here sets revocationReason or caCompromised, so they keep their defaults, -1 and
  // false, in server mode.
  if (auto t = server_->getExpiredCertsOnCrlDate()) state->expiredCertsOnCrl = t->getSeconds();
  return 255;
}

}  // namespace verify
