/*
 * Encodes and decodes the signed content of X.509 attribute certificates as DER, in the V1 layout
 * and the later one, along with the holder, issuer and validity parts. Encoding goes over the
 * fields twice: size methods add up the lengths, then write methods put out headers and content in
 * the same order and under the same conditions, so a size method and its writer must change
 * together. Decoding notes where each constructed value ends and holds the buffer position against
 * that end. Both info classes share the fields after the issuer through AttributeCertificateTail.
 * A null pointer member means the element is absent.
 */
#include "AttributeCertificate.h"

#include <memory>

#include "AlgorithmIdentifier.h"
#include "Attributes.h"
#include "Buffer.h"
#include "Extension.h"
#include "GeneralName.h"
#include "HeapCopy.h"
#include "PkixInternal.h"

using foundation::copyBytes;
using foundation::copyText;
using pkix::copyOf;
using pkix::peekTag;
using pkix::readHeaderOf;
using pkix::replaceBytes;
using pkix::replaceWithCopy;

namespace {

// A whole-byte BIT STRING (tag 3, 0 unused bits) into bytes and length.
bool readWholeBytes(Buffer* b, uint8_t*& bytes, uint32_t& n) {
  uint8_t tag = 0;
  // The tag is only peeked at, so a different element is refused without being consumed.
  if (!peekTag(b, &tag) || tag != 3) return false;
  uint8_t* data = nullptr;
  uint32_t count = 0;
  uint8_t unused = 0;
  if (!b->readBitString(&data, &count, &unused)) return false;
  // Owns the reader's array from here on, so it is freed on the refusal below as well as after the
  // bytes have been stored.
  std::unique_ptr<uint8_t[]> owner(data);
  // A 12-bit string, for example, comes as 2 bytes with 4 unused bits and is refused, since the
  // field has no place to keep the unused count.
  if (unused != 0) return false;
  // The source is non-null even if the reader gave no array, because null in the field stands for
  // "absent": an empty BIT STRING that was present would otherwise be dropped when encoding again.
  replaceBytes(bytes, n, data ? data : reinterpret_cast<const uint8_t*>(""), count);
  return true;
}

// Presence is decided by the pointer, not by n: null bytes take no room, while a non-null value of
// length 0 still costs a header and the unused-bits byte. Four bytes take 7 in DER: tag, length,
// unused-bits byte and the 4 data bytes.
uint32_t sizeOfWholeBytes(Buffer* b, const uint8_t* bytes, uint32_t n) {
  return bytes ? b->sizeOfBitString(n) : 0;
}

// Uses the same null test as sizeOfWholeBytes; if the two differed, the length already written in
// the enclosing header would be wrong.
void writeWholeBytes(Buffer* b, const uint8_t* bytes, uint32_t n) {
  if (bytes) b->writeBitString(bytes, n, 0);
}

// GeneralNames under the caller's implicit tag, ending inside end.
bool decodeNamesTagged(Buffer* b, uint8_t tag, GeneralNames*& names, uint32_t end) {
  delete names;
  // The field owns the new object before decoding starts, so after a failure the owner's
  // destructor still frees it and there is nothing for the caller to release.
  names = new GeneralNames();
  return names->decodeTagged(tag, b) && b->getPosition() <= end;
}

}  // namespace

// ------------------------------------------------------ AttCertIssuerSerial

AttCertIssuerSerial::~AttCertIssuerSerial() {
  delete issuer_;
  delete[] uid_;
}

// The pointer is assigned straight into the copy, which is sound because the copy is new and holds
// nothing to free yet. The UID goes through its setter so that bytes and length stay in step.
AttCertIssuerSerial* AttCertIssuerSerial::clone() const {
  auto* c = new AttCertIssuerSerial();
  c->issuer_ = copyOf(issuer_);
  c->serial_ = serial_;
  c->setIssuerUid(uid_, uidLength_);
  return c;
}

void AttCertIssuerSerial::setIssuer(const GeneralNames* issuer) {
  replaceWithCopy(issuer_, issuer);
}
GeneralNames* AttCertIssuerSerial::getIssuer() const { return copyOf(issuer_); }
void AttCertIssuerSerial::setIssuerUid(const uint8_t* bytes, uint32_t n) {
  replaceBytes(uid_, uidLength_, bytes, n);
}
uint8_t* AttCertIssuerSerial::getIssuerUid() const { return copyBytes(uid_, uidLength_); }

