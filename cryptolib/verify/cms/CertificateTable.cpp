// Envelope certificate table: decoding each certificate once, lookups.
#include "CertificateTable.h"

#include <cstring>
#include <functional>

#include "AttributeValues.h"
#include "BigInteger.h"
#include "Attributes.h"
#include "Buffer.h"
#include "Certificate.h"
#include "CertificateFacts.h"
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
#include "WeakAlgorithms.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace verify {

namespace {

// Turns the certificates of an envelope into two lists: entries this library decodes in full, and
// left-out ones that only openssl can read, for which little more than names, serial and key
// identifier stay. registerCertificateSet cuts the content into elements and tries each SEQUENCE
// as an entry first, then through keepUnusable. Both lookups search the two lists, and a match
// among the left-out ones overrides an entry. Names of either list pass through convertToUtf8
// before they are stored, since namesMatch compares them later. A leftOut pointer points into the
// table, so it holds only while the table is unchanged.
template <typename T>
std::unique_ptr<T> cloneOf(const std::unique_ptr<T>& p) {
  return p ? std::unique_ptr<T>(p->clone()) : nullptr;
}

// Decodes an extension value that must fill its bytes exactly.
template <typename T>
std::unique_ptr<T> decodeValue(const uint8_t* bytes, uint32_t n) {
  // An extension with an empty value ends here as null, so readExtensions notes it as undecoded
  // rather than absent.
  if (!bytes || n == 0) return nullptr;
  Buffer b;
  b.attach(bytes, n);
  auto value = std::make_unique<T>();
  // Trailing bytes fail the value too: when n is 10 and the structure ends at 8, the result is
  // null.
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
  // The array read into bits is freed on both paths, and delete[] accepts the null it starts as.
  if (!b.readBitString(&bits, &count, &unused) || b.getPosition() != n) {
    delete[] bits;
    return false;
  }
  // The count of unused bits is dropped. For the bytes 03 02 05 A0, out receives the single byte
  // A0, which hasKeyUsage tests with masks such as 0x80.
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
  // The header must account for all the bytes left: 04 14 followed by 20 bytes passes, one byte
  // more fails. An empty identifier is refused, so a stored one has at least one byte.
  if (!b.readHeader(&tag, &length) || tag != 0x04 || length != b.remaining() || length == 0)
    return false;
  out->assign(bytes + b.getPosition(), bytes + n);
  return true;
}

// Fills the extension fields, each read through the verifier's one
// extension lookup; an extension that does not decode is noted.
void readExtensions(const Extensions* extensions, CertificateEntry* e) {
  if (!extensions) return;
  auto read = [&](const char* oid, const std::function<bool(const uint8_t*, uint32_t)>& decode) {
    const Extension* x = certfacts::findExtension(extensions, oid);
    // An absent extension leaves its field as it was and notes nothing. One that is present but
    // fails adds its OID, the only sign that tells the two cases apart, as the field is empty or
    // null in both.
    if (x && !decode(x->getExtnValueRef(), x->getExtnValueLength())) e->undecodedExtensions.emplace_back(oid);
  };
  read(certfacts::kKeyUsage, [&](const uint8_t* v, uint32_t n) { return decodeKeyUsage(v, n, &e->keyUsage); });
  read(certfacts::kSubjectKeyId,
       [&](const uint8_t* v, uint32_t n) { return decodeKeyIdentifier(v, n, &e->subjectKeyIdentifier); });
  // The assignment stores the decoded value and its null test is the answer given to read, so a
  // failed decode leaves the field null. The reads below work the same way.
  read(certfacts::kIssuerAltName,
       [&](const uint8_t* v, uint32_t n) { return (e->issuerAltName = decodeValue<GeneralNames>(v, n)) != nullptr; });
  read(certfacts::kAuthorityKeyId, [&](const uint8_t* v, uint32_t n) {
    return (e->authorityKeyIdentifier = decodeValue<AuthorityKeyIdentifier>(v, n)) != nullptr;
  });
  read(certfacts::kCrlDistributionPoints, [&](const uint8_t* v, uint32_t n) {
    return (e->crlDistributionPoints = decodeValue<CRLDistributionPoints>(v, n)) != nullptr;
  });
  read(certfacts::kAuthorityInfoAccess, [&](const uint8_t* v, uint32_t n) {
    return (e->authorityInfoAccess = decodeValue<AuthorityInfoAccessSyntax>(v, n)) != nullptr;
  });
  read("2.5.29.32", [&](const uint8_t* v, uint32_t n) {
    return (e->policies = decodeValue<CertificatePolicies>(v, n)) != nullptr;
  });
  read("1.3.6.1.5.5.7.1.3", [&](const uint8_t* v, uint32_t n) {
    return (e->qcStatements = decodeValue<QCStatements>(v, n)) != nullptr;
  });
  read("2.5.29.9", [&](const uint8_t* v, uint32_t n) {
    return (e->directoryAttributes = decodeValue<AttributeList>(v, n)) != nullptr;
  });
  read(certfacts::kExtKeyUsage, [&](const uint8_t* v, uint32_t n) {
    return (e->extKeyUsage = decodeValue<ExtKeyUsageSyntax>(v, n)) != nullptr;
  });
  e->duplicateExtensions = certfacts::hasDuplicateExtension(extensions);
}

// A name of openssl's reading as this library reads it, in UTF-8 form;
// null when it does not decode.
std::unique_ptr<Name> nameOf(const X509_NAME* name) {
  // With der null, openssl allocates the encoding itself. Going through DER lets Name decode it,
  // so that a left-out certificate's issuer can be compared by namesMatch like that of an entry.
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(name, &der);
  // Takes ownership before n is tested, so the buffer is freed on every return.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* q) { OPENSSL_free(q); });
  if (n <= 0) return nullptr;
  Buffer b;
  b.attach(der, static_cast<uint32_t>(n));
  auto out = std::make_unique<Name>();
  if (!out->decode(&b)) return nullptr;
  out->convertToUtf8();
  return out;
}

}  // namespace

