// The time-stamp token check over any bytes, as a token, a token file or a
// reply (the input's length picks which, and the conservation and
// signing-certificate checks), through the built-in software token, with
// every authority certificate taken as good by the status check. No crash;
// the document parses back with exactly one "status"; "OK" exactly when
// the check gave 255, and only then the reference time is set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ResultDocument.h"
#include "SignerStatusCheck.h"
#include "TimeStampTokenCheck.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"
#include "verifier_device.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

CryptoDevice* device() { return fuzzsupport::verifierDevice(); }

// Every certificate good, so that the signature check is reached.
class AllGood : public verify::SignerStatusCheck {
 public:
  bool check(const verify::CertificateEntry&, time_t, const verify::SignerCheckOptions&,
             verify::SignerCheckResult* result) override {
    *result = verify::SignerCheckResult{};
    return true;
  }
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  AllGood good;
  verify::VerificationEngine engine(device(), &good);
  engine.options().signingCertificateCheck = (size & 4) != 0;
  const bool conservation = (size & 8) != 0;
  XmlDocument doc;
  verify::writeResultHeader(&doc, engine.headerOptions(false, 0));
  engine.setResultDocument(&doc);
  doc.openElement("timeStamp");
  const uint32_t n = static_cast<uint32_t>(size);
  uint8_t result = 0;
  switch (size % 3) {
    case 0: result = verify::verifyTimeStampTokenPlain(engine, data, n, conservation); break;
    case 1: result = verify::verifyTimeStampTokenFile(engine, data, n, conservation); break;
    default: result = verify::verifyTimeStampReply(engine, data, n, conservation); break;
  }
  doc.closeElement();
  const std::string text = doc.dump(false);
  check(count(text, "<status>") == 1);
  check((count(text, "<status>OK</status>") == 1) == (result == 255));
  check(engine.signatureTimeStampTime().has_value() == (result == 255));
  XmlDocument back;
  check(back.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true) != 0);
  return 0;
}