// The serial number is held by value and so is counted even if it was never set; the issuer and
// the UID count only when present.
uint32_t AttCertIssuerSerial::contentSize(Buffer* b) const {
  return (issuer_ ? issuer_->getEncodedSize(b) : 0) + serial_.getEncodedSize(b) +
         sizeOfWholeBytes(b, uid_, uidLength_);
}

// Also right for the tagged form: an implicit tag such as 0xA0 replaces the SEQUENCE byte 0x30 and
// is one byte as well, so the total length does not change. Holder and AttCertIssuer rely on this
// when they add up sizes.
uint32_t AttCertIssuerSerial::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

// The length stands ahead of the content in DER, so contentSize has to give exactly what the lines
// after the header write.
void AttCertIssuerSerial::encodeTagged(uint8_t tag, Buffer* b) const {
  b->writeHeader(tag, contentSize(b));
  if (issuer_) issuer_->encode(b);
  serial_.encode(b);
  writeWholeBytes(b, uid_, uidLength_);
}

// Reads issuer, serial and an optional UID under the tag the caller expects. If the content ends
// at position 40 and the serial stops at 40, there is no UID and the result is true; if the serial
// stops at 36, a BIT STRING must fill the last 4 bytes exactly.
bool AttCertIssuerSerial::decodeTagged(uint8_t tag, Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, tag, &end)) return false;
  // The UID is optional, so one left from an earlier decode would survive an encoding that has
  // none.
  setIssuerUid(nullptr, 0);
  delete issuer_;
  issuer_ = new GeneralNames();
  // Reaching the end here is a failure because the serial number must still follow; after the
  // serial, only going past the end is.
  if (!issuer_->decode(b) || b->getPosition() >= end) return false;
  if (!serial_.decode(b) || b->getPosition() > end) return false;
  if (b->getPosition() == end) return true;
  return readWholeBytes(b, uid_, uidLength_) && b->getPosition() == end;
}

// --------------------------------------------------------- ObjectDigestInfo

ObjectDigestInfo::~ObjectDigestInfo() {
  delete otherType_;
  delete digestAlgorithm_;
  delete[] digest_;
}

ObjectDigestInfo* ObjectDigestInfo::clone() const {
  auto* c = new ObjectDigestInfo();
  c->type_ = type_;
  c->otherType_ = copyOf(otherType_);
  c->digestAlgorithm_ = copyOf(digestAlgorithm_);
  c->setObjectDigest(digest_, digestLength_);
  return c;
}

// Null removes the type identifier, and the encoder then leaves the element out.
void ObjectDigestInfo::setOtherObjectTypeId(const char* dotted) {
  delete otherType_;
  otherType_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}

char* ObjectDigestInfo::getOtherObjectTypeId() const {
  return otherType_ ? otherType_->toString() : nullptr;
}

void ObjectDigestInfo::setDigestAlgorithm(const AlgorithmIdentifier* algorithm) {
  replaceWithCopy(digestAlgorithm_, algorithm);
}

// Builds an algorithm identifier from the dotted text alone; parameters can be given only through
// setDigestAlgorithm. Null removes the algorithm.
void ObjectDigestInfo::setDigestAlgorithmText(const char* dotted) {
  delete digestAlgorithm_;
  digestAlgorithm_ = dotted ? new AlgorithmIdentifier(dotted) : nullptr;
}

AlgorithmIdentifier* ObjectDigestInfo::getDigestAlgorithm() const {
  return copyOf(digestAlgorithm_);
}

char* ObjectDigestInfo::getDigestAlgorithmText() const {
  return digestAlgorithm_ ? digestAlgorithm_->getAlgorithm() : nullptr;
}

void ObjectDigestInfo::setObjectDigest(const uint8_t* bytes, uint32_t n) {
  replaceBytes(digest_, digestLength_, bytes, n);
}

uint8_t* ObjectDigestInfo::getObjectDigest() const { return copyBytes(digest_, digestLength_); }