// These members are defined here because the header only forward-declares the types held by
// unique_ptr, and destroying them needs the complete types.
CertificateEntry::CertificateEntry() = default;
CertificateEntry::~CertificateEntry() = default;
CertificateEntry::CertificateEntry(CertificateEntry&&) noexcept = default;
CertificateEntry& CertificateEntry::operator=(CertificateEntry&&) noexcept = default;

// Copies field by field, with null pointers staying null. A field added to the struct must be
// added here too, or copies silently carry its default.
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
  c.duplicateExtensions = duplicateExtensions;
  c.keyEncodingNotMinimal = keyEncodingNotMinimal;
  c.certificate = cloneOf(certificate);
  c.der = der;
  return c;
}

// All bits of mask are required: with a first byte of A0, mask 0x80 gives true and mask 0xC0 gives
// false. An empty BIT STRING was stored as 0, so it fails every mask but 0.
bool CertificateEntry::hasKeyUsage(uint8_t mask) const {
  return !keyUsage.empty() && (keyUsage[0] & mask) == mask;
}

bool CertificateEntry::namedBy(const IssuerSerial& issuerSerial) const {
  // The serials are compared as text, so both sides must be rendered in base 16.
  std::unique_ptr<char[]> number(issuerSerial.getSerialNumberText(16));
  if (!number || serial != number.get()) return false;
  const GeneralNames* names = issuerSerial.getIssuerRef();
  for (int32_t i = 0; names && i < names->getCount(); ++i) {
    const GeneralName* g = names->getRef(i);
    if (!g || !g->getDirectoryNameRef()) continue;
    // The conversion to UTF-8 changes the name in place, so it is done on a clone and issuerSerial
    // stays untouched.
    std::unique_ptr<Name> name(g->getDirectoryNameRef()->clone());
    name->convertToUtf8();
    // Returns on the first directory name whether it matches or not; later ones are not tried.
    return namesMatch(issuer.get(), name.get());
  }
  return false;  // no directory name to compare
}

