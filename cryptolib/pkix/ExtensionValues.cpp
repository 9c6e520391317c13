/*
 * Copies, encodes and decodes the values carried inside extensions and the otherName form.
 * Encoding takes two passes: contentSize totals the fields, the header is written with that total,
 * and the fields follow under the same conditions. Decoding turns the header's length into an end
 * position, clears the old fields, finds optional ones by peeking at the tag, and succeeds only
 * when the position lands exactly on end. Pointer members are owned, so setters taking an object
 * or bytes copy the new value before freeing the old one.
 */
#include "ExtensionValues.h"

#include <cstring>

#include "Buffer.h"
#include "CharacterSets.h"
#include "GeneralName.h"
#include "HeapCopy.h"
#include "ObjectIdentifier.h"
#include "PkixInternal.h"

using foundation::copyBytes;

using pkix::peekTag;
using pkix::readHeaderOf;

// ------------------------------------------------------------- AnotherName

AnotherName::~AnotherName() {
  delete typeId_;
  clearValue();
}

// At most one of the three value forms (principal, GUID, raw bytes) is set at a time, and the code
// that fills one calls this first. The pointers are nulled because what follows may set none of
// them.
void AnotherName::clearValue() {
  delete principal_;
  delete[] guid_;
  delete[] raw_;
  principal_ = nullptr;
  guid_ = raw_ = nullptr;
  guidLength_ = rawLength_ = 0;
}

AnotherName* AnotherName::clone() const {
  auto* c = new AnotherName();
  if (typeId_) c->typeId_ = typeId_->clone();
  if (principal_) c->principal_ = principal_->clone();
  c->guid_ = copyBytes(guid_, guidLength_);
  c->guidLength_ = guidLength_;
  c->raw_ = copyBytes(raw_, rawLength_);
  c->rawLength_ = rawLength_;
  return c;
}

void AnotherName::setTypeId(const char* dotted) {
  // encodeTagged picks the form by which pointer is set and not by the type, so a value kept here
  // would be written under the new OID.
  clearValue();
  delete typeId_;
  typeId_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}

char* AnotherName::getTypeIdText() const { return typeId_ ? typeId_->toString() : nullptr; }

void AnotherName::setValue(const char* text) {
  // The old value goes first in every case, so text that UTF8 rejects, or a type that is not
  // understood, leaves no value. The type must be set before the value: without typeId_ the text
  // is ignored.
  clearValue();
  if (!text || !typeId_) return;
  if (typeId_->equalsText(kPrincipalName)) {
    auto* u = new UTF8(text);
    if (u->isValid())
      principal_ = u;
    else
      delete u;
  } else if (typeId_->equalsText(kGuid)) {
    guidLength_ = static_cast<uint32_t>(std::strlen(text));
    guid_ = copyBytes(reinterpret_cast<const uint8_t*>(text), guidLength_);
  }
}

UTF8* AnotherName::getValue() const { return principal_ ? principal_->clone() : nullptr; }

char* AnotherName::getValueText() const {
  if (principal_) return principal_->getUtf8Text();
  if (!guid_) return nullptr;
  // GUID bytes may contain zeros, so the appended 0 does not mark their real end; a caller needs
  // getGuidLength for that.
  char* out = new char[guidLength_ + 1];
  std::memcpy(out, guid_, guidLength_);
  out[guidLength_] = 0;
  return out;
}

// Size of what goes inside [0]. The two understood types include their own tag and length; raw
// bytes already contain theirs, so the plain length counts. Without a value this is 0 and the
// wrapper is written as A0 00.
uint32_t AnotherName::valueSize(Buffer* b) const {
  if (principal_) return principal_->getEncodedSize(b);
  if (guid_) return b->sizeOfOctetString(guid_, guidLength_);
  return rawLength_;
}

uint32_t AnotherName::contentSize(Buffer* b) const {
  const uint32_t v = valueSize(b);
  // For the principal name a@b the OID takes 12 bytes, the [0] header 2 and the UTF8String 5, so
  // the content is 19.
  return (typeId_ ? b->sizeOfObjectIdentifier(typeId_) : 0) + b->sizeOfHeader(0xA0, v) + v;
}

// Also right for encodeTagged with 0xA0, since that tag takes one byte just as 0x30 does;
// GeneralName relies on this.
uint32_t AnotherName::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void AnotherName::encodeTagged(uint8_t tag, Buffer* b) const {
  b->writeHeader(tag, contentSize(b));
  if (typeId_) b->writeObjectIdentifier(typeId_);
  b->writeHeader(0xA0, valueSize(b));
  if (principal_)
    principal_->encode(b);
  else if (guid_)
    b->writeOctetString(guid_, guidLength_);
  else if (rawLength_)
    b->putBytes(raw_, rawLength_);
}

