// Locating the certificates of a SignedData in the envelope's bytes.
#include "EnvelopeCertificates.h"

#include <string>

#include "CertificateTable.h"
#include "DerElement.h"
#include "Pkcs7Frame.h"
#include "ResultDocument.h"
#include "VerificationEngine.h"

namespace verify {

namespace {

// A cursor over [p, end): headers are read, elements skipped whole.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;

  uint32_t left() const { return static_cast<uint32_t>(end - p); }

  // Reads a one-byte tag and its length; *indefinite for 0x80 (constructed
  // only). The content of a definite element must fit.
  bool header(uint8_t* tag, uint32_t* length, bool* indefinite) {
    if (left() < 2 || (p[0] & 0x1F) == 0x1F) return false;
    *tag = p[0];
    const uint8_t first = p[1];
    p += 2;
    *indefinite = false;
    *length = 0;
    if (first < 0x80) {
      *length = first;
    } else if (first == 0x80) {
      if (!(*tag & 0x20)) return false;
      *indefinite = true;
      return true;
    } else {
      const uint32_t count = first & 0x7F;
      if (count > 4 || left() < count) return false;
      for (uint32_t i = 0; i < count; ++i) *length = (*length << 8) | *p++;
    }
    return *length <= left();
  }

  bool skip() {
    uint32_t size = 0;
    if (!der::measureElement(p, left(), &size)) return false;
    p += size;
    return true;
  }

  bool atEndOfContents() const { return left() >= 2 && p[0] == 0 && p[1] == 0; }
};

// Enters a constructed element of this tag: the cursor then covers its
// content (an indefinite one up to the end of the outer range).
bool enter(Cursor* c, uint8_t tag) {
  uint8_t t = 0;
  uint32_t length = 0;
  bool indefinite = false;
  if (!c->header(&t, &length, &indefinite) || t != tag) return false;
  if (!indefinite) c->end = c->p + length;
  return true;
}

}  // namespace

bool locateCertificates(const uint8_t* contentInfo, uint32_t n, const uint8_t** content,
                        uint32_t* length) {
  if (!contentInfo || !content || !length) return false;
  *content = nullptr;
  *length = 0;
  Cursor c{contentInfo, contentInfo + n};
  static const uint8_t kSignedData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                        0x0D, 0x01, 0x07, 0x02};
  if (!enter(&c, 0x30) || c.left() < sizeof kSignedData) return false;
  for (size_t i = 0; i < sizeof kSignedData; ++i)
    if (c.p[i] != kSignedData[i]) return false;
  c.p += sizeof kSignedData;
  if (!enter(&c, 0xA0) || !enter(&c, 0x30)) return false;
  // version, digestAlgorithms, the (encapsulated) content info
  for (int i = 0; i < 3; ++i)
    if (!c.skip()) return false;
  if (c.left() == 0 || c.p[0] != 0xA0) return true;  // no certificates
  uint8_t tag = 0;
  uint32_t size = 0;
  bool indefinite = false;
  if (!c.header(&tag, &size, &indefinite)) return false;
  const uint8_t* start = c.p;
  if (!indefinite) {
    *content = start;
    *length = size;
    return true;
  }
  while (!c.atEndOfContents())
    if (!c.skip()) return false;
  *content = start;
  *length = static_cast<uint32_t>(c.p - start);
  return true;
}

bool loadEnvelopeCertificates(const uint8_t* contentInfo, uint32_t n, CertificateTable* table) {
  const uint8_t* content = nullptr;
  uint32_t length = 0;
  if (!table || !locateCertificates(contentInfo, n, &content, &length)) return false;
  return length == 0 || table->registerCertificateSet(content, length);
}

uint8_t failEnvelopeCertificates(VerificationEngine& engine, const CertificateTable& table) {
  if (table.size() >= CertificateTable::kMaxEntries)
    return engine.fail(kFileBeyondBounds, "piu' di " + std::to_string(CertificateTable::kMaxEntries) + " certificati");
  return engine.fail(Pkcs7Frame::kNotX509);
}

}  // namespace verify