bool CertificateTable::registerCertificate(const uint8_t* der, uint32_t n) {
  if (!der || n == 0 || entries_.size() >= kMaxEntries) return false;
  Buffer b;
  b.attach(der, n);
  auto certificate = std::make_unique<Certificate>();
  if (!certificate->decode(&b) || b.getPosition() != n) return false;
  const TBSCertificate* tbs = certificate->getTBSCertificateRef();
  // These parts are dereferenced below without further checks, so a certificate lacking one is
  // refused here.
  if (!tbs || !tbs->getIssuerRef() || !tbs->getSubjectRef() || !tbs->getValidityRef()) return false;
  char* serial = tbs->getSerialNumberText(16);
  if (!serial || !*serial) {
    delete[] serial;
    return false;
  }
  // The entry is built apart and appended as the last step, so a refusal above leaves the table
  // unchanged.
  CertificateEntry e;
  e.serial = serial;
  delete[] serial;
  e.issuer.reset(tbs->getIssuer());
  e.issuer->convertToUtf8();
  e.subject.reset(tbs->getSubject());
  e.subject->convertToUtf8();
  e.validity.reset(tbs->getValidity());
  // An extension that does not decode is only noted in the entry; the certificate is still
  // registered.
  readExtensions(tbs->getExtensionsRef(), &e);
  if (!certificate->isKeyEncodingMinimal()) {
    e.keyEncodingNotMinimal = true;
    if (logger_) logger_->logMessage(4, kNonMinimalKeyCode);
  }
  e.der.assign(der, der + n);
  e.certificate = std::move(certificate);
  entries_.push_back(std::move(e));
  return true;
}

bool CertificateTable::registerCertificateSet(const uint8_t* content, uint32_t n) {
  if (!content && n) return false;
  Buffer b;
  b.attach(content, n);
  while (b.getPosition() < n) {
    const uint32_t start = b.getPosition();
    uint8_t tag = 0;
    uint32_t length = 0;
    uint8_t definite = 0;
    // An indefinite length is refused because the header then does not tell where the element
    // ends.
    if (!b.readHeaderEx(&tag, &length, &definite) || !definite) return false;
    const uint32_t header = b.getPosition() - start;
    // Compared by subtraction, since adding a length near the 32-bit limit to the position could
    // wrap around.
    if (length > n - b.getPosition()) return false;
    // For a header 30 82 03 E8, header is 4 and length 1000, so 1004 bytes are passed on. The size
    // test comes before keepUnusable so that a full table fails the set instead of filing a good
    // certificate as unusable.
    if (tag == 0x30 && !registerCertificate(content + start, header + length) &&
        (entries_.size() >= kMaxEntries || !keepUnusable(content + start, header + length)))
      return false;
    b.setPosition(b.getPosition() + length);
  }
  return true;
}

CertificateTable::LeftOut::LeftOut() = default;
CertificateTable::LeftOut::~LeftOut() = default;
CertificateTable::LeftOut::LeftOut(LeftOut&&) noexcept = default;
CertificateTable::LeftOut& CertificateTable::LeftOut::operator=(LeftOut&&) noexcept = default;

