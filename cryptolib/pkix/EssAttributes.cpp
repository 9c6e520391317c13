/*
 * Encodes, decodes and copies the DER records that tie a signature to its signer's certificate.
 * Writing takes two passes: the size functions add up the members, then encode writes the SEQUENCE
 * header from that sum and the members after it, so a member added to one must be added to the
 * other. Reading takes the end position from the header and checks the read position against it
 * between members. The two certificate identifiers share their hash and IssuerSerial handling
 * through EssCertHash, and the two attribute values share the CertsAndPolicies template. Objects
 * own their members, and setters and clone copy them.
 */
#include "EssAttributes.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "HeapCopy.h"
#include "PkixInternal.h"

using pkix::copyOf;
using pkix::peekTag;
using pkix::readHeaderOf;
using pkix::replaceBytes;
using pkix::replaceWithCopy;

// ------------------------------------------------------------- IssuerSerial

IssuerSerial::~IssuerSerial() { delete issuer_; }

IssuerSerial* IssuerSerial::clone() const {
  auto* c = new IssuerSerial();
  c->issuer_ = copyOf(issuer_);
  c->serial_ = serial_;
  return c;
}

void IssuerSerial::setIssuer(const GeneralNames* issuer) { replaceWithCopy(issuer_, issuer); }
GeneralNames* IssuerSerial::getIssuer() const { return copyOf(issuer_); }

char* IssuerSerial::getSerialNumberText(int radix) const {
  return radix == 10 || radix == 16 ? serial_.toText(radix) : nullptr;
}

uint32_t IssuerSerial::contentSize(Buffer* b) const {
  // An absent issuer adds nothing here and is skipped in encode, while the serial number is
  // counted and written in any case.
  return (issuer_ ? issuer_->getEncodedSize(b) : 0) + serial_.getEncodedSize(b);
}

uint32_t IssuerSerial::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void IssuerSerial::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (issuer_) issuer_->encode(b);
  serial_.encode(b);
}

bool IssuerSerial::decode(Buffer* b) {
  uint32_t end = 0;
  // A bad header returns with the old members untouched. Past this point the old issuer is gone,
  // even if decoding then fails.
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete issuer_;
  issuer_ = new GeneralNames();
  // Reaching end here is already a failure, because the serial number must still follow. After the
  // serial the position has to be exactly end, so a further element is refused.
  if (!issuer_->decode(b) || b->getPosition() >= end) return false;
  return serial_.decode(b) && b->getPosition() == end;
}

// -------------------------------------------------------------- EssCertHash

namespace pkix {

EssCertHash::~EssCertHash() {
  delete[] hash_;
  delete issuerSerial_;
}

// The target must be newly constructed, as in the clone methods: its issuerSerial_ is overwritten
// without being freed.
void EssCertHash::copyInto(EssCertHash* c) const {
  c->setCertHash(hash_, hashLength_);
  c->issuerSerial_ = copyOf(issuerSerial_);
}

void EssCertHash::setCertHash(const uint8_t* bytes, uint32_t n) {
  replaceBytes(hash_, hashLength_, bytes, n);
}

uint8_t* EssCertHash::getCertHash() const { return foundation::copyBytes(hash_, hashLength_); }

void EssCertHash::setIssuerSerial(const IssuerSerial* issuerSerial) {
  replaceWithCopy(issuerSerial_, issuerSerial);
}

IssuerSerial* EssCertHash::getIssuerSerial() const { return copyOf(issuerSerial_); }

uint32_t EssCertHash::peekLength(Buffer* b) {
  uint8_t tag = 0;
  uint32_t length = 0;
  // The conditional covers the whole && expression, so a failed peek and a different tag both give
  // 0. An empty SEQUENCE gives 0 as well and cannot be told apart from them.
  return b->peekHeader(&tag, &length) && tag == 0x30 ? length : 0;
}

uint32_t EssCertHash::membersSize(Buffer* b) const {
  return b->sizeOfOctetString(hash_, hashLength_) +
         (issuerSerial_ ? issuerSerial_->getEncodedSize(b) : 0);
}

void EssCertHash::encodeMembers(Buffer* b) const {
  b->writeOctetString(hash_, hashLength_);
  if (issuerSerial_) issuerSerial_->encode(b);
}

bool EssCertHash::decodeMembers(Buffer* b, uint32_t end) {
  delete[] hash_;
  delete issuerSerial_;
  // Cleared before anything is read, so an early return leaves the destructor null pointers and
  // not freed ones, and an IssuerSerial from an earlier decode does not survive into a value that
  // has none.
  hash_ = nullptr;
  hashLength_ = 0;
  issuerSerial_ = nullptr;
  if (!b->readOctetString(&hash_, &hashLength_) || b->getPosition() > end) return false;
  // The end of the SEQUENCE is what shows that issuerSerial is absent. For an ESSCertID at
  // position 0 holding a 20-byte hash, 30 16 04 14 and the hash, end is 2 + 22 = 24 and the OCTET
  // STRING also stops at 24.
  if (b->getPosition() == end) return true;
  issuerSerial_ = new IssuerSerial();
  return issuerSerial_->decode(b) && b->getPosition() == end;
}

}  // namespace pkix

// ---------------------------------------------------------------- ESSCertID

ESSCertID* ESSCertID::clone() const {
  auto* c = new ESSCertID();
  copyInto(c);
  return c;
}

uint32_t ESSCertID::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(membersSize(b)); }

void ESSCertID::encode(Buffer* b) const {
  b->writeSequenceHeader(membersSize(b));
  encodeMembers(b);
}

