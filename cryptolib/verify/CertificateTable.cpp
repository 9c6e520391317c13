// Envelope certificate table: decoding each certificate once, lookups.
#include "CertificateTable.h"

#include <cstring>

#include "AttributeValues.h"
#include "Attributes.h"
#include "Buffer.h"
#include "Certificate.h"
#include "Crl.h"
#include "Extension.h"
#include "EssAttributes.h"
#include "ExtensionValues.h"
#include "GeneralName.h"
#include "Logger.h"
#include "Name.h"
#include "NameMatch.h"
#include "Policies.h"
#include "QcStatements.h"
#include "TBSCertificate.h"

namespace verify {

namespace {

// Null stays null, so an extension absent from an entry is also absent from its copy.
template <typename T>
std::unique_ptr<T> cloneOf(const std::unique_ptr<T>& p) {
  return p ? std::unique_ptr<T>(p->clone()) : nullptr;
}

// Decodes an extension value that must fill its bytes exactly.
template <typename T>
std::unique_ptr<T> decodeValue(const uint8_t* bytes, uint32_t n) {
  if (!bytes || n == 0) return nullptr;
  Buffer b;
  b.attach(bytes, n);
  auto value = std::make_unique<T>();
  // Bytes left over after the value count as a failure, just like a value that does not decode.
  if (!value->decode(&b) || b.getPosition() != n) return nullptr;
  return value;
}

// The BIT STRING of keyUsage, its bytes; false when it does not decode.
bool decodeKeyUsage(const uint8_t* bytes, uint32_t n, std::vector<uint8_t>* out) {
  Buffer b;
  b.attach(bytes, n);
  uint8_t* bits = nullptr;
  uint32_t count = 0;
  uint8_t unused = 0;
  if (!b.readBitString(&bits, &count, &unused) || b.getPosition() != n) {
    // The bits may already be allocated when only the position check fails, so they are released
    // on this path too.
    delete[] bits;
    return false;
  }
  out->assign(bits, bits + count);
  delete[] bits;
  // An empty BIT STRING still marks the extension as present.
  if (out->empty()) out->push_back(0);
  return true;
}

// The OCTET STRING of subjectKeyIdentifier, its bytes.
bool decodeKeyIdentifier(const uint8_t* bytes, uint32_t n, std::vector<uint8_t>* out) {
  Buffer b;
  b.attach(bytes, n);
  uint8_t tag = 0;
  uint32_t length = 0;
  // The length must equal what remains after the header. For 04 14 followed by 20 bytes, n is 22
  // and the header takes 2, so 20 equals 20 and the identifier is accepted.
  if (!b.readHeader(&tag, &length) || tag != 0x04 || length != b.remaining() || length == 0)
    return false;
  out->assign(bytes + b.getPosition(), bytes + n);
  return true;
}

// Fills the extension fields; an extension that does not decode is noted.
void readExtensions(const Extensions* extensions, CertificateEntry* e) {
  // A certificate without extensions leaves the fields at their defaults. A recognised extension
  // that fails to decode does not refuse the certificate: its identifier goes into
  // undecodedExtensions. An unrecognised one is passed over without a note.
  if (!extensions) return;
  for (int32_t i = 0; i < extensions->getCount(); ++i) {
    const Extension* x = extensions->getRef(i);
    const uint8_t* v = x->getExtnValueRef();
    const uint32_t n = x->getExtnValueLength();
    bool known = true;
    bool ok = true;
    if (x->isExtnId("2.5.29.15")) {
      ok = decodeKeyUsage(v, n, &e->keyUsage);
    } else if (x->isExtnId("2.5.29.14")) {
      ok = decodeKeyIdentifier(v, n, &e->subjectKeyIdentifier);
    } else if (x->isExtnId("2.5.29.18")) {
      // The assignment stores the decoded value and the comparison tests it, so a failed decode
      // leaves the field null and ok false. The branches below work the same way.
      ok = (e->issuerAltName = decodeValue<GeneralNames>(v, n)) != nullptr;
    } else if (x->isExtnId("2.5.29.35")) {
      ok = (e->authorityKeyIdentifier = decodeValue<AuthorityKeyIdentifier>(v, n)) != nullptr;
    } else if (x->isExtnId("2.5.29.31")) {
      ok = (e->crlDistributionPoints = decodeValue<CRLDistributionPoints>(v, n)) != nullptr;
    } else if (x->isExtnId("1.3.6.1.5.5.7.1.1")) {
      ok = (e->authorityInfoAccess = decodeValue<AuthorityInfoAccessSyntax>(v, n)) != nullptr;
    } else if (x->isExtnId("2.5.29.32")) {
      ok = (e->policies = decodeValue<CertificatePolicies>(v, n)) != nullptr;
    } else if (x->isExtnId("1.3.6.1.5.5.7.1.3")) {
      ok = (e->qcStatements = decodeValue<QCStatements>(v, n)) != nullptr;
    } else if (x->isExtnId("2.5.29.9")) {
      ok = (e->directoryAttributes = decodeValue<AttributeList>(v, n)) != nullptr;
    } else if (x->isExtnId("2.5.29.37")) {
      ok = (e->extKeyUsage = decodeValue<ExtKeyUsageSyntax>(v, n)) != nullptr;
    } else {
      known = false;
    }
    if (known && !ok) {
      // The text belongs to this function. emplace_back copies it into a string before it is
      // deleted.
      char* id = x->getExtnId();
      e->undecodedExtensions.emplace_back(id ? id : "");
      delete[] id;
    }
  }
}

}  // namespace

// These members are defined here, where the types held by unique_ptr are complete, as destroying
// or moving such pointers needs.
CertificateEntry::CertificateEntry() = default;
CertificateEntry::~CertificateEntry() = default;
CertificateEntry::CertificateEntry(CertificateEntry&&) noexcept = default;
CertificateEntry& CertificateEntry::operator=(CertificateEntry&&) noexcept = default;

// A deep copy: each owned object is cloned, so the two entries can be changed or destroyed
// independently. A field added to CertificateEntry must be added here too, or copies will silently
// carry its default.
CertificateEntry CertificateEntry::copy() const {
  CertificateEntry c;
  c.serial = serial;
  c.issuer = cloneOf(issuer);
  c.subject = cloneOf(subject);
  c.keyUsage = keyUsage;
  c.subjectKeyIdentifier = subjectKeyIdentifier;
  c.validity = cloneOf(validity);
  c.issuerAltName = cloneOf(issuerAltName);
  c.authorityKeyIdentifier = cloneOf(authorityKeyIdentifier);
  c.crlDistributionPoints = cloneOf(crlDistributionPoints);
  c.authorityInfoAccess = cloneOf(authorityInfoAccess);
  c.policies = cloneOf(policies);
  c.qcStatements = cloneOf(qcStatements);
  c.directoryAttributes = cloneOf(directoryAttributes);
  c.extKeyUsage = cloneOf(extKeyUsage);
  c.undecodedExtensions = undecodedExtensions;
  c.keyEncodingNotMinimal = keyEncodingNotMinimal;
  c.certificate = cloneOf(certificate);
  c.der = der;
  return c;
}

// Every bit of mask must be set in the first key usage byte. With a first byte of 0x06, mask 0x02
// or 0x06 gives true and 0x84 gives false. An absent extension gives false for any mask, even 0.
bool CertificateEntry::hasKeyUsage(uint8_t mask) const {
  return !keyUsage.empty() && (keyUsage[0] & mask) == mask;
}

// The serial is compared first, as base 16 text, the form registerCertificate stores. After that
// the first directory name alone decides the result; later ones are not tried.
bool CertificateEntry::namedBy(const IssuerSerial& issuerSerial) const {
  std::unique_ptr<char[]> number(issuerSerial.getSerialNumberText(16));
  if (!number || serial != number.get()) return false;
  const GeneralNames* names = issuerSerial.getIssuerRef();
  for (int32_t i = 0; names && i < names->getCount(); ++i) {
    const GeneralName* g = names->getRef(i);
    if (!g || !g->getDirectoryNameRef()) continue;
    // The stored issuer was converted to UTF-8 at registration, so this name needs the same
    // conversion before comparing. It is done on a clone because the argument is const.
    std::unique_ptr<Name> name(g->getDirectoryNameRef()->clone());
    name->convertToUtf8();
    return namesMatch(issuer.get(), name.get());
  }
  return false;  // no directory name to compare
}

// Returns false without changing the table when the input is empty, the table is full, the bytes
// are not exactly one certificate, or its serial, issuer, subject or validity is missing.
// Duplicates are not looked for: a certificate registered twice has two entries, and the lookups
// return the first.
bool CertificateTable::registerCertificate(const uint8_t* der, uint32_t n) {
  if (!der || n == 0 || entries_.size() >= kMaxEntries) return false;
  Buffer b;
  b.attach(der, n);
  auto certificate = std::make_unique<Certificate>();
  if (!certificate->decode(&b) || b.getPosition() != n) return false;
  const TBSCertificate* tbs = certificate->getTBSCertificateRef();
  if (!tbs || !tbs->getIssuerRef() || !tbs->getSubjectRef() || !tbs->getValidityRef()) return false;
  char* serial = tbs->getSerialNumberText(16);
  if (!serial || !*serial) {
    delete[] serial;
    return false;
  }
  CertificateEntry e;
  e.serial = serial;
  delete[] serial;
  e.issuer.reset(tbs->getIssuer());
  e.issuer->convertToUtf8();
  e.subject.reset(tbs->getSubject());
  e.subject->convertToUtf8();
  e.validity.reset(tbs->getValidity());
  readExtensions(tbs->getExtensionsRef(), &e);
  // A key encoding that is not minimal is flagged and logged, but the certificate is still
  // registered.
  if (!certificate->isKeyEncodingMinimal()) {
    e.keyEncodingNotMinimal = true;
    if (logger_) logger_->logMessage(4, kNonMinimalKeyCode);
  }
  // The entry keeps the bytes exactly as given instead of encoding the decoded certificate again.
  e.der.assign(der, der + n);
  e.certificate = std::move(certificate);
  entries_.push_back(std::move(e));
  return true;
}

// Walks the encoded elements one after another and registers those with the SEQUENCE tag 0x30;
// elements with other tags are stepped over. The first failure ends the walk with false, and
// certificates registered before it stay in the table. Empty content gives true.
bool CertificateTable::registerCertificateSet(const uint8_t* content, uint32_t n) {
  if (!content && n) return false;
  Buffer b;
  b.attach(content, n);
  while (b.getPosition() < n) {
    const uint32_t start = b.getPosition();
    uint8_t tag = 0;
    uint32_t length = 0;
    uint8_t definite = 0;
    // An element of indefinite length gives no distance to step over, so the set is refused.
    if (!b.readHeaderEx(&tag, &length, &definite) || !definite) return false;
    // For an element 30 82 01 00 with 256 content bytes, header is 4 and length is 256: 260 bytes
    // are registered, and the next element starts 260 bytes after this one.
    const uint32_t header = b.getPosition() - start;
    // Comparing with the bytes left avoids adding position and length, a sum that could wrap in 32
    // bits.
    if (length > n - b.getPosition()) return false;
    if (tag == 0x30 && !registerCertificate(content + start, header + length)) return false;
    b.setPosition(b.getPosition() + length);
  }
  return true;
}

CertificateTable CertificateTable::copy() const {
  CertificateTable c(logger_);
  c.entries_.reserve(entries_.size());
  for (const CertificateEntry& e : entries_) c.entries_.push_back(e.copy());
  return c;
}

// Returns the index of the first match in registration order, or -1. The serial must be in the
// same base 16 text form that registerCertificate stores, because it is compared as a string.
int CertificateTable::findByIssuerSerial(const std::string& serial, const Name* issuer) const {
  if (!issuer || serial.empty()) return -1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const CertificateEntry& e = entries_[i];
    if (e.serial == serial && namesMatch(e.issuer.get(), issuer)) return static_cast<int>(i);
  }
  return -1;
}

int CertificateTable::findByKeyIdentifier(const uint8_t* bytes, uint32_t n) const {
  // Entries without a key identifier hold an empty vector. Refusing an empty search value keeps it
  // from matching them.
  if (!bytes || n == 0) return -1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const std::vector<uint8_t>& k = entries_[i].subjectKeyIdentifier;
    if (k.size() == n && std::memcmp(k.data(), bytes, n) == 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace verify
