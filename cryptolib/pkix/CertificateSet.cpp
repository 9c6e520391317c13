/*
 * Reads, holds and writes the alternatives that a signed message's certificate set may contain. A
 * choice object peeks at the next tag, creates the matching record and lets that record read the
 * whole element, tag included; writing goes the other way, with the choice supplying the context
 * tag. Formats with no parser of their own are carried as an OID plus raw bytes. Sizes are
 * computed before anything is written, so every size method has to mirror its encoder. Members are
 * owned pointers, copied by setters, getters and clone.
 */
#include "CertificateSet.h"

#include "AttributeCertificate.h"
#include "Attributes.h"
#include "Buffer.h"
#include "Certificate.h"
#include "HeapCopy.h"
#include "PkixInternal.h"
#include "TimeStampedData.h"

using pkix::copyOf;
using pkix::peekTag;
using pkix::readHeaderOf;
using pkix::replaceBytes;
using pkix::replaceWithCopy;

// -------------------------------------------------------------- OtherFormat

namespace pkix {

template <typename D>
OtherFormat<D>::~OtherFormat() {
  delete format_;
  delete[] value_;
}

// Builds the derived type but copies only the format and the value, so a derived class that gained
// fields of its own would lose them here.
template <typename D>
D* OtherFormat<D>::clone() const {
  auto* c = new D();
  c->setFormat(format_);
  c->setValue(value_, valueLength_);
  return c;
}

template <typename D>
void OtherFormat<D>::setFormat(const ObjectIdentifier* oid) {
  replaceWithCopy(format_, oid);
}

template <typename D>
void OtherFormat<D>::setFormat(const char* dotted) {
  delete format_;
  format_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}

template <typename D>
ObjectIdentifier* OtherFormat<D>::getFormat() const {
  return copyOf(format_);
}

template <typename D>
char* OtherFormat<D>::getFormatText() const {
  return format_ ? format_->toString() : nullptr;
}

template <typename D>
void OtherFormat<D>::setValue(const uint8_t* bytes, uint32_t n) {
  replaceBytes(value_, valueLength_, bytes, n);
}

// Counts what encodeTagged writes after the header. A 4-byte OID element with a 2-byte value gives
// 6.
template <typename D>
uint32_t OtherFormat<D>::contentSize(Buffer* b) const {
  return (format_ ? b->sizeOfObjectIdentifier(format_) : 0) + valueLength_;
}

template <typename D>
uint32_t OtherFormat<D>::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

// Only the outer tag varies: 0x30 for the plain SEQUENCE, or a context tag such as 0xA3 that
// replaces it under IMPLICIT tagging. The content is the same in both cases.
template <typename D>
void OtherFormat<D>::encodeTagged(uint8_t tag, Buffer* b) const {
  b->writeHeader(tag, contentSize(b));
  if (format_) b->writeObjectIdentifier(format_);
  if (valueLength_) b->putBytes(value_, valueLength_);
}

// Example: 30 06 06 02 2A 03 05 00 read from position 0 has its content at 2 and end at 8. The OID
// element stops at 6, so the value kept is the 2 bytes 05 00.
template <typename D>
bool OtherFormat<D>::decodeTagged(uint8_t tag, Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, tag, &end)) return false;
  // Dropped before reading, because an element that ends right after its OID stores no value below
  // and would otherwise keep the previous one.
  replaceBytes(value_, valueLength_, nullptr, 0);
  // A 00 before the OID would be skipped by the reader and lost on writing.
  if (b->getPosition() < end && b->peekByte() == 0) return false;
  if (!readOid(b, format_) || b->getPosition() > end) return false;
  // The value is not read: its bytes are kept up to the element's end.
  const uint32_t at = b->getPosition();
  if (end > at) replaceBytes(value_, valueLength_, b->getData() + at, end - at);
  // The value was copied without being read, so the position is moved past it by hand for whatever
  // element follows.
  b->setPosition(end);
  return true;
}

// The member templates are defined in this source file, so other sources can link only against the
// types instantiated here. A new derived format needs its own line.
template class OtherFormat<OtherCertificateFormat>;
template class OtherFormat<OtherRevocationInfoFormat>;
template class OtherFormat<OtherEvidence>;

}  // namespace pkix

// -------------------------------------------------- ExtendedCertificateInfo

ExtendedCertificateInfo::~ExtendedCertificateInfo() {
  delete certificate_;
  delete attributes_;
}