bool ESSCertID::decode(Buffer* b) {
  uint32_t end = 0;
  return readHeaderOf(b, 0x30, &end) && decodeMembers(b, end);
}

// -------------------------------------------------------------- ESSCertIDv2

ESSCertIDv2::~ESSCertIDv2() { delete hashAlgorithm_; }

ESSCertIDv2* ESSCertIDv2::clone() const {
  auto* c = new ESSCertIDv2();
  copyInto(c);
  // copyInto covers just the members shared with ESSCertID, so the algorithm is copied separately.
  c->hashAlgorithm_ = copyOf(hashAlgorithm_);
  return c;
}

void ESSCertIDv2::setHashAlgorithm(const AlgorithmIdentifier* algorithm) {
  replaceWithCopy(hashAlgorithm_, algorithm);
}

void ESSCertIDv2::setHashAlgorithm(const char* dotted) {
  delete hashAlgorithm_;
  hashAlgorithm_ = dotted ? new AlgorithmIdentifier(dotted) : nullptr;
}

AlgorithmIdentifier* ESSCertIDv2::getHashAlgorithm() const { return copyOf(hashAlgorithm_); }

char* ESSCertIDv2::getHashAlgorithmOid() const {
  return hashAlgorithm_ ? hashAlgorithm_->getAlgorithm() : nullptr;
}

uint32_t ESSCertIDv2::contentSize(Buffer* b) const {
  return (hashAlgorithm_ ? hashAlgorithm_->getEncodedSize(b) : 0) + membersSize(b);
}

uint32_t ESSCertIDv2::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void ESSCertIDv2::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (hashAlgorithm_) hashAlgorithm_->encode(b);
  encodeMembers(b);
}

bool ESSCertIDv2::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  uint8_t tag = 0;
  if (!peekTag(b, &tag)) return false;
  delete hashAlgorithm_;
  hashAlgorithm_ = new AlgorithmIdentifier();
  // The next tag tells whether the optional algorithm is there: 30 opens an AlgorithmIdentifier,
  // while 04 is already the certHash. Any other tag also takes the default branch and is left for
  // decodeMembers to judge.
  if (tag == 0x30) {
    if (!hashAlgorithm_->decode(b) || b->getPosition() >= end) return false;
  } else {
    // Stored as if it had been read, so encode writes it out. A 36-byte value, 30 22 04 20 and a
    // 32-byte hash, grows by the 15 bytes of the SHA-256 identifier with NULL parameters to 51.
    hashAlgorithm_->setAlgorithm(kDefaultHashAlgorithm);
  }
  return decodeMembers(b, end);
}

// ---------------------------------------------------------- CertsAndPolicies

namespace pkix {

template <typename D, typename C, typename P>
CertsAndPolicies<D, C, P>::~CertsAndPolicies() {
  delete certs_;
  delete policies_;
}

template <typename D, typename C, typename P>
D* CertsAndPolicies<D, C, P>::clone() const {
  auto* c = new D();
  // D derives from this template, so the new object is filled through its base part and handed
  // back as the full attribute type.
  CertsAndPolicies* base = c;
  base->certs_ = copyOf(certs_);
  base->policies_ = copyOf(policies_);
  return c;
}

template <typename D, typename C, typename P>
void CertsAndPolicies<D, C, P>::setCerts(const C* certs) {
  replaceWithCopy(certs_, certs);
}

template <typename D, typename C, typename P>
C* CertsAndPolicies<D, C, P>::getCerts() const {
  return copyOf(certs_);
}

template <typename D, typename C, typename P>
void CertsAndPolicies<D, C, P>::setPolicies(const P* policies) {
  replaceWithCopy(policies_, policies);
}

template <typename D, typename C, typename P>
P* CertsAndPolicies<D, C, P>::getPolicies() const {
  return copyOf(policies_);
}

template <typename D, typename C, typename P>
uint32_t CertsAndPolicies<D, C, P>::contentSize(Buffer* b) const {
  // Absent members take no space; with both absent, encode writes a SEQUENCE header of length 0.
  // Decoding is stricter and treats certs as required.
  return (certs_ ? certs_->getEncodedSize(b) : 0) + (policies_ ? policies_->getEncodedSize(b) : 0);
}

template <typename D, typename C, typename P>
uint32_t CertsAndPolicies<D, C, P>::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

template <typename D, typename C, typename P>
void CertsAndPolicies<D, C, P>::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (certs_) certs_->encode(b);
  if (policies_) policies_->encode(b);
}

template <typename D, typename C, typename P>
bool CertsAndPolicies<D, C, P>::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete certs_;
  delete policies_;
  // Must be null before certs are read: the returns below can leave before a new policies object
  // exists, and the destructor would then delete the old one again.
  policies_ = nullptr;
  certs_ = new C();
  // Stopping exactly at end is allowed here, unlike after the issuer in IssuerSerial, because the
  // policies are optional.
  if (!certs_->decode(b) || b->getPosition() > end) return false;
  if (b->getPosition() == end) return true;
  policies_ = new P();
  return policies_->decode(b) && b->getPosition() == end;
}

// The member definitions above are visible in this source alone, so other code links against these
// two instantiations; a third attribute type needs its own line here. The first holds a single
// PolicyInformation, the second a CertificatePolicies.
template class CertsAndPolicies<SigningCertificate, ESSCertIDList, PolicyInformation>;
template class CertsAndPolicies<SigningCertificateV2, ESSCertIDv2List, CertificatePolicies>;

}  // namespace pkix