bool AnotherName::decodeTagged(uint8_t tag, Buffer* b) {
  uint32_t end = 0, valueEnd = 0;
  if (!readHeaderOf(b, tag, &end)) return false;
  delete typeId_;
  clearValue();
  typeId_ = new ObjectIdentifier();
  if (!b->readObjectIdentifier(typeId_) || typeId_->hasError()) return false;
  // The [0] wrapper must reach exactly to the end of the outer element: a shorter one would leave
  // data behind it, a longer one would claim bytes outside.
  if (!readHeaderOf(b, 0xA0, &valueEnd) || valueEnd != end) return false;
  if (typeId_->equalsText(kPrincipalName)) {
    principal_ = new UTF8();
    if (!principal_->decode(b)) return false;
  } else if (typeId_->equalsText(kGuid)) {
    // The read can succeed and still give null, which means no value. A GUID has to be present, so
    // null fails as well.
    if (!b->readOctetString(&guid_, &guidLength_) || !guid_) return false;
  } else {
    // The position is just past the [0] header, so this is the whole [0] content, including the
    // value's own tag and length. That is why encodeTagged puts the bytes back without adding a
    // header.
    rawLength_ = end - b->getPosition();
    raw_ = new uint8_t[rawLength_ ? rawLength_ : 1];
    b->getBytes(raw_, rawLength_);
  }
  return b->getPosition() == end;
}

// -------------------------------------------------- AuthorityKeyIdentifier

AuthorityKeyIdentifier::~AuthorityKeyIdentifier() {
  delete[] keyIdentifier_;
  delete issuer_;
}

AuthorityKeyIdentifier* AuthorityKeyIdentifier::clone() const {
  auto* c = new AuthorityKeyIdentifier();
  c->keyIdentifier_ = copyBytes(keyIdentifier_, keyIdentifierLength_);
  c->keyIdentifierLength_ = keyIdentifierLength_;
  if (issuer_) c->issuer_ = issuer_->clone();
  c->serial_ = serial_;
  return c;
}

void AuthorityKeyIdentifier::setKeyIdentifier(const uint8_t* bytes, uint32_t n) {
  // Copied before the delete, so bytes may come from this object's own getKeyIdentifierRef.
  uint8_t* fresh = copyBytes(bytes, n);
  delete[] keyIdentifier_;
  keyIdentifier_ = fresh;
  keyIdentifierLength_ = fresh ? n : 0;
}

uint8_t* AuthorityKeyIdentifier::getKeyIdentifier() const {
  return copyBytes(keyIdentifier_, keyIdentifierLength_);
}

void AuthorityKeyIdentifier::setAuthorityCertIssuerAndSerial(const GeneralNames* issuer,
                                                             const BigInteger& serial) {
  // Cloned first, so issuer may be the object that getAuthorityCertIssuerRef returned.
  GeneralNames* fresh = issuer ? issuer->clone() : nullptr;
  delete issuer_;
  issuer_ = fresh;
  // Issuer and serial are set or cleared as a pair. The encoder looks only at issuer_ to decide
  // about both, so a serial without names could not be written.
  if (fresh)
    serial_ = serial;
  else
    serial_.setWord(0);
}

void AuthorityKeyIdentifier::setAuthorityCertIssuerAndSerialNumber(const GeneralNames* issuer,
                                                                   uint64_t serial) {
  setAuthorityCertIssuerAndSerial(issuer, BigInteger(static_cast<unsigned long>(serial)));
}

GeneralNames* AuthorityKeyIdentifier::getAuthorityCertIssuer() const {
  return issuer_ ? issuer_->clone() : nullptr;
}

char* AuthorityKeyIdentifier::getAuthorityCertSerialText(int radix) const {
  return serial_.toText(radix);
}

uint32_t AuthorityKeyIdentifier::contentSize(Buffer* b) const {
  uint32_t n = 0;
  if (keyIdentifier_) n += b->sizeOfHeader(0x80, keyIdentifierLength_) + keyIdentifierLength_;
  // Both are sized in their plain form although encodeTagged writes them under 0xA1 and 0x82.
  // Those tags replace the usual tag byte instead of adding one, so the lengths agree.
  if (issuer_) n += issuer_->getEncodedSize(b) + serial_.getEncodedSize(b);
  return n;
}

uint32_t AuthorityKeyIdentifier::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void AuthorityKeyIdentifier::encodeTagged(uint8_t tag, Buffer* b) const {
  b->writeHeader(tag, contentSize(b));
  if (keyIdentifier_) b->writeTaggedOctetString(keyIdentifier_, keyIdentifierLength_, 0x80);
  if (issuer_) {
    issuer_->encodeTagged(0xA1, b);
    serial_.encodeTagged(b, 0x82);
  }
}

