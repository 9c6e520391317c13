// The OCSP response records around the signed data: the response and its
// typed bytes, single responses, certificate status, revocation and the CRL
// reference.
#include "OcspResponse.h"

#include <cstring>

#include "Buffer.h"
#include "Extension.h"
#include "HeapCopy.h"
#include "Name.h"
#include "ObjectIdentifier.h"
#include "OcspRequest.h"
#include "PkixInternal.h"
#include "TimeValue.h"

using foundation::copyBytes;
using foundation::copyText;
using pkix::copyOf;
using pkix::decodeGeneralizedTime;
using pkix::explicitSize;
using pkix::peekTag;
using pkix::readHeaderEndingAt;
using pkix::readHeaderOf;
using pkix::replaceBytes;
using pkix::replaceWithCopy;

// -------------------------------------------------------------- RevokedInfo

RevokedInfo::~RevokedInfo() { delete time_; }

// The copy owns its own time, so either record can be deleted or changed without touching the
// other.
RevokedInfo* RevokedInfo::clone() const {
  auto* c = new RevokedInfo();
  c->time_ = copyOf(time_);
  c->reason_ = reason_;
  return c;
}

void RevokedInfo::setRevocationTime(const TimeValue* t) { pkix::setGeneralizedTime(time_, t); }
TimeValue* RevokedInfo::getRevocationTime() const { return copyOf(time_); }

uint32_t RevokedInfo::contentSize(Buffer* b) const {
  uint32_t n = time_ ? time_->getEncodedSize(b) : 0;
  // The sum must follow the same conditions as encodeTagged, which writes this total as the header
  // length before any content. Reason 1 is written as A0 03 0A 01 01 and so adds 5 bytes;
  // kNoReason adds none.
  if (reason_ != kNoReason) n += explicitSize(b, 0xA0, b->sizeOfEnumerated());
  return n;
}

uint32_t RevokedInfo::getEncodedSize(Buffer* b) const {
  const uint32_t n = contentSize(b);
  return b->sizeOfHeader(0x30, n) + n;
}

// The tag is a parameter because the same content stands under 0x30 on its own and under 0xA1
// inside a CertStatus, where the implicit tag replaces the SEQUENCE tag.
void RevokedInfo::encodeTagged(uint8_t tag, Buffer* b) const {
  b->writeHeader(tag, contentSize(b));
  if (time_) time_->encode(b);
  if (reason_ != kNoReason) {
    b->writeHeader(0xA0, b->sizeOfEnumerated());
    b->writeEnumerated(reason_);
  }
}

// Shared by decode and decodeTagged, which differ in the tag they expect and in whether the time
// must be a GeneralizedTime. Success means the position stands exactly at the end given by the
// header.
bool RevokedInfo::decodeImpl(uint8_t tag, Buffer* b, bool generalizedOnly) {
  uint32_t end = 0;
  if (!readHeaderOf(b, tag, &end)) return false;
  // Reset before anything else is read, so that a record without the optional reason does not keep
  // one from an earlier decode into the same object.
  reason_ = kNoReason;
  if (generalizedOnly) {
    if (!decodeGeneralizedTime(b, time_)) return false;
  } else {
    // The new object is stored in the member before it is read, so a failed read leaves it to the
    // destructor and nothing leaks.
    delete time_;
    time_ = new TimeValue();
    if (!time_->decodeWithFraction(b)) return false;
  }
  // The time is read without knowing where the enclosing record ends, so an overrun can only be
  // noticed afterwards. Stopping exactly at the end is the valid form without a reason.
  if (b->getPosition() > end) return false;
  if (b->getPosition() == end) return true;
  // The [0] element has to close where the record closes, which rules out anything after the
  // reason.
  if (!readHeaderEndingAt(b, 0xA0, end)) return false;
  uint8_t reason = 0;
  // One content byte from 80 up is a negative ENUMERATED, no CRLReason; FF
  // would otherwise read as a revocation without a reason.
  if (!b->readEnumerated(&reason) || reason > 0x7F || b->getPosition() != end) return false;
  // Stored only after all checks, so a refused reason leaves kNoReason in place.
  reason_ = reason;
  return true;
}

bool RevokedInfo::decode(Buffer* b) { return decodeImpl(0x30, b, true); }
bool RevokedInfo::decodeTagged(uint8_t tag, Buffer* b) { return decodeImpl(tag, b, false); }