ExtendedCertificateInfo* ExtendedCertificateInfo::clone() const {
  auto* c = new ExtendedCertificateInfo();
  c->version_ = version_;
  c->certificate_ = copyOf(certificate_);
  c->attributes_ = copyOf(attributes_);
  return c;
}

void ExtendedCertificateInfo::setCertificate(const Certificate* certificate) {
  replaceWithCopy(certificate_, certificate);
}
Certificate* ExtendedCertificateInfo::getCertificate() const { return copyOf(certificate_); }
void ExtendedCertificateInfo::setAttributes(const AttributeSet* attributes) {
  replaceWithCopy(attributes_, attributes);
}
AttributeSet* ExtendedCertificateInfo::getAttributes() const { return copyOf(attributes_); }

// Absent members count as nothing, just as encode skips them. An object without a certificate or
// attributes can thus be written, but decode refuses the result.
uint32_t ExtendedCertificateInfo::contentSize(Buffer* b) const {
  return b->sizeOfInteger(static_cast<int32_t>(version_)) +
         (certificate_ ? certificate_->getEncodedSize(b) : 0) +
         (attributes_ ? attributes_->getEncodedSize(b) : 0);
}

uint32_t ExtendedCertificateInfo::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void ExtendedCertificateInfo::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  b->writeInteger(static_cast<int32_t>(version_));
  if (certificate_) certificate_->encode(b);
  if (attributes_) attributes_->encode(b);
}

// All three members are required, in this order. After the version and after the certificate the
// position must still be before end, since reaching it means that the next member is missing;
// after the attributes it must be exactly at end.
bool ExtendedCertificateInfo::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete certificate_;
  delete attributes_;
  // Cleared at once because the returns below can come before new objects are assigned, and the
  // destructor would then free the old ones twice.
  certificate_ = nullptr;
  attributes_ = nullptr;
  int32_t version = 0;
  if (!b->readInteger(&version) || b->getPosition() >= end) return false;
  // The sign survives the round trip: a version of -1 is held as 4294967295, and the cast in
  // encode makes it -1 again.
  version_ = static_cast<uint32_t>(version);
  certificate_ = new Certificate();
  if (!certificate_->decode(b) || b->getPosition() >= end) return false;
  attributes_ = new AttributeSet();
  return attributes_->decode(b) && b->getPosition() == end;
}

// ------------------------------------------------------- CertificateChoices

CertificateChoices::~CertificateChoices() { clear(); }

// The pointers are nulled as well as freed because decode goes on using the object, and both size
// and encode choose the alternative by testing for null.
void CertificateChoices::clear() {
  delete certificate_;
  delete extended_;
  delete v1_;
  delete v2_;
  delete other_;
  certificate_ = nullptr;
  extended_ = nullptr;
  v1_ = nullptr;
  v2_ = nullptr;
  other_ = nullptr;
}

// Copies every alternative held, not just the one encode would write, so the clone behaves the
// same if its members are later changed.
CertificateChoices* CertificateChoices::clone() const {
  auto* c = new CertificateChoices();
  c->certificate_ = copyOf(certificate_);
  c->extended_ = copyOf(extended_);
  c->v1_ = copyOf(v1_);
  c->v2_ = copyOf(v2_);
  c->other_ = copyOf(other_);
  return c;
}

void CertificateChoices::setCertificate(const Certificate* certificate) {
  replaceWithCopy(certificate_, certificate);
}
Certificate* CertificateChoices::getCertificate() const { return copyOf(certificate_); }
void CertificateChoices::setExtendedCertificate(const ExtendedCertificate* certificate) {
  replaceWithCopy(extended_, certificate);
}
ExtendedCertificate* CertificateChoices::getExtendedCertificate() const {
  return copyOf(extended_);
}
void CertificateChoices::setAttributeCertificateV1(const AttributeCertificateV1* certificate) {
  replaceWithCopy(v1_, certificate);
}
AttributeCertificateV1* CertificateChoices::getAttributeCertificateV1() const {
  return copyOf(v1_);
}
void CertificateChoices::setAttributeCertificate(const AttributeCertificate* certificate) {
  replaceWithCopy(v2_, certificate);
}
AttributeCertificate* CertificateChoices::getAttributeCertificate() const { return copyOf(v2_); }
void CertificateChoices::setOtherCertificate(const OtherCertificateFormat* other) {
  replaceWithCopy(other_, other);
}
OtherCertificateFormat* CertificateChoices::getOtherCertificate() const { return copyOf(other_); }