bool AuthorityKeyIdentifier::decodeTagged(uint8_t tag, Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, tag, &end)) return false;
  // Cleared only after the header matched, so a wrong tag leaves the object as it was. The reads
  // below store straight into the members, and an old key identifier would leak without this.
  setKeyIdentifier(nullptr, 0);
  setAuthorityCertIssuerAndSerial(nullptr, BigInteger());
  uint8_t t = 0;
  // Every field is optional, so 30 00 is valid. The test has to precede peekTag, which would
  // otherwise look at whatever follows this element.
  if (b->getPosition() == end) return true;
  if (!peekTag(b, &t)) return false;
  if (t == 0x80) {
    if (!b->readTaggedOctetString(&keyIdentifier_, &keyIdentifierLength_, 0x80) || !keyIdentifier_)
      return false;
    if (b->getPosition() == end) return true;
    if (!peekTag(b, &t)) return false;
  }
  // The issuer and its serial number come together; nothing else may follow.
  if (t != 0xA1) return false;
  issuer_ = new GeneralNames();
  // Names that already fill the SEQUENCE leave no room for the serial, so they fail here instead
  // of letting the serial be read from the data behind it.
  if (!issuer_->decodeTagged(0xA1, b) || b->getPosition() >= end) return false;
  return serial_.decodeTagged(b, 0x82) && b->getPosition() == end;
}

// -------------------------------------------------------- BasicConstraints

BasicConstraints* BasicConstraints::clone() const {
  auto* c = new BasicConstraints();
  c->cA_ = cA_;
  c->pathLength_ = pathLength_;
  return c;
}

uint32_t BasicConstraints::contentSize(Buffer* b) const {
  uint32_t n = cA_ ? b->sizeOfBoolean() : 0;
  // The cast cannot turn negative: values that count as present are below 0x7fffffff.
  if (pathLength_ != kNoPathLength) n += b->sizeOfInteger(static_cast<int32_t>(pathLength_));
  return n;
}

uint32_t BasicConstraints::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

// A CA with path length 0 is written as 30 06 01 01 FF 02 01 00. With cA_ clear and no path length
// the result is 30 00.
void BasicConstraints::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (cA_) b->writeBoolean(cA_);
  if (pathLength_ != kNoPathLength) b->writeInteger(static_cast<int32_t>(pathLength_));
}

bool BasicConstraints::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  // The defaults are set before the empty check, so 30 00 decodes as not a CA with no path length.
  cA_ = 0;
  pathLength_ = kNoPathLength;
  if (b->getPosition() == end) return true;
  uint8_t t = 0;
  if (!peekTag(b, &t)) return false;
  if (t == 1) {
    if (!b->readBoolean(&cA_)) return false;
    if (b->getPosition() == end) return true;
  }
  int32_t n = 0;
  // 0x7fffffff is refused along with negative values, because it stands for absent here: accepting
  // it would turn a stated limit into none.
  if (!b->readInteger(&n) || n < 0 || static_cast<uint32_t>(n) >= kNoPathLength) return false;
  pathLength_ = static_cast<uint32_t>(n);
  return b->getPosition() == end;
}

// ------------------------------------------------------- AccessDescription

AccessDescription::~AccessDescription() {
  delete method_;
  delete location_;
}

AccessDescription* AccessDescription::clone() const {
  auto* c = new AccessDescription();
  if (method_) c->method_ = method_->clone();
  if (location_) c->location_ = location_->clone();
  return c;
}

void AccessDescription::setAccessMethod(const char* dotted) {
  delete method_;
  method_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}

char* AccessDescription::getAccessMethod() const { return method_ ? method_->toString() : nullptr; }

uint8_t AccessDescription::isAccessMethod(const char* dotted) const {
  return method_ && dotted ? method_->equalsText(dotted) : 0;
}

void AccessDescription::setAccessLocation(const GeneralName* location) {
  // Cloned before the delete, so location may be the one returned by getAccessLocationRef.
  GeneralName* fresh = location ? location->clone() : nullptr;
  delete location_;
  location_ = fresh;
}

GeneralName* AccessDescription::getAccessLocation() const {
  return location_ ? location_->clone() : nullptr;
}

uint32_t AccessDescription::contentSize(Buffer* b) const {
  return (method_ ? b->sizeOfObjectIdentifier(method_) : 0) +
         (location_ ? location_->getEncodedSize(b) : 0);
}

uint32_t AccessDescription::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void AccessDescription::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (method_) b->writeObjectIdentifier(method_);
  if (location_) location_->encode(b);
}

bool AccessDescription::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete method_;
  delete location_;
  // Both pointers are nulled before the early returns, since either field may be left out and the
  // destructor frees whatever they hold.
  method_ = nullptr;
  location_ = nullptr;
  if (b->getPosition() == end) return true;
  uint8_t t = 0;
  if (!peekTag(b, &t)) return false;
  // Tag 6 is OBJECT IDENTIFIER. The GeneralName choices use context tags from 0x80 up, so another
  // tag here means that the method was left out and the location starts.
  if (t == 6) {
    method_ = new ObjectIdentifier();
    if (!b->readObjectIdentifier(method_) || method_->hasError()) return false;
    if (b->getPosition() == end) return true;
  }
  // Stored in the member before decoding, so a location that fails halfway is still freed by the
  // destructor.
  location_ = new GeneralName();
  return location_->decode(b) && b->getPosition() == end;
}

uint8_t AuthorityInfoAccessSyntax::isAccessMethod(int32_t i, const char* dotted) const {
  const AccessDescription* d = getRef(i);
  return d ? d->isAccessMethod(dotted) : 0;
}
