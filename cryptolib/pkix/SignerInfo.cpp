/*
 * Holds, reads and writes the signer records of CMS and PKCS#7 signed data, in one template whose
 * two instances differ in how they identify the signer. A decode keeps the signed attributes
 * twice, as a parsed set and as the bytes received. Sizing, encoding and signedSetEncoding prefer
 * those bytes, so that what was signed is reproduced exactly; replacing the set drops them.
 * Members are owned: setters store copies and getters hand out copies. Each size method must count
 * just what its encode writes, because the headers are written from it.
 */
#include "SignerInfo.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "HeapCopy.h"
#include "Name.h"
#include "PkixInternal.h"

using foundation::copyBytes;
using pkix::copyOf;
using pkix::peekTag;
using pkix::readHeaderOf;
using pkix::replaceBytes;
using pkix::replaceWithCopy;

// ---------------------------------------------------- IssuerAndSerialNumber

IssuerAndSerialNumber::~IssuerAndSerialNumber() { delete issuer_; }

IssuerAndSerialNumber* IssuerAndSerialNumber::clone() const {
  auto* c = new IssuerAndSerialNumber();
  c->issuer_ = copyOf(issuer_);
  c->serial_ = serial_;
  return c;
}

void IssuerAndSerialNumber::setIssuer(const Name* issuer) { replaceWithCopy(issuer_, issuer); }
Name* IssuerAndSerialNumber::getIssuer() const { return copyOf(issuer_); }

// Only radix 10 and 16 are served; any other gives null.
char* IssuerAndSerialNumber::getSerialNumberText(int radix) const {
  return radix == 10 || radix == 16 ? serial_.toText(radix) : nullptr;
}

uint32_t IssuerAndSerialNumber::contentSize(Buffer* b) const {
  return (issuer_ ? issuer_->getEncodedSize(b) : 0) + serial_.getEncodedSize(b);
}

uint32_t IssuerAndSerialNumber::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void IssuerAndSerialNumber::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (issuer_) issuer_->encode(b);
  serial_.encode(b);
}

// The issuer must leave room for the serial number, and the serial must end exactly at the
// SEQUENCE's end. Success is 1 here, not the 255 of the signer records. After a failure past the
// header, the old issuer is gone and the new one may be incomplete.
uint8_t IssuerAndSerialNumber::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return 0;
  delete issuer_;
  issuer_ = new Name();
  if (!issuer_->decode(b) || b->getPosition() >= end) return 0;
  return serial_.decode(b) && b->getPosition() == end ? 1 : 0;
}

// --------------------------------------------------------- SignerIdentifier

SignerIdentifier::~SignerIdentifier() { clear(); }

// Drops both forms of the identifier, which keeps at most one of them set: the setters and decode
// call this before storing theirs.
void SignerIdentifier::clear() {
  delete issuerAndSerial_;
  issuerAndSerial_ = nullptr;
  replaceBytes(keyId_, keyIdLength_, nullptr, 0);
}

SignerIdentifier* SignerIdentifier::clone() const {
  auto* c = new SignerIdentifier();
  c->issuerAndSerial_ = copyOf(issuerAndSerial_);
  c->keyId_ = copyBytes(keyId_, keyIdLength_);
  c->keyIdLength_ = keyIdLength_;
  return c;
}

void SignerIdentifier::setIssuerAndSerialNumber(const IssuerAndSerialNumber* id) {
  // The copy is taken before clear(), so id may point to the very member that clear() deletes.
  IssuerAndSerialNumber* fresh = copyOf(id);
  clear();
  issuerAndSerial_ = fresh;
}

IssuerAndSerialNumber* SignerIdentifier::getIssuerAndSerialNumber() const {
  return copyOf(issuerAndSerial_);
}

void SignerIdentifier::setSubjectKeyIdentifier(const uint8_t* bytes, uint32_t n) {
  uint8_t* fresh = copyBytes(bytes, n);
  clear();
  keyId_ = fresh;
  // The length follows the copy, not the argument: without a copy it is 0, so a null key
  // identifier never carries a length.
  keyIdLength_ = fresh ? n : 0;
}