// The digest is counted even when it is unset, as a BIT STRING of length 0, because encodeTagged
// writes it without a condition. That differs from the issuer UID, which disappears when null.
uint32_t ObjectDigestInfo::contentSize(Buffer* b) const {
  return b->sizeOfEnumerated() + (otherType_ ? b->sizeOfObjectIdentifier(otherType_) : 0) +
         (digestAlgorithm_ ? digestAlgorithm_->getEncodedSize(b) : 0) +
         b->sizeOfBitString(digestLength_);
}

uint32_t ObjectDigestInfo::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void ObjectDigestInfo::encodeTagged(uint8_t tag, Buffer* b) const {
  b->writeHeader(tag, contentSize(b));
  b->writeEnumerated(type_);
  if (otherType_) b->writeObjectIdentifier(otherType_);
  if (digestAlgorithm_) digestAlgorithm_->encode(b);
  b->writeBitString(digest_, digestLength_, 0);
}

// Reads the type, an optional object identifier, the digest algorithm and the digest, which must
// end exactly at the end of the value.
bool ObjectDigestInfo::decodeTagged(uint8_t tag, Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, tag, &end)) return false;
  // Cleared only once the header has matched, so a wrong tag leaves the old value as it was. The
  // pointers are set to null because several returns below come before they are assigned again,
  // and the destructor would otherwise delete them twice.
  delete otherType_;
  delete digestAlgorithm_;
  otherType_ = nullptr;
  digestAlgorithm_ = nullptr;
  setObjectDigest(nullptr, 0);
  // ENUMERATED with 0 or 1 content bytes.
  uint8_t t = 0;
  uint32_t length = 0;
  if (!b->readHeader(&t, &length) || t != 10 || length > 1) return false;
  // The bytes 0A 01 02 give type 2, and 0A 00 gives type 0 without reading a content byte, which
  // would belong to the next element. A length of 2 or more was refused above, as type_ is filled
  // from one byte.
  type_ = length ? b->getByte() : 0;
  if (b->getPosition() >= end || !peekTag(b, &t)) return false;
  // Tag 6 is an OBJECT IDENTIFIER and is optional; with any other tag the element is left for the
  // algorithm decoder below. The algorithm and digest are still due, so an identifier that reaches
  // the end is refused.
  if (t == 6 && (!pkix::readOid(b, otherType_) || b->getPosition() >= end)) return false;
  digestAlgorithm_ = new AlgorithmIdentifier();
  if (!digestAlgorithm_->decode(b) || b->getPosition() >= end) return false;
  return readWholeBytes(b, digest_, digestLength_) && b->getPosition() == end;
}

// ------------------------------------------------------------------- Holder

Holder::~Holder() { clear(); }

// Sets the pointers to null after freeing them, because decode calls this and may then return
// early, leaving the destructor to call it again.
void Holder::clear() {
  delete baseCertificateId_;
  delete entityName_;
  delete objectDigestInfo_;
  baseCertificateId_ = nullptr;
  entityName_ = nullptr;
  objectDigestInfo_ = nullptr;
}

Holder* Holder::clone() const {
  auto* c = new Holder();
  c->baseCertificateId_ = copyOf(baseCertificateId_);
  c->entityName_ = copyOf(entityName_);
  c->objectDigestInfo_ = copyOf(objectDigestInfo_);
  return c;
}

void Holder::setBaseCertificateID(const AttCertIssuerSerial* id) {
  replaceWithCopy(baseCertificateId_, id);
}
AttCertIssuerSerial* Holder::getBaseCertificateID() const { return copyOf(baseCertificateId_); }
void Holder::setEntityName(const GeneralNames* names) { replaceWithCopy(entityName_, names); }
GeneralNames* Holder::getEntityName() const { return copyOf(entityName_); }
void Holder::setObjectDigestInfo(const ObjectDigestInfo* info) {
  replaceWithCopy(objectDigestInfo_, info);
}
ObjectDigestInfo* Holder::getObjectDigestInfo() const { return copyOf(objectDigestInfo_); }

// The parts are written under the tags 0xA0, 0xA1 and 0xA2 but measured as plain SEQUENCEs, which
// gives the same lengths since each tag is one byte.
uint32_t Holder::contentSize(Buffer* b) const {
  return (baseCertificateId_ ? baseCertificateId_->getEncodedSize(b) : 0) +
         (entityName_ ? entityName_->getEncodedSize(b) : 0) +
         (objectDigestInfo_ ? objectDigestInfo_->getEncodedSize(b) : 0);
}

uint32_t Holder::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

