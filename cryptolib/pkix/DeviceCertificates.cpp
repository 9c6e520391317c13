/*
 * Connects the raw certificate bytes on a token with decoded Certificate objects. Imports decode
 * the DER to obtain the subject Name and pass it, re-encoded, to the device along with the
 * original bytes; lookups take the value buffer the device returns, decode it and free it. The key
 * search walks the device's three object tables and joins certificates to private and public keys
 * by equal id. Nothing is kept here between calls: the state lives in the CryptoDevice passed in.
 */
#include "DeviceCertificates.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "Certificate.h"
#include "CryptoDevice.h"
#include "Extension.h"
#include "Name.h"
#include "TBSCertificate.h"

namespace devicecerts {

namespace {

constexpr const char* kKeyUsage = "2.5.29.15";
constexpr size_t kMaxUsageBytes = 4;

// A certificate decoded from exactly these bytes, null when they are not one.
std::unique_ptr<Certificate> decoded(const uint8_t* der, size_t n) {
  // The Buffer below takes a 32-bit length, so a larger size is refused here instead of being cut
  // down to a shorter one by the cast.
  if (!der || n == 0 || n > UINT32_MAX) return nullptr;
  Buffer b;
  b.attach(der, static_cast<uint32_t>(n));
  auto cert = std::make_unique<Certificate>();
  // Bytes left over after the certificate count as a failure. A certificate without its TBS part
  // is refused too, which lets callers dereference getTBSCertificateRef() without checking it.
  if (!cert->decode(&b) || b.getPosition() != b.getLength() || !cert->getTBSCertificateRef())
    return nullptr;
  return cert;
}

// The DER of the certificate's subject Name; empty when it has none.
std::vector<uint8_t> subjectOf(const uint8_t* der, size_t n) {
  // Undecodable input and a missing subject both end in an empty vector; the imports turn that
  // into a null subject of size 0 and leave the outcome to the device.
  std::unique_ptr<Certificate> cert = decoded(der, n);
  const Name* subject = cert ? cert->getTBSCertificateRef()->getSubjectRef() : nullptr;
  if (!subject) return {};
  Buffer b;
  subject->encode(&b);
  return std::vector<uint8_t>(b.getData(), b.getData() + b.getLength());
}

// Takes over value, a new[] buffer from a device lookup, and frees it whether or not it decodes.
// The returned Certificate outlives those bytes, so it must hold no pointer into them.
Certificate* decodedCopy(uint8_t* value, size_t n) {
  std::unique_ptr<uint8_t[]> hold(value);
  return value ? decoded(value, n).release() : nullptr;
}

// keyUsage bits packed little-endian; 0 when the extension is absent or
// does not read as a BIT STRING.
uint32_t usageOf(const Extensions& extensions) {
  for (int32_t i = 0; i < extensions.getCount(); ++i) {
    const Extension* e = extensions.getRef(i);
    const ObjectIdentifier* oid = e ? e->getExtnIdRef() : nullptr;
    if (!oid || !e->getExtnValueRef()) continue;
    std::unique_ptr<char[]> text(e->getExtnId());
    // The first keyUsage entry that has a value decides the result; a second one is not looked at.
    if (!text || std::strcmp(text.get(), kKeyUsage) != 0) continue;
    Buffer b;
    b.attach(e->getExtnValueRef(), e->getExtnValueLength());
    uint8_t* bits = nullptr;
    uint32_t n = 0;
    uint8_t unused = 0;
    if (!b.readBitString(&bits, &n, &unused)) return 0;
    uint32_t usage = 0;
    // Byte k lands at bit 8k: content bytes 08 80 give 0x08 | 0x80 << 8 = 0x8008. Bytes past the
    // fourth are dropped, since a shift by 32 would not fit a uint32_t.
    for (uint32_t k = 0; k < n && k < kMaxUsageBytes; ++k) usage |= uint32_t(bits[k]) << (8 * k);
    delete[] bits;
    return usage;
  }
  return 0;
}

bool hasKeyWithId(const std::vector<CryptoDevice::KeyEntry>& table, const std::string& id) {
  for (const auto& k : table)
    if (k.id == id) return true;
  return false;
}

}  // namespace

int importCertificate(CryptoDevice& device, const uint8_t* id, unsigned idLength, const char* label,
                      const uint8_t* der, size_t derLength, bool token) {
  const std::vector<uint8_t> subject = subjectOf(der, derLength);
  return device.createCertificateObject(id, idLength, label, der, derLength,
                                        subject.empty() ? nullptr : subject.data(), subject.size(),
                                        token)
             ? 255
             : 0;
}

int importCertificate(CryptoDevice& device, const uint8_t* id, unsigned idLength,
                      const uint8_t* der, size_t derLength, bool token) {
  return importCertificate(device, id, idLength, nullptr, der, derLength, token);
}

// Takes der before id, the reverse of importCertificate. Both are a byte pointer followed by an
// integer, so swapped arguments still compile.
CK_OBJECT_HANDLE importCertificateDer(CryptoDevice& device, const uint8_t* der, size_t derLength,
                                      const uint8_t* id, unsigned idLength, bool token) {
  const std::vector<uint8_t> subject = subjectOf(der, derLength);
  return device.createCertificateObject(id, idLength, nullptr, der, derLength,
                                        subject.empty() ? nullptr : subject.data(), subject.size(),
                                        token);
}

Certificate* getCertificateById(CryptoDevice& device, const uint8_t* id, unsigned idLength) {
  size_t n = 0;
  uint8_t* value = device.getCertificateValueById(id, idLength, &n);
  return decodedCopy(value, n);
}

Certificate* getCertificateByLabel(CryptoDevice& device, const char* label) {
  size_t n = 0;
  uint8_t* value = device.getCertificateValueByLabel(label, &n);
  return decodedCopy(value, n);
}

Certificate* getCertificateByHandle(CryptoDevice& device, CK_OBJECT_HANDLE handle) {
  size_t n = 0;
  uint8_t* value = device.getCertificateValueByHandle(handle, &n);
  return decodedCopy(value, n);
}

CertifiedKeyId* findCertifiedKeyIds(CryptoDevice& device, unsigned usageMask) {
  // Has to come first, because the three table pointers are dereferenced right after it.
  if (!device.requireObjectTables()) return nullptr;
  const auto& certificates = *device.certificateTable();
  const auto& privateKeys = *device.privateKeyTable();
  const auto& publicKeys = *device.publicKeyTable();
  // Points at ids inside the certificate table, so that table must not be reloaded until they are
  // copied out below.
  std::vector<const std::string*> found;
  for (const auto& entry : certificates) {
    if (entry.certificateType != CKC_X_509) continue;
    std::unique_ptr<Certificate> cert =
        decoded(reinterpret_cast<const uint8_t*>(entry.value.data()), entry.value.size());
    const Extensions* extensions =
        cert ? cert->getTBSCertificateRef()->getExtensionsRef() : nullptr;
    if (!extensions) continue;
    // One shared bit is enough: mask 0xC0 accepts a certificate that has just 0x80. Mask 0 matches
    // nothing and yields an array holding the terminator alone.
    if ((usageOf(*extensions) & usageMask) == 0) continue;
    if (hasKeyWithId(privateKeys, entry.id) && hasKeyWithId(publicKeys, entry.id))
      found.push_back(&entry.id);
  }
  auto* out = new CertifiedKeyId[found.size() + 1];
  for (size_t i = 0; i < found.size(); ++i) {
    const std::string& id = *found[i];
    // An empty id still gets one byte, so its pointer is not null and the entry is not taken for
    // the terminator; its length stays 0.
    out[i].id = new uint8_t[id.empty() ? 1 : id.size()];
    if (!id.empty()) std::memcpy(out[i].id, id.data(), id.size());
    out[i].length = id.size();
  }
  out[found.size()] = {nullptr, 0};
  return out;
}

// Walks to the null id, not to a count, so the array must still end with the terminator that
// findCertifiedKeyIds wrote.
void freeCertifiedKeyIds(CertifiedKeyId* ids) {
  if (!ids) return;
  for (CertifiedKeyId* p = ids; p->id; ++p) delete[] p->id;
  delete[] ids;
}

}  // namespace devicecerts