uint8_t* SignerIdentifier::getSubjectKeyIdentifier() const {
  return copyBytes(keyId_, keyIdLength_);
}

// An identifier with neither form set has size 0, and encode then writes nothing.
uint32_t SignerIdentifier::getEncodedSize(Buffer* b) const {
  if (issuerAndSerial_) return issuerAndSerial_->getEncodedSize(b);
  return keyId_ ? b->sizeOfTaggedOctetString(keyId_, keyIdLength_, 0x80) : 0;
}

void SignerIdentifier::encode(Buffer* b) const {
  if (issuerAndSerial_)
    issuerAndSerial_->encode(b);
  else if (keyId_)
    b->writeTaggedOctetString(keyId_, keyIdLength_, 0x80);
}

// The tag is only peeked at, so the chosen reader still sees the whole element. 0x80 selects the
// key identifier; any other tag goes to IssuerAndSerialNumber, which refuses all but 0x30.
uint8_t SignerIdentifier::decode(Buffer* b) {
  clear();
  uint8_t tag = 0;
  if (!peekTag(b, &tag)) return 0;
  if (tag == 0x80) return b->readTaggedOctetString(&keyId_, &keyIdLength_, 0x80) ? 1 : 0;
  issuerAndSerial_ = new IssuerAndSerialNumber();
  return issuerAndSerial_->decode(b);
}

// ------------------------------------------------------------- SignerRecord

