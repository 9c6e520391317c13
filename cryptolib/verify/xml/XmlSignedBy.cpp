// An XML file signed by one named certificate (a trusted list and the
// certificate its user names): the worker with that certificate as the
// only trust.
#include <string>
#include <vector>

#include "CertificateTable.h"
#include "ResultDocument.h"
#include "SignerStatusCheck.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"
#include "XmlSignatureVerification.h"

namespace verify {

namespace {

// Stands for a certificate that is exactly the one given; any other has
// no verdict.
class PinnedCertificate : public SignerStatusCheck {
 public:
  PinnedCertificate(const uint8_t* der, uint32_t n) : der_(der, der + n) {}
  bool check(const CertificateEntry& certificate, time_t, const SignerCheckOptions&,
             SignerCheckResult* result) override {
    result->code = certificate.der == der_ ? kNoError : 5125;
    return result->code == kNoError;
  }

 private:
  std::vector<uint8_t> der_;
};

}  // namespace

bool xmlSignedOnlyBy(CryptoDevice* device, const OpenedInput& file, const uint8_t* der, uint32_t n) {
  if (!device || !der || n == 0) return false;
  PinnedCertificate pinned(der, n);
  VerificationEngine engine(device, &pinned);
  engine.options().crlCheckPkcs7 = false;
  XmlDocument result;
  result.openElement("aubade");
  engine.setResultDocument(&result);
  uint8_t allVerified = 0;
  return verifyXmlFile(engine, file, std::string(), &allVerified) == 255 && allVerified == 255;
}

}  // namespace verify
