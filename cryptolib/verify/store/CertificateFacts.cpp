/*
 * Reads single facts out of certificate extensions: an extension is found by its OID, its value
 * attached to a Buffer and decoded, and the result accepted only when decoding stops exactly at
 * the end of the value. Since a failed decode gives the same empty result as a missing extension,
 * code that must tell the two apart asks findExtension as well, as timeStampingRefusal does.
 * Nothing is kept between calls.
 */
#include "CertificateFacts.h"

#include <cstring>
#include <set>

#include "AttributeValues.h"
#include "Buffer.h"
#include "Certificate.h"
#include "Extension.h"
#include "ExtensionValues.h"
#include "GeneralName.h"
#include "HttpClient.h"
#include "TBSCertificate.h"

namespace certfacts {

namespace {

}  // namespace

// The buffer points at the extension's own bytes, so the extension has to outlive every read
// through b. An empty value gives false too, hence false alone does not prove that the extension
// is missing.
bool attachValue(const Extension* e, Buffer* b) {
  if (!e || !e->getExtnValueRef() || e->getExtnValueLength() == 0) return false;
  b->attach(e->getExtnValueRef(), e->getExtnValueLength());
  return true;
}

namespace {

std::optional<std::string> firstUri(const Extension* e) {
  Buffer b;
  if (!attachValue(e, &b)) return std::nullopt;
  GeneralNames names;
  if (!names.decode(&b) || !b.atEnd()) return std::nullopt;
  for (int32_t i = 0; i < names.getCount(); ++i) {
    const GeneralName* n = names.getRef(i);
    // 0x86 is context tag 6, uniformResourceIdentifier; names of other kinds and a URI without
    // text are passed over, so the result may come from a later entry.
    if (n->getTag() != 0x86) continue;
    std::unique_ptr<char[]> text(n->getText());
    if (!text) continue;
    std::unique_ptr<char[]> decoded(urlDecode(text.get()));
    return std::string(decoded ? decoded.get() : text.get());
  }
  return std::nullopt;
}

}  // namespace

const Extension* findExtension(const Extensions* extensions, const char* dotted) {
  if (!extensions) return nullptr;
  for (int32_t i = 0; i < extensions->getCount(); ++i) {
    const Extension* e = extensions->getRef(i);
    if (e && e->isExtnId(dotted)) return e;
  }
  return nullptr;
}

const Extension* findExtension(const Certificate& cert, const char* dotted) {
  const TBSCertificate* tbs = cert.getTBSCertificateRef();
  return tbs ? findExtension(tbs->getExtensionsRef(), dotted) : nullptr;
}

bool hasDuplicateExtension(const Extensions* extensions) {
  if (!extensions) return false;
  std::set<std::string> seen;
  for (int32_t i = 0; i < extensions->getCount(); ++i) {
    std::unique_ptr<char[]> id(extensions->getExtnId(i));
    if (id && !seen.insert(id.get()).second) return true;
  }
  return false;
}

bool hasDuplicateExtension(const Certificate& cert) {
  const TBSCertificate* tbs = cert.getTBSCertificateRef();
  return tbs && hasDuplicateExtension(tbs->getExtensionsRef());
}

std::optional<uint8_t> keyUsage(const Certificate& cert) {
  Buffer b;
  if (!attachValue(findExtension(cert, kKeyUsage), &b)) return std::nullopt;
  uint8_t* bits = nullptr;
  uint32_t n = 0;
  uint8_t unused = 0;
  if (!b.readBitString(&bits, &n, &unused) || !b.atEnd()) {
    delete[] bits;
    return std::nullopt;
  }
  uint8_t first = 0;
  // Padding bits exist only in the last byte, so they are masked only when the first byte is also
  // the last: 0xA7 with 5 unused bits gives 0xA7 & 0xE0 = 0xA0. With two or more bytes the first
  // is taken whole.
  if (bits && n > 0) first = n == 1 ? static_cast<uint8_t>(bits[0] & (0xFF << unused)) : bits[0];
  delete[] bits;
  return first;
}

std::optional<std::string> subjectKeyId(const Certificate& cert) {
  Buffer b;
  if (!attachValue(findExtension(cert, kSubjectKeyId), &b)) return std::nullopt;
  uint8_t* bytes = nullptr;
  uint32_t n = 0;
  if (!b.readOctetString(&bytes, &n) || !b.atEnd()) {
    delete[] bytes;
    return std::nullopt;
  }
  std::string id(reinterpret_cast<const char*>(bytes), bytes ? n : 0);
  delete[] bytes;
  return id;
}

std::unique_ptr<AuthorityKeyIdentifier> authorityKeyId(const Extensions* extensions) {
  Buffer b;
  if (!attachValue(findExtension(extensions, kAuthorityKeyId), &b)) return nullptr;
  auto aki = std::make_unique<AuthorityKeyIdentifier>();
  if (!aki->decode(&b) || !b.atEnd()) return nullptr;
  return aki;
}

std::optional<std::string> firstAltNameUri(const Certificate& cert) {
  // issuerAltName is also tried when subjectAltName is present but holds no URI or does not
  // decode.
  if (auto uri = firstUri(findExtension(cert, kSubjectAltName))) return uri;
  return firstUri(findExtension(cert, kIssuerAltName));
}

std::optional<std::string> subjectAltNameText(const Certificate& cert) {
  Buffer b;
  if (!attachValue(findExtension(cert, kSubjectAltName), &b)) return std::nullopt;
  GeneralNames names;
  if (!names.decode(&b) || !b.atEnd()) return std::nullopt;
  for (int32_t i = 0; i < names.getCount(); ++i) {
    const GeneralName* n = names.getRef(i);
    const char* kind = n->getTag() == 0x81 ? "email:" : n->getTag() == 0x82 ? "DNS:" : n->getTag() == 0x86 ? "URI:" : nullptr;
    if (!kind) continue;
    std::unique_ptr<char[]> text(n->getText());
    if (text) return std::string(kind) + text.get();
  }
  return std::nullopt;
}

std::unique_ptr<Certificate> decodeWholeCertificate(Buffer* b) {
  b->setPosition(0);
  auto cert = std::make_unique<Certificate>();
  if (!cert->decode(b) || b->getPosition() != b->getLength() || !cert->getTBSCertificateRef())
    return nullptr;
  return cert;
}

std::string timeStampingRefusal(const Certificate& cert) {
  const Extension* e = findExtension(cert, kExtKeyUsage);
  Buffer b;
  ExtKeyUsageSyntax eku;
  if (!e || !e->isCritical() || !attachValue(e, &b) || !eku.decode(&b) || !b.atEnd() || eku.getCount() != 1 ||
      !eku.purposeEquals(0, kTimeStamping))
    return kNotTimeStampingPurpose;
  // keyUsage gives nothing both for a missing and for an unreadable extension; looking it up first
  // lets a certificate without keyUsage pass and refuses an unreadable one. With 0x06 both signing
  // bits are set and the keyCertSign reason is returned.
  if (findExtension(cert, kKeyUsage)) {
    const std::optional<uint8_t> bits = keyUsage(cert);
    if (!bits) return "keyUsage non leggibile";
    if (*bits & kKeyCertSign) return "keyUsage keyCertSign: la chiave firma anche certificati";
    if (*bits & kCrlSign) return "keyUsage cRLSign: la chiave firma anche CRL";
  }
  Buffer bc;
  // attachValue is false for a missing extension and for an empty value alike, so the else branch
  // looks again: empty is refused as unreadable, missing is accepted.
  if (attachValue(findExtension(cert, kBasicConstraints), &bc)) {
    BasicConstraints constraints;
    if (!constraints.decode(&bc) || !bc.atEnd()) return "basicConstraints non leggibile";
    if (constraints.isCA()) return "basicConstraints cA: il certificato e' di una CA";
  } else if (findExtension(cert, kBasicConstraints)) {
    return "basicConstraints non leggibile";
  }
  return std::string();
}

bool timeStampingOnly(const Certificate& cert) { return timeStampingRefusal(cert).empty(); }

}  // namespace certfacts