// Each context tag replaces the SEQUENCE tag of its part instead of wrapping it. With no part set,
// the result is an empty SEQUENCE, which decode accepts.
void Holder::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (baseCertificateId_) baseCertificateId_->encodeTagged(0xA0, b);
  if (entityName_) entityName_->encodeTagged(0xA1, b);
  if (objectDigestInfo_) objectDigestInfo_->encodeTagged(0xA2, b);
}

// Takes the three optional parts in ascending tag order. With 0xA0 followed by 0xA2, the first
// block reads the part and peeks 0xA2, the second block is skipped and the last part is read. With
// 0xA1 followed by 0xA0, the tag left over is not 0xA2 and the result is false.
bool Holder::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  clear();
  uint8_t tag = 0;
  if (b->getPosition() == end) return true;
  if (!peekTag(b, &tag)) return false;
  if (tag == 0xA0) {
    baseCertificateId_ = new AttCertIssuerSerial();
    if (!baseCertificateId_->decodeTagged(0xA0, b) || b->getPosition() > end) return false;
    if (b->getPosition() == end) return true;
    // Reuses tag for the element after this one, so the tests below work the same whether or not
    // this part was present.
    if (!peekTag(b, &tag)) return false;
  }
  if (tag == 0xA1) {
    if (!decodeNamesTagged(b, 0xA1, entityName_, end)) return false;
    if (b->getPosition() == end) return true;
    if (!peekTag(b, &tag)) return false;
  }
  // Content is still left at this point, so anything but the last part is unknown, repeated or out
  // of order.
  if (tag != 0xA2) return false;
  objectDigestInfo_ = new ObjectDigestInfo();
  return objectDigestInfo_->decodeTagged(0xA2, b) && b->getPosition() == end;
}

// ------------------------------------------------------------ AttCertIssuer

AttCertIssuer::~AttCertIssuer() { clear(); }

void AttCertIssuer::clear() {
  delete v1Form_;
  delete issuerName_;
  delete baseCertificateId_;
  delete objectDigestInfo_;
  v1Form_ = nullptr;
  issuerName_ = nullptr;
  baseCertificateId_ = nullptr;
  objectDigestInfo_ = nullptr;
}

AttCertIssuer* AttCertIssuer::clone() const {
  auto* c = new AttCertIssuer();
  c->v1Form_ = copyOf(v1Form_);
  c->issuerName_ = copyOf(issuerName_);
  c->baseCertificateId_ = copyOf(baseCertificateId_);
  c->objectDigestInfo_ = copyOf(objectDigestInfo_);
  return c;
}

void AttCertIssuer::setV1Form(const GeneralNames* names) { replaceWithCopy(v1Form_, names); }
GeneralNames* AttCertIssuer::getV1Form() const { return copyOf(v1Form_); }
void AttCertIssuer::setIssuerName(const GeneralNames* names) {
  replaceWithCopy(issuerName_, names);
}
GeneralNames* AttCertIssuer::getIssuerName() const { return copyOf(issuerName_); }
void AttCertIssuer::setBaseCertificateID(const AttCertIssuerSerial* id) {
  replaceWithCopy(baseCertificateId_, id);
}
AttCertIssuerSerial* AttCertIssuer::getBaseCertificateID() const {
  return copyOf(baseCertificateId_);
}
void AttCertIssuer::setObjectDigestInfo(const ObjectDigestInfo* info) {
  replaceWithCopy(objectDigestInfo_, info);
}
ObjectDigestInfo* AttCertIssuer::getObjectDigestInfo() const { return copyOf(objectDigestInfo_); }

// Size of the content inside the outer [0] only; getEncodedSize and encode both add the header to
// it.
uint32_t AttCertIssuer::v2Size(Buffer* b) const {
  return (issuerName_ ? issuerName_->getEncodedSize(b) : 0) +
         (baseCertificateId_ ? baseCertificateId_->getEncodedSize(b) : 0) +
         (objectDigestInfo_ ? objectDigestInfo_->getEncodedSize(b) : 0);
}

// If v1Form_ is set it decides the whole encoding, and the other three fields are ignored.
// Otherwise the header is added to the content: 20 content bytes need a 2-byte header and give 22.
uint32_t AttCertIssuer::getEncodedSize(Buffer* b) const {
  if (v1Form_) return v1Form_->getEncodedSize(b);
  const uint32_t n = v2Size(b);
  return b->sizeOfHeader(0xA0, n) + n;
}