namespace pkix {

template <typename D, typename I>
SignerRecord<D, I>::~SignerRecord() {
  clear();
}

// Leaves the record empty but valid, since decodeRecord goes on using it after this call. version_
// is not reset; decodeRecord overwrites it once the new version is read.
template <typename D, typename I>
void SignerRecord<D, I>::clear() {
  delete id_;
  delete digestAlgorithm_;
  delete signedAttrs_;
  delete signatureAlgorithm_;
  delete unsignedAttrs_;
  id_ = nullptr;
  digestAlgorithm_ = nullptr;
  signedAttrs_ = nullptr;
  signatureAlgorithm_ = nullptr;
  unsignedAttrs_ = nullptr;
  replaceBytes(signedBytes_, signedLength_, nullptr, 0);
  replaceBytes(signature_, signatureLength_, nullptr, 0);
}

// The received bytes are copied along with the parsed set, so the clone encodes its signed
// attributes exactly as the original does.
template <typename D, typename I>
D* SignerRecord<D, I>::clone() const {
  auto* c = new D();
  SignerRecord* r = c;
  r->version_ = version_;
  r->id_ = copyOf(id_);
  r->digestAlgorithm_ = copyOf(digestAlgorithm_);
  r->signedAttrs_ = copyOf(signedAttrs_);
  replaceBytes(r->signedBytes_, r->signedLength_, signedBytes_, signedLength_);
  r->signatureAlgorithm_ = copyOf(signatureAlgorithm_);
  replaceBytes(r->signature_, r->signatureLength_, signature_, signatureLength_);
  r->unsignedAttrs_ = copyOf(unsignedAttrs_);
  return c;
}

template <typename D, typename I>
void SignerRecord<D, I>::setDigestAlgorithm(const char* dotted) {
  delete digestAlgorithm_;
  digestAlgorithm_ = dotted ? new AlgorithmIdentifier(dotted) : nullptr;
}

template <typename D, typename I>
void SignerRecord<D, I>::setDigestAlgorithmId(const AlgorithmIdentifier* algorithm) {
  replaceWithCopy(digestAlgorithm_, algorithm);
}

template <typename D, typename I>
AlgorithmIdentifier* SignerRecord<D, I>::getDigestAlgorithm() const {
  return copyOf(digestAlgorithm_);
}

template <typename D, typename I>
void SignerRecord<D, I>::setIdentifier(const I* id) {
  replaceWithCopy(id_, id);
}

template <typename D, typename I>
I* SignerRecord<D, I>::getIdentifier() const {
  return copyOf(id_);
}

// The received bytes belong to the old set. If they stayed, encode and signedSetEncoding would go
// on using them and ignore the new attributes.
template <typename D, typename I>
void SignerRecord<D, I>::setSignedSet(const AttributeSet* attributes) {
  replaceWithCopy(signedAttrs_, attributes);
  replaceBytes(signedBytes_, signedLength_, nullptr, 0);
}

template <typename D, typename I>
AttributeSet* SignerRecord<D, I>::getSignedSet() const {
  return copyOf(signedAttrs_);
}

// Gives the signed attributes in the form the signature is computed over: a SET OF with tag 0x31,
// not the 0xA0 they carry inside the record. The result is a new array, or null with *n = 0 when
// there are no signed attributes.
template <typename D, typename I>
uint8_t* SignerRecord<D, I>::signedSetEncoding(uint32_t* n) const {
  *n = 0;
  uint8_t* out = nullptr;
  // Received bytes come first, because encoding the parsed set again could give other bytes than
  // the signer's, and the signature would no longer match.
  if (signedBytes_) {
    out = copyBytes(signedBytes_, signedLength_);
    *n = signedLength_;
  } else if (signedAttrs_) {
    Buffer set;
    signedAttrs_->encode(&set);
    // The Buffer is local to this block, so its bytes are copied out before it goes.
    out = copyBytes(set.getData(), set.getLength());
    *n = set.getLength();
  }
  // Both tags take one byte, so length and content stay as they are: A0 03 followed by three bytes
  // becomes 31 03 and the same three. Only the copy is changed; signedBytes_ keeps its 0xA0 for
  // encode.
  if (out && *n) out[0] = 0x31;
  return out;
}

template <typename D, typename I>
void SignerRecord<D, I>::setSignatureAlgorithmText(const char* dotted) {
  delete signatureAlgorithm_;
  signatureAlgorithm_ = dotted ? new AlgorithmIdentifier(dotted) : nullptr;
}

template <typename D, typename I>
void SignerRecord<D, I>::setSignatureAlgorithmCopy(const AlgorithmIdentifier* algorithm) {
  replaceWithCopy(signatureAlgorithm_, algorithm);
}

template <typename D, typename I>
AlgorithmIdentifier* SignerRecord<D, I>::getSignatureAlgorithmCopy() const {
  return copyOf(signatureAlgorithm_);
}

template <typename D, typename I>
void SignerRecord<D, I>::setSignatureBytes(const uint8_t* bytes, uint32_t n) {
  replaceBytes(signature_, signatureLength_, bytes, n);
}

template <typename D, typename I>
uint8_t* SignerRecord<D, I>::getSignatureBytes() const {
  return copyBytes(signature_, signatureLength_);
}

template <typename D, typename I>
void SignerRecord<D, I>::setUnsignedSet(const AttributeSet* attributes) {
  replaceWithCopy(unsignedAttrs_, attributes);
}

template <typename D, typename I>
AttributeSet* SignerRecord<D, I>::getUnsignedSet() const {
  return copyOf(unsignedAttrs_);
}

// The attribute sets are sized under their universal tag but written under 0xA0 and 0xA1, which
// take one byte as well, so the size holds. The signature is counted even when none is set, as
// encode writes its OCTET STRING in any case.
template <typename D, typename I>
uint32_t SignerRecord<D, I>::contentSize(Buffer* b) const {
  uint32_t n = b->sizeOfInteger(static_cast<int32_t>(version_));
  if (id_) n += id_->getEncodedSize(b);
  if (digestAlgorithm_) n += digestAlgorithm_->getEncodedSize(b);
  if (signedBytes_)
    n += signedLength_;
  else if (signedAttrs_)
    n += signedAttrs_->getEncodedSize(b);
  if (signatureAlgorithm_) n += signatureAlgorithm_->getEncodedSize(b);
  n += b->sizeOfOctetString(signature_, signatureLength_);
  if (unsignedAttrs_) n += unsignedAttrs_->getEncodedSize(b);
  return n;
}

template <typename D, typename I>
uint32_t SignerRecord<D, I>::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

template <typename D, typename I>
void SignerRecord<D, I>::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  b->writeInteger(static_cast<int32_t>(version_));
  if (id_) id_->encode(b);
  if (digestAlgorithm_) digestAlgorithm_->encode(b);
  // signedBytes_ already starts with its 0xA0 tag and length, so it is written raw; a set given by
  // the setter gets its header from encodeTagged.
  if (signedBytes_)
    b->putBytes(signedBytes_, signedLength_);
  else if (signedAttrs_)
    signedAttrs_->encodeTagged(0xA0, b);
  if (signatureAlgorithm_) signatureAlgorithm_->encode(b);
  b->writeOctetString(signature_, signatureLength_);
  if (unsignedAttrs_) unsignedAttrs_->encodeTagged(0xA1, b);
}

