/*
 * Reads, writes, copies and frees the records of time-stamped data. TimeStampedData passes one
 * Buffer down to MetaData and Evidence, and its position is the state they share: each decoder
 * starts where the one before it stopped. Writing takes two passes, as contentSize adds up the
 * members present and encode then writes that sum in the header and the same members in the same
 * order, so the two must be changed together. A SEQUENCE is read by its header first, then by
 * letting the next tag choose among the optional members, and last by closeElement, which checks
 * the end.
 */
#include "TimeStampedData.h"

#include <memory>

#include "Buffer.h"
#include "CmsInternal.h"
#include "HeapCopy.h"
#include "ObjectIdentifier.h"
#include "PkixInternal.h"
#include "PointerArray.h"

using pkix::atEndOfContents;
using pkix::closeElement;
using pkix::copyOf;
using pkix::peekTagHere;
using pkix::readHeaderHere;
using pkix::replaceWithCopy;

namespace {

constexpr uint8_t kUtf8String = 0x0C;
constexpr uint8_t kIa5String = 0x16;

// A token holding a copy of the given ContentInfo's type and content.
TimeStampToken* tokenCopy(const ContentInfo* token) {
  if (!token) return nullptr;
  auto* copy = new TimeStampToken();
  // The text comes back as a new array that belongs to this function, and the unique_ptr frees it
  // on return.
  const std::unique_ptr<char[]> type(token->getContentTypeText());
  copy->setContentType(type.get());
  copy->setContent(token->getContentRef());
  return copy;
}

void replaceText(char*& member, const char* text) {
  // The copy is made before the old text is deleted, so text may be the member itself, as when a
  // setter is given the pointer from its own Ref getter.
  char* fresh = foundation::copyText(text);
  delete[] member;
  member = fresh;
}

}  // namespace

// ---- TimeStampAndCRL -------------------------------------------------------

TimeStampAndCRL::~TimeStampAndCRL() {
  delete timeStamp_;
  delete crl_;
}

TimeStampAndCRL* TimeStampAndCRL::clone() const {
  auto* c = new TimeStampAndCRL();
  // Goes through tokenCopy, so the clone's token is built from the content type and content alone,
  // just as in setTimeStamp and getTimeStamp.
  c->timeStamp_ = tokenCopy(timeStamp_);
  c->crl_ = copyOf(crl_);
  return c;
}

void TimeStampAndCRL::setTimeStamp(const ContentInfo* token) {
  if (!token) return;
  // Copied before the old token is deleted, because the argument may be the very token this record
  // holds, obtained from getTimeStampRef.
  TimeStampToken* fresh = tokenCopy(token);
  delete timeStamp_;
  timeStamp_ = fresh;
}

TimeStampToken* TimeStampAndCRL::getTimeStamp() const { return tokenCopy(timeStamp_); }

void TimeStampAndCRL::setCrl(const CertificateList* crl) { replaceWithCopy(crl_, crl); }

CertificateList* TimeStampAndCRL::getCrl() const { return copyOf(crl_); }

uint32_t TimeStampAndCRL::contentSize(Buffer* b) const {
  return (timeStamp_ ? timeStamp_->getEncodedSize(b) : 0) + (crl_ ? crl_->getEncodedSize(b) : 0);
}

uint32_t TimeStampAndCRL::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void TimeStampAndCRL::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (timeStamp_) timeStamp_->encode(b);
  if (crl_) crl_->encode(b);
}

uint8_t TimeStampAndCRL::decode(Buffer* b) {
  delete crl_;
  crl_ = nullptr;
  uint8_t tag = 0, definite = 255;
  uint32_t length = 0;
  if (!readHeaderHere(b, &tag, &length, &definite) || tag != 0x30) return 0;
  const uint32_t end = b->getPosition() + length;  // used in the definite form only
  delete timeStamp_;
  timeStamp_ = new TimeStampToken();
  if (timeStamp_->decode(b) != 1) return 0;
  // The CRL is optional, so the element may end here. In the definite form that shows by position:
  // past end means the token overran its SEQUENCE, exactly at end means no CRL. In the indefinite
  // form the end-of-contents octets show it, and they must be consumed here so that the caller
  // continues behind this item.
  if (definite) {
    if (b->getPosition() > end) return 0;
    if (b->getPosition() == end) return 1;  // the token alone
  } else if (atEndOfContents(b)) {
    return b->readEndOfContents() ? 1 : 0;
  }
  if (!peekTagHere(b, &tag)) return 0;
  // The tag just peeked is not compared with anything: whatever follows the token has to decode as
  // a CertificateList, or the item fails.
  crl_ = new CertificateList();
  if (!crl_->decode(b)) return 0;
  return closeElement(b, definite, end) ? 1 : 0;
}