// --------------------------------------------------------------- CertStatus

CertStatus::~CertStatus() { delete revoked_; }

CertStatus* CertStatus::clone() const {
  auto* c = new CertStatus();
  c->status_ = status_;
  c->revoked_ = copyOf(revoked_);
  return c;
}

// The RevokedInfo is dropped together with the status, so that getRevokedInfo cannot return
// details of a revocation that no longer applies.
void CertStatus::setGood() {
  status_ = kGood;
  delete revoked_;
  revoked_ = nullptr;
}

void CertStatus::setUnknown() {
  status_ = kUnknown;
  delete revoked_;
  revoked_ = nullptr;
}

void CertStatus::setRevoked(const RevokedInfo* info) {
  status_ = kRevoked;
  replaceWithCopy(revoked_, info);
}

RevokedInfo* CertStatus::getRevokedInfo() const { return copyOf(revoked_); }

uint32_t CertStatus::getEncodedSize(Buffer* b) const {
  // The size is worked out with tag 0x30 although encode writes 0xA1; both tags take one byte, so
  // the result is the same. The 2 stands for a tag byte and a zero length byte, as in 80 00 for
  // good.
  if (status_ == kRevoked) return revoked_ ? revoked_->getEncodedSize(b) : 2;
  return 2;
}

void CertStatus::encode(Buffer* b) const {
  if (status_ != kRevoked) {
    // The status value is itself the tag byte, so good and unknown need no mapping: 80 00 and 82
    // 00.
    b->writeHeader(status_, 0);
  } else if (revoked_) {
    revoked_->encodeTagged(kRevoked, b);
  } else {
    b->writeHeader(kRevoked, 0);
  }
}

// The tag is only peeked at, because decodeTagged and readTaggedNull each read the header
// themselves. It is stored before it is checked, so the status is meaningful only when decode
// returned true.
bool CertStatus::decode(Buffer* b) {
  uint8_t tag = 0;
  if (!peekTag(b, &tag)) return false;
  status_ = tag;
  delete revoked_;
  revoked_ = nullptr;
  if (tag == kRevoked) {
    revoked_ = new RevokedInfo();
    return revoked_->decodeTagged(kRevoked, b);
  }
  if (tag != kGood && tag != kUnknown) return false;
  return b->readTaggedNull(tag);
}

// ----------------------------------------------------------- SingleResponse

SingleResponse::~SingleResponse() {
  delete certId_;
  delete status_;
  delete thisUpdate_;
  delete nextUpdate_;
  delete extensions_;
}

SingleResponse* SingleResponse::clone() const {
  auto* c = new SingleResponse();
  c->certId_ = copyOf(certId_);
  c->status_ = copyOf(status_);
  c->thisUpdate_ = copyOf(thisUpdate_);
  c->nextUpdate_ = copyOf(nextUpdate_);
  c->extensions_ = copyOf(extensions_);
  return c;
}

void SingleResponse::setCertID(const CertID* id) { replaceWithCopy(certId_, id); }
CertID* SingleResponse::getCertID() const { return copyOf(certId_); }
void SingleResponse::setCertStatus(const CertStatus* s) { replaceWithCopy(status_, s); }
CertStatus* SingleResponse::getCertStatus() const { return copyOf(status_); }
void SingleResponse::setThisUpdate(const TimeValue* t) { pkix::setGeneralizedTime(thisUpdate_, t); }
TimeValue* SingleResponse::getThisUpdate() const { return copyOf(thisUpdate_); }
void SingleResponse::setNextUpdate(const TimeValue* t) { pkix::setGeneralizedTime(nextUpdate_, t); }
TimeValue* SingleResponse::getNextUpdate() const { return copyOf(nextUpdate_); }
void SingleResponse::setSingleExtensions(const Extensions* e) { replaceWithCopy(extensions_, e); }
Extensions* SingleResponse::getSingleExtensions() const { return copyOf(extensions_); }

// Each condition here has its twin in encode, which writes this sum as the sequence length. A
// field added to one must be added to the other, in the same form, or the length will not match
// the content.
uint32_t SingleResponse::contentSize(Buffer* b) const {
  uint32_t n = certId_ ? certId_->getEncodedSize(b) : 0;
  if (status_) n += status_->getEncodedSize(b);
  if (thisUpdate_) n += thisUpdate_->getEncodedSize(b);
  if (nextUpdate_) n += pkix::explicitSizeOf(b, 0xA0, *nextUpdate_);
  if (extensions_) n += pkix::explicitSizeOf(b, 0xA1, *extensions_);
  return n;
}