template <typename D, typename I>
uint8_t SignerRecord<D, I>::decodeRecord(Buffer* b, bool allowIndefinite) {
  // definite starts at 255 because readHeader does not report the form: without allowIndefinite
  // the record is treated as definite.
  uint8_t tag = 0, definite = 255;
  uint32_t length = 0;
  const bool header =
      allowIndefinite ? b->readHeaderEx(&tag, &length, &definite) : b->readHeader(&tag, &length);
  if (!header || tag != 0x30) return 0;
  const uint32_t end = b->getPosition() + length;
  // In the definite form every member must end inside the SEQUENCE.
  auto inside = [&] { return !definite || b->getPosition() <= end; };
  // Cleared only after the header is accepted, so a wrong tag leaves the record as it was. It must
  // come before the reads, which store new objects straight into the members.
  clear();
  int32_t version = 0;
  if (!b->readInteger(&version) || !inside()) return 0;
  version_ = static_cast<uint32_t>(version);
  id_ = new I();
  if (!id_->decode(b) || !inside()) return 0;
  digestAlgorithm_ = new AlgorithmIdentifier();
  if (!digestAlgorithm_->decode(b) || !inside()) return 0;
  // The signed attributes are optional: a tag other than 0xA0 is left unread for the signature
  // algorithm.
  if (!peekTag(b, &tag)) return 0;
  if (tag == 0xA0) {
    // The element starts at its tag byte, after any 00 the reader skips.
    uint32_t start = b->getPosition();
    while (start < b->getLength() && b->getData()[start] == 0) ++start;
    signedAttrs_ = new AttributeSet();
    if (!signedAttrs_->decodeTagged(0xA0, b) || !inside()) return 0;
    // Keeps the whole element, header included. With the tag at 40, a 2-byte header and 93 content
    // bytes, the position is now 135 and 95 bytes are kept. This waits for the set to decode,
    // since only then is the element's end known.
    replaceBytes(signedBytes_, signedLength_, b->getData() + start, b->getPosition() - start);
  }
  // Parameters of a signature algorithm without a parameter class here
  // (RSA-PSS's) are kept unread: the signer is read, and its verifier
  // refuses the algorithm by name.
  signatureAlgorithm_ = new AlgorithmIdentifier();
  if (!signatureAlgorithm_->decodeKeepingParameters(b) || !inside()) return 0;
  if (!b->readOctetString(&signature_, &signatureLength_) || !inside()) return 0;
  if (definite) {
    // Ending here means there are no unsigned attributes. Anything left must be one 0xA1 element
    // that fills the SEQUENCE to its end.
    if (b->getPosition() == end) return 255;
    unsignedAttrs_ = new AttributeSet();
    return unsignedAttrs_->decodeTagged(0xA1, b) && b->getPosition() == end ? 255 : 0;
  }
  // The indefinite form has no end position to compare with, so the next byte decides: 00 starts
  // the end-of-contents octets, anything else must open the unsigned attributes. The closing
  // octets are required either way.
  if (b->peekByte() != 0) {
    unsignedAttrs_ = new AttributeSet();
    if (!unsignedAttrs_->decodeTagged(0xA1, b)) return 0;
  }
  return b->readEndOfContents() ? 255 : 0;
}

// The template members are defined in this source file, so a further signer record type must be
// instantiated here as well.
template class SignerRecord<SignerInfo, SignerIdentifier>;
template class SignerRecord<PKCS7SignerInfo, IssuerAndSerialNumber>;

}  // namespace pkix