// Tests v1Form_ first, as getEncodedSize does. The setters do not clear the other form, so a
// caller who changes from V1 to the later form has to set v1Form_ to null.
void AttCertIssuer::encode(Buffer* b) const {
  if (v1Form_) {
    v1Form_->encode(b);
    return;
  }
  b->writeHeader(0xA0, v2Size(b));
  if (issuerName_) issuerName_->encode(b);
  // This 0xA0 lies inside the outer 0xA0 and means something else: the outer one selects the later
  // form, the inner one marks the base certificate ID. Here the digest info takes 0xA1, whereas in
  // Holder it takes 0xA2.
  if (baseCertificateId_) baseCertificateId_->encodeTagged(0xA0, b);
  if (objectDigestInfo_) objectDigestInfo_->encodeTagged(0xA1, b);
}

// The first tag selects the form: 0x30 is a bare GeneralNames, 0xA0 the later form. Old contents
// are dropped before anything is read, so even a wrong first tag leaves the object empty.
bool AttCertIssuer::decode(Buffer* b) {
  clear();
  uint8_t tag = 0;
  if (!peekTag(b, &tag)) return false;
  if (tag == 0x30) {
    v1Form_ = new GeneralNames();
    // There is no enclosing end to compare with here; the caller checks the position afterwards,
    // as AttributeCertificateInfo::decode does.
    return v1Form_->decode(b);
  }
  uint32_t end = 0;
  if (!readHeaderOf(b, 0xA0, &end)) return false;
  // An empty [0] is accepted, since all three parts are optional.
  if (b->getPosition() == end) return true;
  if (!peekTag(b, &tag)) return false;
  // The issuer name keeps its own SEQUENCE tag, so it is recognised by 0x30 and not by a context
  // number.
  if (tag == 0x30) {
    issuerName_ = new GeneralNames();
    if (!issuerName_->decode(b) || b->getPosition() > end) return false;
    if (b->getPosition() == end) return true;
    if (!peekTag(b, &tag)) return false;
  }
  if (tag == 0xA0) {
    baseCertificateId_ = new AttCertIssuerSerial();
    if (!baseCertificateId_->decodeTagged(0xA0, b) || b->getPosition() > end) return false;
    if (b->getPosition() == end) return true;
    if (!peekTag(b, &tag)) return false;
  }
  // Bytes remain, and only the digest info may still come, so another tag is an error and not
  // something to skip.
  if (tag != 0xA1) return false;
  objectDigestInfo_ = new ObjectDigestInfo();
  return objectDigestInfo_->decodeTagged(0xA1, b) && b->getPosition() == end;
}

// ---------------------------------------------------- AttCertValidityPeriod

AttCertValidityPeriod::~AttCertValidityPeriod() {
  delete[] notBefore_;
  delete[] notAfter_;
}

AttCertValidityPeriod* AttCertValidityPeriod::clone() const {
  auto* c = new AttCertValidityPeriod();
  c->notBefore_ = copyText(notBefore_);
  c->notAfter_ = copyText(notAfter_);
  return c;
}

void AttCertValidityPeriod::setNotBeforeTime(const char* text) {
  // Copied before the old text is freed, so an argument that points into the current text is still
  // readable during the copy.
  char* fresh = copyText(text);
  delete[] notBefore_;
  notBefore_ = fresh;
}
char* AttCertValidityPeriod::getNotBeforeTime() const { return copyText(notBefore_); }
void AttCertValidityPeriod::setNotAfterTime(const char* text) {
  char* fresh = copyText(text);
  delete[] notAfter_;
  notAfter_ = fresh;
}
char* AttCertValidityPeriod::getNotAfterTime() const { return copyText(notAfter_); }

// 24 is the tag of GeneralizedTime. Both times are measured and written through the same pair of
// text functions, with no presence test here.
uint32_t AttCertValidityPeriod::contentSize(Buffer* b) const {
  return b->sizeOfTaggedText(notBefore_, 24) + b->sizeOfTaggedText(notAfter_, 24);
}

uint32_t AttCertValidityPeriod::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void AttCertValidityPeriod::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  b->writeTaggedText(notBefore_, 24);
  b->writeTaggedText(notAfter_, 24);
}