uint32_t SingleResponse::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void SingleResponse::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (certId_) certId_->encode(b);
  if (status_) status_->encode(b);
  if (thisUpdate_) thisUpdate_->encode(b);
  if (nextUpdate_) pkix::writeExplicit(b, 0xA0, *nextUpdate_);
  if (extensions_) pkix::writeExplicit(b, 0xA1, *extensions_);
}

bool SingleResponse::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  // The optional members are cleared up front because the input may not mention them at all; the
  // mandatory ones are replaced as they are reached.
  delete nextUpdate_;
  delete extensions_;
  nextUpdate_ = nullptr;
  extensions_ = nullptr;
  delete certId_;
  certId_ = new CertID();
  // The nested decoders do not know the end of this record, so the position is compared with it
  // after each mandatory field. Without that, a field could take bytes belonging to the next
  // SingleResponse in the list.
  if (!certId_->decode(b) || b->getPosition() > end) return false;
  delete status_;
  status_ = new CertStatus();
  if (!status_->decode(b) || b->getPosition() > end) return false;
  if (!decodeGeneralizedTime(b, thisUpdate_) || b->getPosition() > end) return false;
  if (b->getPosition() == end) return true;
  uint8_t t = 0;
  // Both remaining fields are optional, so the tag decides: 0xA0 is nextUpdate, and anything else
  // goes on to the extensions check below.
  if (!peekTag(b, &t)) return false;
  if (t == 0xA0) {
    uint32_t inner = 0;
    // The inner end is tested against the record's end before the content is read. With the record
    // ending at 100, a [0] element claiming to end at 104 is refused here.
    if (!readHeaderOf(b, 0xA0, &inner) || inner > end) return false;
    if (!decodeGeneralizedTime(b, nextUpdate_) || b->getPosition() != inner) return false;
    if (b->getPosition() == end) return true;
  }
  // Reached with nextUpdate read or absent. Any tag other than 0xA1 fails, a second 0xA0 included,
  // and the extensions must close the record.
  if (!readHeaderEndingAt(b, 0xA1, end)) return false;
  extensions_ = new Extensions();
  return extensions_->decode(b) && b->getPosition() == end;
}

// -------------------------------------------------------------- ResponderID

ResponderID::~ResponderID() { clear(); }

// Used by the destructor, both setters and decode, which keeps the rule that at most one
// alternative is held. The pointers are nulled and the length zeroed because the object may go on
// being used.
void ResponderID::clear() {
  delete byName_;
  delete[] byKey_;
  byName_ = nullptr;
  byKey_ = nullptr;
  byKeyLength_ = 0;
}

ResponderID* ResponderID::clone() const {
  auto* c = new ResponderID();
  c->byName_ = copyOf(byName_);
  replaceBytes(c->byKey_, c->byKeyLength_, byKey_, byKeyLength_);
  return c;
}

void ResponderID::setByName(const Name* name) {
  // The copy is made before clear, since the argument may be this object's own name obtained from
  // getByNameRef.
  Name* fresh = copyOf(name);
  clear();
  byName_ = fresh;
}

void ResponderID::setByKey(const uint8_t* bytes, uint32_t n) {
  // As in setByName, copying first keeps a pointer from getByKeyRef valid until its bytes have
  // been taken.
  uint8_t* fresh = copyBytes(bytes, n);
  clear();
  byKey_ = fresh;
  // The length follows the copy, so a null key never goes with a length other than 0.
  byKeyLength_ = fresh ? n : 0;
}

Name* ResponderID::getByName() const { return copyOf(byName_); }
uint8_t* ResponderID::getByKey() const { return copyBytes(byKey_, byKeyLength_); }

// The size of what stands inside the explicit tag. The name decides the form here, in
// getEncodedSize and in encode; the three must choose alike.
uint32_t ResponderID::innerSize(Buffer* b) const {
  return byName_ ? byName_->getEncodedSize(b) : b->sizeOfOctetString(byKey_, byKeyLength_);
}

