// The envelope certificate table over any bytes: the certificates field
// located in a SignedData, each certificate registered and rendered into a
// result document. No crash; every certificate kept is a run of the input
// bytes; the document written parses back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CertificateRendering.h"
#include "CertificateTable.h"
#include "EnvelopeCertificates.h"
#include "XmlDocument.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const uint32_t n = static_cast<uint32_t>(size);
  const uint8_t* content = nullptr;
  uint32_t length = 0;
  if (verify::locateCertificates(data, n, &content, &length) && length)
    check(content >= data && content + length <= data + size);
  verify::CertificateTable table;
  verify::loadEnvelopeCertificates(data, n, &table);
  if (table.empty()) return 0;
  XmlDocument doc;
  doc.openElement("signedData");
  for (size_t i = 0; i < table.size(); ++i) {
    const verify::CertificateEntry& e = table.at(i);
    check(!e.der.empty() && e.der.size() <= size &&
          memmem(data, size, e.der.data(), e.der.size()) != nullptr);
    doc.openElement("signer");
    verify::renderCertificate(e, &doc);
    doc.closeElement();
  }
  const std::string text = doc.dump(false);
  XmlDocument back;
  check(back.parseChunk(text.data(), static_cast<uint32_t>(text.size()), true) != 0);
  return 0;
}