// Requires two GeneralizedTime values and nothing after them. The texts are stored as read:
// neither their format nor the order of the two times is checked here.
bool AttCertValidityPeriod::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete[] notBefore_;
  delete[] notAfter_;
  notBefore_ = nullptr;
  notAfter_ = nullptr;
  // The text reader refuses a text holding 00 (it would read shorter).
  if (!b->readTaggedText(&notBefore_, 24) || !notBefore_ || b->getPosition() >= end) return false;
  // The null test makes a missing text a failure even when the reader itself reports success.
  return b->readTaggedText(&notAfter_, 24) && notAfter_ && b->getPosition() == end;
}

// ------------------------------------------------- AttributeCertificateTail

namespace pkix {

AttributeCertificateTail::~AttributeCertificateTail() { clearTail(); }

// Frees every field except serial_, which is held by value and overwritten by the next successful
// decode. Used by the destructor and at the start of decodeTail.
void AttributeCertificateTail::clearTail() {
  delete signature_;
  delete validity_;
  delete attributes_;
  delete extensions_;
  signature_ = nullptr;
  validity_ = nullptr;
  attributes_ = nullptr;
  extensions_ = nullptr;
  replaceBytes(uid_, uidLength_, nullptr, 0);
}

// The target must be newly made, as it is in both clone methods: its pointers are overwritten
// without being freed first.
void AttributeCertificateTail::copyInto(AttributeCertificateTail* c) const {
  c->signature_ = copyOf(signature_);
  c->serial_ = serial_;
  c->validity_ = copyOf(validity_);
  c->attributes_ = copyOf(attributes_);
  c->setIssuerUniqueID(uid_, uidLength_);
  c->extensions_ = copyOf(extensions_);
}

void AttributeCertificateTail::setSignature(const AlgorithmIdentifier* algorithm) {
  replaceWithCopy(signature_, algorithm);
}
AlgorithmIdentifier* AttributeCertificateTail::getSignature() const { return copyOf(signature_); }

// Radixes other than 10 and 16 give null instead of text.
char* AttributeCertificateTail::getSerialNumberText(int radix) const {
  return radix == 10 || radix == 16 ? serial_.toText(radix) : nullptr;
}

void AttributeCertificateTail::setAttrCertValidityPeriod(const AttCertValidityPeriod* period) {
  replaceWithCopy(validity_, period);
}
AttCertValidityPeriod* AttributeCertificateTail::getAttrCertValidityPeriod() const {
  return copyOf(validity_);
}
void AttributeCertificateTail::setAttributes(const AttributeList* attributes) {
  replaceWithCopy(attributes_, attributes);
}
AttributeList* AttributeCertificateTail::getAttributes() const { return copyOf(attributes_); }
void AttributeCertificateTail::setIssuerUniqueID(const uint8_t* bytes, uint32_t n) {
  replaceBytes(uid_, uidLength_, bytes, n);
}
uint8_t* AttributeCertificateTail::getIssuerUniqueID() const { return copyBytes(uid_, uidLength_); }
void AttributeCertificateTail::setExtensions(const Extensions* extensions) {
  replaceWithCopy(extensions_, extensions);
}
Extensions* AttributeCertificateTail::getExtensions() const { return copyOf(extensions_); }

// Adds the fields in the order encodeTail writes them. Unset parts add nothing and raise no error,
// although decodeTail requires signature, validity and attributes, so a caller must set those
// three for a result that can be read back.
uint32_t AttributeCertificateTail::tailSize(Buffer* b) const {
  return (signature_ ? signature_->getEncodedSize(b) : 0) + serial_.getEncodedSize(b) +
         (validity_ ? validity_->getEncodedSize(b) : 0) +
         (attributes_ ? attributes_->getEncodedSize(b) : 0) +
         sizeOfWholeBytes(b, uid_, uidLength_) + (extensions_ ? extensions_->getEncodedSize(b) : 0);
}

void AttributeCertificateTail::encodeTail(Buffer* b) const {
  if (signature_) signature_->encode(b);
  serial_.encode(b);
  if (validity_) validity_->encode(b);
  if (attributes_) attributes_->encode(b);
  writeWholeBytes(b, uid_, uidLength_);
  if (extensions_) extensions_->encode(b);
}

// Reads the fields that follow the issuer, up to the end of the enclosing SEQUENCE passed in by
// the info classes. Signature, serial, validity and attributes are required in that order; the
// unique ID and the extensions may follow.
bool AttributeCertificateTail::decodeTail(Buffer* b, uint32_t end) {
  clearTail();
  signature_ = new AlgorithmIdentifier();
  if (!signature_->decode(b) || b->getPosition() >= end) return false;
  if (!serial_.decode(b) || b->getPosition() >= end) return false;
  validity_ = new AttCertValidityPeriod();
  if (!validity_->decode(b) || b->getPosition() >= end) return false;
  attributes_ = new AttributeList();
  // The last required element may stop exactly at the end, so only going past it fails here,
  // unlike the checks above.
  if (!attributes_->decode(b) || b->getPosition() > end) return false;
  if (b->getPosition() == end) return true;
  uint8_t tag = 0;
  if (!peekTag(b, &tag)) return false;
  // Tag 3 is the BIT STRING of the unique ID. With any other tag the element goes to the
  // extensions decoder, which must then use up all that is left.
  if (tag == 3) {
    if (!readWholeBytes(b, uid_, uidLength_) || b->getPosition() > end) return false;
    if (b->getPosition() == end) return true;
  }
  extensions_ = new Extensions();
  return extensions_->decode(b) && b->getPosition() == end;
}

}  // namespace pkix