// ---- MetaData --------------------------------------------------------------

MetaData::~MetaData() {
  delete[] fileName_;
  delete[] mediaType_;
  delete otherMetaData_;
}

MetaData* MetaData::clone() const {
  auto* c = new MetaData();
  c->hashProtected_ = hashProtected_;
  c->fileName_ = foundation::copyText(fileName_);
  c->mediaType_ = foundation::copyText(mediaType_);
  c->otherMetaData_ = copyOf(otherMetaData_);
  return c;
}

void MetaData::setFileName(const char* text) { replaceText(fileName_, text); }
char* MetaData::getFileName() const { return foundation::copyText(fileName_); }
void MetaData::setMediaType(const char* text) { replaceText(mediaType_, text); }
char* MetaData::getMediaType() const { return foundation::copyText(mediaType_); }
void MetaData::setOtherMetaData(const AttributeSet* attributes) {
  replaceWithCopy(otherMetaData_, attributes);
}
AttributeSet* MetaData::getOtherMetaData() const { return copyOf(otherMetaData_); }

uint32_t MetaData::contentSize(Buffer* b) const {
  uint32_t n = b->sizeOfBoolean();
  if (fileName_) n += b->sizeOfTaggedText(fileName_, kUtf8String);
  if (mediaType_) n += b->sizeOfTaggedText(mediaType_, kIa5String);
  if (otherMetaData_) n += otherMetaData_->getEncodedSize(b);
  return n;
}

uint32_t MetaData::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void MetaData::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  b->writeBoolean(hashProtected_);
  if (fileName_) b->writeTaggedText(fileName_, kUtf8String);
  if (mediaType_) b->writeTaggedText(mediaType_, kIa5String);
  if (otherMetaData_) otherMetaData_->encode(b);
}

uint8_t MetaData::decode(Buffer* b) {
  delete[] fileName_;
  delete[] mediaType_;
  delete otherMetaData_;
  fileName_ = mediaType_ = nullptr;
  otherMetaData_ = nullptr;
  uint8_t tag = 0, definite = 255;
  uint32_t length = 0;
  if (!readHeaderHere(b, &tag, &length, &definite) || tag != 0x30) return 0;
  const uint32_t end = b->getPosition() + length;  // used in the definite form only
  // Tells whether this SEQUENCE has no more members. The test is >= and not ==, so after a member
  // that ran past end no further one is tried, and closeElement is left to judge the position.
  const auto closing = [&] { return definite ? b->getPosition() >= end : atEndOfContents(b); };
  // hashProtected is required, so an indefinite SEQUENCE that closes at once fails. The byte is
  // stored as read, which lets encode write the same value back.
  if (atEndOfContents(b) || !b->readBoolean(&hashProtected_)) return 0;
  // The optional members in their order; anything else is left for the
  // close, which then fails.
  if (!closing()) {
    if (!peekTagHere(b, &tag)) return 0;
    // A tag that does not match consumes nothing, so the same element is offered to the next
    // member. With only a mediaType present, tag 16 hex is passed over here and read by the next
    // block.
    if (tag == kUtf8String && !b->readTaggedText(&fileName_, kUtf8String)) return 0;
  }
  if (!closing()) {
    if (!peekTagHere(b, &tag)) return 0;
    if (tag == kIa5String && !b->readTaggedText(&mediaType_, kIa5String)) return 0;
  }
  if (!closing()) {
    if (!peekTagHere(b, &tag)) return 0;
    // 31 hex is the tag of a SET. With any other tag the element stays unread and closeElement
    // finds the position short of the end.
    if (tag == 0x31) {
      otherMetaData_ = new AttributeSet();
      if (!otherMetaData_->decode(b)) return 0;
    }
  }
  return closeElement(b, definite, end) ? 1 : 0;
}

// ---- EvidenceRecord --------------------------------------------------------

EvidenceRecord::~EvidenceRecord() { delete digestAlgorithms_; }