uint32_t ResponderID::getEncodedSize(Buffer* b) const {
  return explicitSize(b, byName_ ? 0xA1 : 0xA2, innerSize(b));
}

void ResponderID::encode(Buffer* b) const {
  b->writeHeader(byName_ ? 0xA1 : 0xA2, innerSize(b));
  if (byName_)
    byName_->encode(b);
  else
    b->writeOctetString(byKey_, byKeyLength_);
}

bool ResponderID::decode(Buffer* b) {
  uint8_t tag = 0;
  uint32_t length = 0;
  if (!b->readHeader(&tag, &length)) return false;
  // The end is taken from the outer header and compared once the inner element is read. For a
  // 20-byte key hash, A2 16 04 14 and the hash: the header ends at offset 2, so the end is 2 + 22
  // = 24, and the OCTET STRING also stops at 2 + 2 + 20 = 24.
  const uint32_t end = b->getPosition() + length;
  clear();
  if (tag == 0xA1) {
    byName_ = new Name();
    return byName_->decode(b) && b->getPosition() == end;
  }
  return b->readOctetString(&byKey_, &byKeyLength_) && b->getPosition() == end;
}

// ------------------------------------------------------------ ResponseBytes

ResponseBytes::~ResponseBytes() {
  delete type_;
  delete[] response_;
}

ResponseBytes* ResponseBytes::clone() const {
  auto* c = new ResponseBytes();
  c->type_ = copyOf(type_);
  replaceBytes(c->response_, c->length_, response_, length_);
  return c;
}

void ResponseBytes::setResponseType(const char* dotted) {
  delete type_;
  type_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}

char* ResponseBytes::getResponseType() const { return type_ ? type_->toString() : nullptr; }

bool ResponseBytes::isResponseType(const char* dotted) const {
  return type_ && dotted && type_->equalsText(dotted);
}

void ResponseBytes::setResponse(const uint8_t* bytes, uint32_t n) {
  replaceBytes(response_, length_, bytes, n);
}
uint8_t* ResponseBytes::getResponse() const { return copyBytes(response_, length_); }

uint32_t ResponseBytes::contentSize(Buffer* b) const {
  // The type field is not optional, so an unset type is sized as an empty identifier. encode uses
  // the same substitute, which keeps the size and the written bytes in step.
  ObjectIdentifier empty;
  return b->sizeOfObjectIdentifier(type_ ? type_ : &empty) +
         b->sizeOfOctetString(response_, length_);
}

uint32_t ResponseBytes::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void ResponseBytes::encode(Buffer* b) const {
  ObjectIdentifier empty;
  b->writeSequenceHeader(contentSize(b));
  b->writeObjectIdentifier(type_ ? type_ : &empty);
  b->writeOctetString(response_, length_);
}

bool ResponseBytes::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete type_;
  type_ = new ObjectIdentifier();
  if (!b->readObjectIdentifier(type_) || b->getPosition() > end) return false;
  delete[] response_;
  // The pointer is nulled and the length zeroed right after the delete, so that a read failing
  // before it stores anything does not leave the destructor a freed pointer.
  response_ = nullptr;
  length_ = 0;
  return b->readOctetString(&response_, &length_) && b->getPosition() == end;
}

// ------------------------------------------------------------- OCSPResponse

OCSPResponse::~OCSPResponse() { delete bytes_; }

OCSPResponse* OCSPResponse::clone() const {
  auto* c = new OCSPResponse();
  c->status_ = status_;
  c->bytes_ = copyOf(bytes_);
  return c;
}

void OCSPResponse::setResponseBytes(const ResponseBytes* r) { replaceWithCopy(bytes_, r); }
ResponseBytes* OCSPResponse::getResponseBytes() const { return copyOf(bytes_); }

// The status is always counted, the bytes only when held. Status 6 alone has 3 content bytes and
// is written as 30 03 0A 01 06.
uint32_t OCSPResponse::contentSize(Buffer* b) const {
  uint32_t n = b->sizeOfEnumerated();
  if (bytes_) n += pkix::explicitSizeOf(b, 0xA0, *bytes_);
  return n;
}

uint32_t OCSPResponse::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void OCSPResponse::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  b->writeEnumerated(status_);
  if (bytes_) pkix::writeExplicit(b, 0xA0, *bytes_);
}