// ----------------------------------------------- AttributeCertificateInfoV1

AttributeCertificateInfoV1::~AttributeCertificateInfoV1() {
  delete baseCertificateId_;
  delete subjectName_;
  delete issuer_;
}

AttributeCertificateInfoV1* AttributeCertificateInfoV1::clone() const {
  auto* c = new AttributeCertificateInfoV1();
  c->version_ = version_;
  c->baseCertificateId_ = copyOf(baseCertificateId_);
  c->subjectName_ = copyOf(subjectName_);
  c->issuer_ = copyOf(issuer_);
  copyInto(c);
  return c;
}

void AttributeCertificateInfoV1::setBaseCertificateID(const AttCertIssuerSerial* id) {
  replaceWithCopy(baseCertificateId_, id);
}
AttCertIssuerSerial* AttributeCertificateInfoV1::getBaseCertificateID() const {
  return copyOf(baseCertificateId_);
}
void AttributeCertificateInfoV1::setSubjectName(const GeneralNames* names) {
  replaceWithCopy(subjectName_, names);
}
GeneralNames* AttributeCertificateInfoV1::getSubjectName() const { return copyOf(subjectName_); }
void AttributeCertificateInfoV1::setIssuer(const GeneralNames* issuer) {
  replaceWithCopy(issuer_, issuer);
}
GeneralNames* AttributeCertificateInfoV1::getIssuer() const { return copyOf(issuer_); }

// The subject is wrapped in an explicit tag: the inner SEQUENCE keeps its own header and the
// context header is added around it. An inner value of 20 bytes gives 22. Measuring with 0xA0 also
// serves the 0xA1 case, since both tags are one byte.
uint32_t AttributeCertificateInfoV1::subjectSize(Buffer* b) const {
  uint32_t n = 0;
  if (baseCertificateId_)
    n = baseCertificateId_->getEncodedSize(b);
  else if (subjectName_)
    n = subjectName_->getEncodedSize(b);
  else
    return 0;
  return b->sizeOfHeader(0xA0, n) + n;
}

// Version 0 is the default and DER leaves defaults out, so it takes no room; encode applies the
// same test.
uint32_t AttributeCertificateInfoV1::contentSize(Buffer* b) const {
  return (version_ > 0 ? b->sizeOfInteger(version_) : 0) + subjectSize(b) +
         (issuer_ ? issuer_->getEncodedSize(b) : 0) + tailSize(b);
}

uint32_t AttributeCertificateInfoV1::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void AttributeCertificateInfoV1::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (version_ > 0) b->writeInteger(version_);
  // The subject is a choice, so at most one form is written. If both are set the base certificate
  // ID wins, as it does in subjectSize.
  if (baseCertificateId_) {
    b->writeHeader(0xA0, baseCertificateId_->getEncodedSize(b));
    baseCertificateId_->encode(b);
  } else if (subjectName_) {
    b->writeHeader(0xA1, subjectName_->getEncodedSize(b));
    subjectName_->encode(b);
  }
  if (issuer_) issuer_->encode(b);
  encodeTail(b);
}