bool CertificateTable::keepUnusable(const uint8_t* der, uint32_t n) {
  const unsigned char* p = der;
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(n)), X509_free);
  // d2i_X509 moves p past what it read, so this also refuses trailing bytes.
  if (!x || p != der + n) return false;
  LeftOut u;
  // The names and serial as this verifier reads them.
  u.issuer = nameOf(X509_get_issuer_name(x.get()));
  u.subject = nameOf(X509_get_subject_name(x.get()));
  unsigned char* serial = nullptr;
  const int serialLength = i2d_ASN1_INTEGER(X509_get0_serialNumber(x.get()), &serial);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> serialOwned(serial, [](unsigned char* q) { OPENSSL_free(q); });
  // Issuer and serial are required because findByIssuerSerial matches on them; a subject that does
  // not decode is left null.
  if (!u.issuer || serialLength <= 0) return false;
  Buffer b;
  BigInteger number;
  // The DER INTEGER is read back as a BigInteger to get base 16 text, the form in which entries
  // keep their serial.
  b.attach(serial, static_cast<uint32_t>(serialLength));
  if (!number.decodeLenient(&b)) return false;
  std::unique_ptr<char[]> text(number.toText(16));
  if (!text || !text[0]) return false;
  u.serial = text.get();
  if (const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x.get()))
    u.keyIdentifier.assign(ASN1_STRING_get0_data(id), ASN1_STRING_get0_data(id) + ASN1_STRING_length(id));
  ASN1_OBJECT* algorithm = nullptr;
  // An RSA key leaves keyAlgorithm empty; for another algorithm the dotted OID is turned into a
  // name.
  if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x.get())) && algorithm &&
      OBJ_obj2nid(algorithm) != NID_rsaEncryption) {
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, algorithm, 1) > 0) u.keyAlgorithm = signatureAlgorithmName(oid);
  }
  unusable_.push_back(std::move(u));
  return true;
}

CertificateTable CertificateTable::copy() const {
  // The copy shares the borrowed logger, while names and certificates are cloned.
  CertificateTable c(logger_);
  c.entries_.reserve(entries_.size());
  for (const CertificateEntry& e : entries_) c.entries_.push_back(e.copy());
  for (const LeftOut& u : unusable_) {
    LeftOut k;
    k.serial = u.serial;
    k.issuer = cloneOf(u.issuer);
    k.subject = cloneOf(u.subject);
    k.keyIdentifier = u.keyIdentifier;
    k.keyAlgorithm = u.keyAlgorithm;
    c.unusable_.push_back(std::move(k));
  }
  return c;
}

int CertificateTable::findByIssuerSerial(const std::string& serial, const Name* issuer,
                                         const LeftOut** leftOut) const {
  // Cleared before any return, so the caller never reads a stale pointer.
  if (leftOut) *leftOut = nullptr;
  if (!issuer || serial.empty()) return -1;
  int found = -1;
  for (size_t i = 0; i < entries_.size() && found < 0; ++i) {
    const CertificateEntry& e = entries_[i];
    if (e.serial == serial && namesMatch(e.issuer.get(), issuer)) found = static_cast<int>(i);
  }
  // Searched even when an entry was found. If entry 3 matches alone the answer is 3; if a left-out
  // certificate matches as well it is kUnusable with leftOut null; if only the left-out one
  // matches, leftOut points to it.
  for (const LeftOut& u : unusable_) {
    if (u.serial != serial || !namesMatch(u.issuer.get(), issuer)) continue;
    if (leftOut && found < 0) *leftOut = &u;
    return kUnusable;
  }
  return found;
}

int CertificateTable::findByKeyIdentifier(const uint8_t* bytes, uint32_t n, const LeftOut** leftOut) const {
  if (leftOut) *leftOut = nullptr;
  // Refusing n 0 matters because certificates without the identifier hold an empty vector, which
  // would otherwise match by size.
  if (!bytes || n == 0) return -1;
  int found = -1;
  for (size_t i = 0; i < entries_.size() && found < 0; ++i) {
    const std::vector<uint8_t>& k = entries_[i].subjectKeyIdentifier;
    // The size is compared first, so memcmp never reads past the stored identifier.
    if (k.size() == n && std::memcmp(k.data(), bytes, n) == 0) found = static_cast<int>(i);
  }
  for (const LeftOut& u : unusable_) {
    if (u.keyIdentifier.size() != n || std::memcmp(u.keyIdentifier.data(), bytes, n) != 0) continue;
    if (leftOut && found < 0) *leftOut = &u;
    return kUnusable;
  }
  return found;
}

}  // namespace verify
