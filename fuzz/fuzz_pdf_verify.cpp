// The PDF worker over any bytes (mutated signed PDFs), through the
// built-in software token, with signer walks that pass every signer: only
// the coverage decides. No crash; the document written parses back; every
// signature the reader found shows as a "signer"; the newest signature is
// "OK" only when its ranges are the whole file but its own /Contents.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PdfSignatureReader.h"
#include "PdfVerification.h"
#include "ResultDocument.h"
#include "VerificationEngine.h"
#include "XmlDocument.h"
#include "verify_fuzz_support.h"

namespace {

using verifyfuzz::check;
using verifyfuzz::device;

uint8_t pass(verify::VerificationEngine& engine) {
  engine.resultDocument()->openElement("signer");
  verify::writeOk(engine.resultDocument());
  engine.resultDocument()->closeElement();
  return 255;
}

// The newest signature (of those whose ranges are laid out around their
// own /Contents, the one whose ranges end last): 0 to its '<', after its
// '>' to the end, where only white space may stay out.
bool wholeFile(PdfSignatureReader& reader, const uint8_t* data, size_t size) {
  uint64_t last = 0;
  bool found = false;
  for (uint32_t i = 0; i < reader.getSignatureCount(); ++i) {
    if (reader.selectSignature(i) != 255 || !reader.isUsable() || reader.isInObjectStream()) continue;
    uint64_t br[4];
    reader.getByteRange(br);
    if (br[0] != 0 || br[1] != reader.getContentsOpen() || br[2] != reader.getContentsClose() + 1) continue;
    found = true;
    last = std::max(last, br[2] + br[3]);
  }
  if (!found || last > size) return false;
  for (uint64_t p = last; p < size; ++p)
    if (!std::strchr(" \t\r\n\f", data[p]) || data[p] == 0) return false;
  return true;
}

size_t count(const std::string& text, const char* what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  verifyfuzz::plainSchedule(argc, argv);
  device();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  verify::VerificationEngine engine(device(), nullptr);
  XmlDocument doc;
  verify::writeResultHeader(&doc, engine.headerOptions(false, 0));
  engine.setResultDocument(&doc);
  doc.openElement("signedData");
  doc.setAttribute("filename", "input.pdf");
  verify::PdfSignerWalks walks;
  walks.pkcs7 = [](verify::VerificationEngine& e, const PKCS7SignerInfo&, const verify::Countersigned*, bool,
                   bool) { return pass(e); };
  walks.cms = [](verify::VerificationEngine& e, const SignerInfo&, const verify::Countersigned*) { return pass(e); };
  // One parse per input: the worker goes over what the reader read, and
  // the reader is asked afterwards (bytes it does not read are refused
  // as verifyPdfBuffer refuses them).
  uint8_t all = 0;
  PdfSignatureReader reader;
  const bool read = reader.readInPlace(data, size) == 255;
  const uint8_t result = read ? verify::verifyPdfRead(engine, reader, &all, walks)
                              : verify::verifyPdfBuffer(engine, nullptr, 0, &all, walks);
  doc.closeElement();
  const std::string text = doc.dump(false);
  XmlDocument back;
  check(back.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true) != 0);

  if (read && reader.getSignatureCount() > 0) {
    check(result == 255);
    check(count(text, "<signer>") + count(text, "<signer ") >= reader.getSignatureCount());
  } else {
    check(result == 0 && all == 0);
  }
  // The first signer written is the newest signature's.
  back.gotoRoot();
  if (back.findChild("signedData") == 255 && back.findChild("signer") == 255 && back.findChild("status") == 255) {
    char* status = back.getText();
    if (status && std::strcmp(status, "OK") == 0) check(read && wholeFile(reader, data, size));
    xmlFreeText(status);
  }
  if (all == 255) check(read && wholeFile(reader, data, size));
  return 0;
}