bool AttributeCertificateInfoV1::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete baseCertificateId_;
  delete subjectName_;
  delete issuer_;
  baseCertificateId_ = nullptr;
  subjectName_ = nullptr;
  issuer_ = nullptr;
  // An encoding without a version means 0, so a number left from an earlier decode must not
  // remain.
  version_ = 0;
  uint8_t tag = 0;
  if (!peekTag(b, &tag)) return false;
  if (tag == 2 && (!b->readInteger(&version_) || b->getPosition() >= end)) return false;
  // The subject: a constructed [0] or [1] around the SEQUENCE it holds.
  uint32_t subjectEnd = 0;
  // Peeks again because the tag may still be that of the version just read. The wrapper must also
  // end within the outer SEQUENCE, otherwise its length would reach into bytes that follow the
  // certificate info.
  if (!peekTag(b, &tag) || (tag != 0xA0 && tag != 0xA1) || !readHeaderOf(b, tag, &subjectEnd) ||
      subjectEnd > end)
    return false;
  if (tag == 0xA0) {
    baseCertificateId_ = new AttCertIssuerSerial();
    if (!baseCertificateId_->decode(b)) return false;
  } else {
    subjectName_ = new GeneralNames();
    if (!subjectName_->decode(b)) return false;
  }
  // The inner value has to fill its wrapper exactly, and the issuer is still due, so the wrapper
  // may not reach the outer end.
  if (b->getPosition() != subjectEnd || subjectEnd >= end) return false;
  issuer_ = new GeneralNames();
  if (!issuer_->decode(b) || b->getPosition() >= end) return false;
  // The shared part checks the outer end itself, so its result is the result of the whole decode.
  return decodeTail(b, end);
}

// ------------------------------------------------- AttributeCertificateInfo

AttributeCertificateInfo::~AttributeCertificateInfo() {
  delete holder_;
  delete issuer_;
}

AttributeCertificateInfo* AttributeCertificateInfo::clone() const {
  auto* c = new AttributeCertificateInfo();
  c->version_ = version_;
  c->holder_ = copyOf(holder_);
  c->issuer_ = copyOf(issuer_);
  copyInto(c);
  return c;
}

void AttributeCertificateInfo::setHolder(const Holder* holder) { replaceWithCopy(holder_, holder); }
Holder* AttributeCertificateInfo::getHolder() const { return copyOf(holder_); }
void AttributeCertificateInfo::setIssuer(const AttCertIssuer* issuer) {
  replaceWithCopy(issuer_, issuer);
}
AttCertIssuer* AttributeCertificateInfo::getIssuer() const { return copyOf(issuer_); }

// The version is counted and written even when it is 0, unlike in the V1 class, so the two
// contentSize methods are not interchangeable.
uint32_t AttributeCertificateInfo::contentSize(Buffer* b) const {
  return b->sizeOfInteger(version_) + (holder_ ? holder_->getEncodedSize(b) : 0) +
         (issuer_ ? issuer_->getEncodedSize(b) : 0) + tailSize(b);
}

uint32_t AttributeCertificateInfo::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

// Holder and issuer are left out when unset, but decode requires both, so a caller must set them
// for an encoding that can be read back.
void AttributeCertificateInfo::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  b->writeInteger(version_);
  if (holder_) holder_->encode(b);
  if (issuer_) issuer_->encode(b);
  encodeTail(b);
}

// Reads version, holder, issuer and then the shared tail. The contents count only after a true
// result: a failure part way leaves the fields read so far, and the tail is not cleared until
// decodeTail is reached.
bool AttributeCertificateInfo::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete holder_;
  delete issuer_;
  // Set to null because the returns for version and holder come before a new issuer is made.
  issuer_ = nullptr;
  holder_ = new Holder();
  if (!b->readInteger(&version_) || b->getPosition() >= end) return false;
  if (!holder_->decode(b) || b->getPosition() >= end) return false;
  issuer_ = new AttCertIssuer();
  // Holds the issuer to the outer end; for the V1 form this is the only such check, as that branch
  // of AttCertIssuer::decode makes none.
  if (!issuer_->decode(b) || b->getPosition() >= end) return false;
  return decodeTail(b, end);
}