EvidenceRecord* EvidenceRecord::clone() const {
  auto* c = new EvidenceRecord();
  c->version_ = version_;
  c->digestAlgorithms_ = copyOf(digestAlgorithms_);
  return c;
}

void EvidenceRecord::setDigestAlgorithms(const AlgorithmIdentifierList* algorithms) {
  replaceWithCopy(digestAlgorithms_, algorithms);
}

AlgorithmIdentifierList* EvidenceRecord::getDigestAlgorithms() const {
  return copyOf(digestAlgorithms_);
}

// ---- OtherEvidence ---------------------------------------------------------

bool OtherEvidence::isOeType(const char* dotted) const {
  // Without a stored type, or with a null argument, the answer is false, so two missing types do
  // not count as equal.
  return getFormatRef() && dotted && getFormatRef()->equalsText(dotted);
}

bool OtherEvidence::equals(const ObjectIdentifier* oid) const {
  return getFormatRef() && oid && getFormatRef()->equals(oid);
}

uint8_t* OtherEvidence::getOeValue() const {
  return foundation::copyBytes(getValueRef(), getValueLength());
}

// ---- Evidence --------------------------------------------------------------

Evidence::~Evidence() { clear(); }

// Used by decode as well as by the destructor. The pointers must be set to null because the object
// lives on after a decode, which fills at most one of them.
void Evidence::clear() {
  delete tst_;
  delete ers_;
  delete other_;
  tst_ = nullptr;
  ers_ = nullptr;
  other_ = nullptr;
}

// Copies all three alternatives, including any that encode would pass over, so the clone behaves
// the same if one is cleared later.
Evidence* Evidence::clone() const {
  auto* c = new Evidence();
  c->tst_ = copyOf(tst_);
  c->ers_ = copyOf(ers_);
  c->other_ = copyOf(other_);
  return c;
}

void Evidence::setTstEvidence(const TimeStampTokenEvidence* tst) { replaceWithCopy(tst_, tst); }
TimeStampTokenEvidence* Evidence::getTstEvidence() const { return copyOf(tst_); }
void Evidence::setErsEvidence(const EvidenceRecord* ers) { replaceWithCopy(ers_, ers); }
EvidenceRecord* Evidence::getErsEvidence() const { return copyOf(ers_); }
void Evidence::setOtherEvidence(const OtherEvidence* other) { replaceWithCopy(other_, other); }
OtherEvidence* Evidence::getOtherEvidence() const { return copyOf(other_); }

// Must choose in the same order as encode. The size is that of the untagged form, which also fits
// the tagged one: an implicit tag replaces the SEQUENCE tag byte for byte. An evidence record has
// size 0 and writes nothing, so while ers_ is held without tst_, a held other_ is neither counted
// nor written.
uint32_t Evidence::getEncodedSize(Buffer* b) const {
  if (tst_) return tst_->getEncodedSize(b);
  if (ers_) return ers_->getEncodedSize(b);
  if (other_) return other_->getEncodedSize(b);
  return 0;
}

void Evidence::encode(Buffer* b) const {
  // A0, A1 and A2 hex are the constructed context tags [0], [1] and [2], the same values decode
  // tells the alternatives apart by.
  if (tst_)
    tst_->encodeTagged(0xA0, b);
  else if (ers_)
    ers_->encodeTagged(0xA1, b);
  else if (other_)
    other_->encodeTagged(0xA2, b);
}

uint8_t Evidence::decode(Buffer* b) {
  clear();
  uint8_t tag = 0;
  if (!peekTagHere(b, &tag)) return 0;
  if (tag == 0xA0) {  // at least one token (RFC 5544: SIZE (1..MAX))
    tst_ = new TimeStampTokenEvidence();
    return tst_->decodeTagged(0xA0, b) && tst_->getCount() > 0 ? 1 : 0;
  }
  if (tag == 0xA1) {  // an evidence record is never read
    ers_ = new EvidenceRecord();
    return ers_->decodeTagged(0xA1, b);
  }
  if (tag == 0xA2) {
    other_ = new OtherEvidence();
    return other_->decodeTagged(0xA2, b) ? 1 : 0;
  }
  return 0;
}

// ---- TimeStampedData -------------------------------------------------------

TimeStampedData::~TimeStampedData() {
  delete[] dataUri_;
  delete metaData_;
  delete temporalEvidence_;
}

