// The PKCS#7 file frame over any bytes, without a signer walk, in the
// nesting mode the input's length picks, through the built-in software
// token. No crash; the document written parses back; no signer and no
// element ends in "OK" (nothing can be valid before the signer walk).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "Pkcs7Frame.h"
#include "ResultDocument.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"
#include "verifier_device.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

CryptoDevice* device() { return fuzzsupport::verifierDevice(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  verify::VerificationEngine engine(device(), nullptr);
  engine.options().nestedMode = static_cast<uint8_t>(size % 3);
  XmlDocument doc;
  verify::writeResultHeader(&doc, engine.headerOptions(false, 0));
  engine.setResultDocument(&doc);
  doc.openElement("signedData");
  doc.setAttribute("filename", "input.p7m");
  verify::Pkcs7Frame frame(&engine, verify::SignerWalk{});
  frame.verifyEnvelope(data, static_cast<uint32_t>(size), nullptr, 0, "", "input.p7m");
  doc.closeElement();
  const std::string text = doc.dump(false);
  check(text.find("<status>OK</status>") == std::string::npos);
  XmlDocument back;
  check(back.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true) != 0);
  return 0;
}