// Tests the alternatives in the same order as encode. The untagged size also serves the tagged
// forms, because 0x30 and 0xA0 to 0xA3 each take one octet.
uint32_t CertificateChoices::getEncodedSize(Buffer* b) const {
  if (certificate_) return certificate_->getEncodedSize(b);
  if (extended_) return extended_->getEncodedSize(b);
  if (v1_) return v1_->getEncodedSize(b);
  if (v2_) return v2_->getEncodedSize(b);
  return other_ ? other_->getEncodedSize(b) : 0;
}

void CertificateChoices::encode(Buffer* b) const {
  if (certificate_)
    certificate_->encode(b);
  else if (extended_)
    extended_->encodeTagged(0xA0, b);
  else if (v1_)
    v1_->encodeTagged(0xA1, b);
  else if (v2_)
    v2_->encodeTagged(0xA2, b);
  else if (other_)
    other_->encodeTagged(0xA3, b);
}

// Starts from an empty object, so at most one alternative is held afterwards. The tag is only
// peeked at, since the chosen record reads its own header.
uint8_t CertificateChoices::decode(Buffer* b) {
  clear();
  uint8_t tag = 0;
  if (!peekTag(b, &tag)) return 0;
  switch (tag) {
    case 0x30: certificate_ = new Certificate(); return certificate_->decode(b) ? 255 : 0;
    case 0xA0: extended_ = new ExtendedCertificate(); return extended_->decodeTagged(0xA0, b);
    case 0xA1: v1_ = new AttributeCertificateV1(); return v1_->decodeTagged(0xA1, b);
    case 0xA2: v2_ = new AttributeCertificate(); return v2_->decodeTagged(0xA2, b);
    // This decoder returns a bool, so success is mapped to 255 to match the other alternatives.
    case 0xA3:
      other_ = new OtherCertificateFormat();
      return other_->decodeTagged(0xA3, b) ? 255 : 0;
    // No object has been created for an unknown tag, so the choice stays empty.
    default: return 0;
  }
}

// ----------------------------------------- ExtendedCertificateOrCertificate

ExtendedCertificateOrCertificate::~ExtendedCertificateOrCertificate() { clear(); }

void ExtendedCertificateOrCertificate::clear() {
  delete certificate_;
  delete extended_;
  certificate_ = nullptr;
  extended_ = nullptr;
}

ExtendedCertificateOrCertificate* ExtendedCertificateOrCertificate::clone() const {
  auto* c = new ExtendedCertificateOrCertificate();
  c->certificate_ = copyOf(certificate_);
  c->extended_ = copyOf(extended_);
  return c;
}

void ExtendedCertificateOrCertificate::setCertificate(const Certificate* certificate) {
  replaceWithCopy(certificate_, certificate);
}
Certificate* ExtendedCertificateOrCertificate::getCertificate() const {
  return copyOf(certificate_);
}
void ExtendedCertificateOrCertificate::setExtendedCertificate(
    const ExtendedCertificate* certificate) {
  replaceWithCopy(extended_, certificate);
}
ExtendedCertificate* ExtendedCertificateOrCertificate::getExtendedCertificate() const {
  return copyOf(extended_);
}

uint32_t ExtendedCertificateOrCertificate::getEncodedSize(Buffer* b) const {
  if (certificate_) return certificate_->getEncodedSize(b);
  return extended_ ? extended_->getEncodedSize(b) : 0;
}

// A plain certificate wins when both are held; getEncodedSize follows the same order.
void ExtendedCertificateOrCertificate::encode(Buffer* b) const {
  if (certificate_)
    certificate_->encode(b);
  else if (extended_)
    extended_->encodeTagged(0xA0, b);
}

uint8_t ExtendedCertificateOrCertificate::decode(Buffer* b) {
  clear();
  uint8_t tag = 0;
  if (!peekTag(b, &tag)) return 0;
  if (tag == 0xA0) {
    extended_ = new ExtendedCertificate();
    return extended_->decodeTagged(0xA0, b);
  }
  // No tag check is needed here: Certificate::decode refuses an element that does not start with
  // 0x30.
  certificate_ = new Certificate();
  return certificate_->decode(b) ? 255 : 0;
}
