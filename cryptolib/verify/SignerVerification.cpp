// The signer walk (not built yet: every signer is "Firma non verificata").
#include "SignerVerification.h"

#include "VerificationEngine.h"
#include "XmlDocument.h"

namespace verify {

namespace {

uint8_t notVerified(VerificationEngine& engine, const Countersigned* countersigned) {
  XmlDocument* doc = engine.resultDocument();
  if (doc) doc->openElement(countersigned ? "countersigner" : "signer");
  // The element must still be open here: fail() writes "errorMessage" and "status" into the
  // current element, so after closeElement the verdict would land on the parent. Without a
  // document the code is still kept as the engine's last error.
  engine.fail(5200);
  if (doc) doc->closeElement();
  return 0;
}

}  // namespace

uint8_t verifySigner(VerificationEngine& engine, const PKCS7SignerInfo&, const Countersigned* countersigned,
                     bool, bool) {
  return notVerified(engine, countersigned);
}

uint8_t verifyCmsSigner(VerificationEngine& engine, const SignerInfo&, const Countersigned* countersigned) {
  return notVerified(engine, countersigned);
}

}  // namespace verify