bool OCSPResponse::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  // Dropped before the fields are read, because a response may consist of the status alone and
  // must not keep the bytes of an earlier decode.
  delete bytes_;
  bytes_ = nullptr;
  // ENUMERATED of one content byte (an empty content reads as 0).
  uint8_t tag = 0;
  uint32_t length = 0;
  // Tag 10 is ENUMERATED. The header is read by hand so that a length of 0 can be accepted, while
  // more than one content byte is refused because the status is held in a single byte.
  if (!b->readHeader(&tag, &length) || tag != 10 || length > 1) return false;
  status_ = length ? b->getByte() : 0;
  return pkix::decodeLastExplicit(b, 0xA0, end, bytes_);
}

// -------------------------------------------------------------------- CrlID

CrlID::~CrlID() {
  delete[] url_;
  delete time_;
}

CrlID* CrlID::clone() const {
  auto* c = new CrlID();
  c->url_ = copyText(url_);
  c->number_ = number_;
  c->time_ = copyOf(time_);
  return c;
}

void CrlID::setCrlUrl(const char* url) {
  // Copied before the old text is deleted, so passing the pointer from getCrlUrlRef works.
  char* fresh = copyText(url);
  delete[] url_;
  url_ = fresh;
}
char* CrlID::getCrlUrl() const { return copyText(url_); }
char* CrlID::getCrlNumText(int radix) const {
  return radix == 10 || radix == 16 ? number_.toText(radix) : nullptr;
}
void CrlID::setCrlTime(const TimeValue* t) { pkix::setGeneralizedTime(time_, t); }
TimeValue* CrlID::getCrlTime() const { return copyOf(time_); }

uint32_t CrlID::contentSize(Buffer* b) const {
  uint32_t n = 0;
  // 0x16 is the IA5String tag. The inner size includes that element's own header: a 20-character
  // URL takes 22 bytes, and 24 with the A0 header around it.
  if (url_) n += explicitSize(b, 0xA0, b->sizeOfTaggedText(url_, 0x16));
  if (!number_.isZero()) n += explicitSize(b, 0xA1, number_.getEncodedSize(b));
  if (time_) n += pkix::explicitSizeOf(b, 0xA2, *time_);
  return n;
}

uint32_t CrlID::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void CrlID::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (url_) {
    b->writeHeader(0xA0, b->sizeOfTaggedText(url_, 0x16));
    b->writeTaggedText(url_, 0x16);
  }
  if (!number_.isZero()) {
    b->writeHeader(0xA1, number_.getEncodedSize(b));
    number_.encode(b);
  }
  if (time_) pkix::writeExplicit(b, 0xA2, *time_);
}

bool CrlID::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete[] url_;
  url_ = nullptr;
  // Zero is how an absent number is held, so this clears it. A crlNum of 0 in the input therefore
  // ends up the same as none and is not written again by encode.
  number_.setWord(0);
  delete time_;
  time_ = nullptr;
  // [0], [1], [2], each at most once and in that order.
  uint8_t next = 0xA0;
  // All three fields are optional, so an empty sequence skips the loop and decodes successfully.
  while (b->getPosition() < end) {
    uint8_t t = 0;
    uint32_t inner = 0;
    // The lower bound enforces the order: after [0] it is 0xA1, so [2] may follow directly, but
    // another [0] fails. After [2] it is 0xA3, above the upper limit, so no further element can
    // pass.
    if (!peekTag(b, &t) || t < next || t > 0xA2 || !readHeaderOf(b, t, &inner) || inner > end)
      return false;
    bool ok = false;
    if (t == 0xA0) {
      // IA5String as written by RFC 6960 responders; an OCTET STRING also
      // holds the text. A NUL inside fails (it would read shorter).
      uint8_t textTag = 0;
      // The text tag is peeked at first because two are accepted and readTaggedText has to be told
      // which one to expect.
      ok = peekTag(b, &textTag) && (textTag == 0x16 || textTag == 4) &&
           b->readTaggedText(&url_, textTag) && url_;
    } else if (t == 0xA1) {
      ok = number_.decode(b);
    } else {
      ok = decodeGeneralizedTime(b, time_);
    }
    // One test for all three fields: the value must fill its explicit wrapper exactly, neither
    // stopping short of its end nor running past it.
    if (!ok || b->getPosition() != inner) return false;
    next = static_cast<uint8_t>(t + 1);
  }
  return b->getPosition() == end;
}