TimeStampedData* TimeStampedData::clone() const {
  auto* c = new TimeStampedData();
  c->version_ = version_;
  c->dataUri_ = foundation::copyText(dataUri_);
  c->metaData_ = copyOf(metaData_);
  c->content_.set(content_.bytes(), content_.length);
  c->temporalEvidence_ = copyOf(temporalEvidence_);
  return c;
}

void TimeStampedData::setDataUri(const char* text) { replaceText(dataUri_, text); }
char* TimeStampedData::getDataUri() const { return foundation::copyText(dataUri_); }
void TimeStampedData::setMetaData(const MetaData* metaData) {
  replaceWithCopy(metaData_, metaData);
}
MetaData* TimeStampedData::getMetaData() const { return copyOf(metaData_); }
void TimeStampedData::setContent(const uint8_t* bytes, uint32_t n) { content_.set(bytes, n); }
uint8_t* TimeStampedData::getContent() const { return content_.copy(); }
void TimeStampedData::setTemporalEvidence(const Evidence* evidence) {
  replaceWithCopy(temporalEvidence_, evidence);
}
Evidence* TimeStampedData::getTemporalEvidence() const { return copyOf(temporalEvidence_); }

uint32_t TimeStampedData::contentSize(Buffer* b) const {
  uint32_t n = pkix::sizeOfUnsigned32(b, 0x02, version_);
  if (dataUri_) n += b->sizeOfTaggedText(dataUri_, kIa5String);
  if (metaData_) n += metaData_->getEncodedSize(b);
  if (content_.present()) n += b->sizeOfOctetString(content_.bytes(), content_.length);
  if (temporalEvidence_) n += temporalEvidence_->getEncodedSize(b);
  return n;
}

uint32_t TimeStampedData::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void TimeStampedData::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  pkix::writeUnsigned32(b, 0x02, version_);
  if (dataUri_) b->writeTaggedText(dataUri_, kIa5String);
  if (metaData_) metaData_->encode(b);
  if (content_.present()) b->writeOctetString(content_.bytes(), content_.length);
  if (temporalEvidence_) temporalEvidence_->encode(b);
}

// Common body of decode and decodeBorrowing. The borrow flag matters for the content only; the
// other members are read the same way in both.
uint8_t TimeStampedData::decodeImpl(Buffer* b, bool borrow) {
  delete[] dataUri_;
  delete metaData_;
  delete temporalEvidence_;
  dataUri_ = nullptr;
  metaData_ = nullptr;
  temporalEvidence_ = nullptr;
  // Dropped along with the other members before the header is read, so after a failed decode no
  // content of an earlier one is left.
  content_.drop();
  uint8_t tag = 0, definite = 255;
  uint32_t length = 0;
  if (!readHeaderHere(b, &tag, &length, &definite) || tag != 0x30) return 0;
  const uint32_t end = b->getPosition() + length;  // used in the definite form only
  if (atEndOfContents(b) || !pkix::readUnsigned32(b, 0x02, &version_)) return 0;
  // The optional members in their order, then the evidence, which is
  // required: an element out of place fails as evidence.
  if (!peekTagHere(b, &tag)) return 0;
  // From here on, tag names the next unread element. Each block that consumes its member peeks
  // again, and one that does not match leaves tag and position for the next. In a file with no
  // dataUri and no metaData, a first tag of 04 falls through to the content block. Since the
  // evidence must still follow, a peek that fails after a member fails the decode.
  if (tag == kIa5String) {
    if (!b->readTaggedText(&dataUri_, kIa5String) || !peekTagHere(b, &tag)) return 0;
  }
  if (tag == 0x30) {
    metaData_ = new MetaData();
    if (!metaData_->decode(b) || !peekTagHere(b, &tag)) return 0;
  }
  // 04 hex is a primitive OCTET STRING and 24 hex the constructed one made of segments (04 with
  // the constructed bit 20 set).
  if (tag == 0x04 || tag == 0x24) {
    if (!content_.read(b, borrow) || !peekTagHere(b, &tag)) return 0;
  }
  temporalEvidence_ = new Evidence();
  if (!temporalEvidence_->decode(b)) return 0;
  // The peeks above are not compared with end, so this is the check that the members filled the
  // SEQUENCE exactly.
  return closeElement(b, definite, end) ? 1 : 0;
}
