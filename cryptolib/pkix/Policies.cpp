/*
 * Turns certificate policy records into bytes and back, one nested class per level, with a Buffer
 * whose position is the state that the levels share. Encoding needs each length before its
 * content, so an encode first sums the sizes of its parts through contentSize, writes the header
 * and then lets the parts write themselves in the same order. Decoding goes the same way down: a
 * level reads its header, works out the end position, clears its old members, hands the Buffer to
 * the next level and then compares the position with that end. Members are owned raw pointers and
 * null means absent, so copies are deep and an absent part is left null.
 */
#include "Policies.h"

#include <cstring>

#include "Buffer.h"
#include "HeapCopy.h"
#include "ObjectIdentifier.h"
#include "PkixInternal.h"

using foundation::copyBytes;
using foundation::copyText;
using pkix::peekTag;
using pkix::readHeaderOf;
using pkix::readOid;
using pkix::replaceBytes;
using pkix::replaceWithCopy;

namespace {

// Reads the next element, whatever its tag, as its tag and content bytes.
bool readAnyString(Buffer* b, uint8_t** bytes, uint32_t* n, uint8_t* tag) {
  // Overwrites *bytes without freeing it, so the decoders here clear the member before they call
  // this.
  uint32_t length = 0;
  if (!b->readHeader(tag, &length)) return false;
  *bytes = new uint8_t[length ? length : 1];
  *n = length;
  // On a short read the array already belongs to the caller's member, whose destructor frees it.
  return b->getBytes(*bytes, length) == length;
}

// Null text gives null bytes and textLength 0, which the setters below take as a request to clear.
const uint8_t* textBytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }
uint32_t textLength(const char* text) {
  return text ? static_cast<uint32_t>(std::strlen(text)) : 0;
}

ObjectIdentifier* oidFrom(const char* dotted) {
  return dotted ? new ObjectIdentifier(dotted) : nullptr;
}

}  // namespace

// ------------------------------------------------------------ NoticeNumbers

NoticeNumbers::~NoticeNumbers() {
  // The base array holds untyped pointers, so each number is cast back to the type it was
  // allocated as before it is deleted.
  for (int32_t i = 0; i < count_; ++i) delete static_cast<int64_t*>(items_[i]);
}

NoticeNumbers* NoticeNumbers::clone() const {
  auto* c = new NoticeNumbers();
  for (int32_t i = 0; i < count_; ++i) c->add(*getRef(i));
  return c;
}

// ---------------------------------------------------------- NoticeReference

NoticeReference::~NoticeReference() {
  delete[] organization_;
  delete numbers_;
}

// The numbers pointer is assigned directly because the new object holds none yet; a reference
// without a list gives a copy without one.
NoticeReference* NoticeReference::clone() const {
  auto* c = new NoticeReference();
  c->setOrganization(organization_, organizationLength_, organizationTag_);
  if (numbers_) c->numbers_ = numbers_->clone();
  return c;
}

// The tag falls back to 0 whenever no bytes are held, so the reported type never outlives the
// organization it described.
void NoticeReference::setOrganization(const uint8_t* bytes, uint32_t n, uint8_t tag) {
  replaceBytes(organization_, organizationLength_, bytes, n);
  organizationTag_ = organization_ ? tag : 0;
}

void NoticeReference::setOrganizationVisible(const char* text) {
  setOrganization(textBytes(text), textLength(text), 26);
}
void NoticeReference::setOrganizationBmp(const uint8_t* bytes, uint32_t n) {
  setOrganization(bytes, n, 30);
}
void NoticeReference::setOrganizationUtf8(const uint8_t* bytes, uint32_t n) {
  setOrganization(bytes, n, 12);
}

uint8_t* NoticeReference::getOrganization() const {
  return copyBytes(organization_, organizationLength_);
}

void NoticeReference::setNoticeNumbers(const NoticeNumbers* numbers) {
  replaceWithCopy(numbers_, numbers);
}

NoticeNumbers* NoticeReference::getNoticeNumbers() const {
  return numbers_ ? numbers_->clone() : nullptr;
}

// A null number returns before the list is created, so it leaves an absent list absent. After the
// call the number belongs to the list and the caller must not delete it.
void NoticeReference::addNoticeNumber(int64_t* number) {
  if (!number) return;
  if (!numbers_) numbers_ = new NoticeNumbers();
  numbers_->adopt(number);
}

const int64_t* NoticeReference::getNoticeNumber(int32_t i) const {
  return numbers_ ? numbers_->getRef(i) : nullptr;
}

uint32_t NoticeReference::numbersSize(Buffer* b) const {
  uint32_t n = 0;
  // The count is 0 when there is no list, which keeps this loop from dereferencing a null
  // numbers_.
  for (int32_t i = 0; i < getNoticeNumberCount(); ++i)
    n += b->sizeOfInteger64(*numbers_->getRef(i));
  return n;
}

// The number sequence is counted even when it is empty, since encode writes its header regardless
// and decode insists on finding it. With the organization "abc" and the numbers 1 and 2: 2 + 3
// bytes for the text, 2 + 6 for the numbers, so 13 of content and 15 with the outer header.
uint32_t NoticeReference::contentSize(Buffer* b) const {
  return b->sizeOfHeader(organizationTag_, organizationLength_) + organizationLength_ +
         b->sizeOfSequence(numbersSize(b));
}

uint32_t NoticeReference::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

// Must write exactly the parts that contentSize counts; a part changed in one place only would
// make the outer length wrong.
void NoticeReference::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  b->writeHeader(organizationTag_, organizationLength_);
  if (organizationLength_) b->putBytes(organization_, organizationLength_);
  b->writeSequenceHeader(numbersSize(b));
  for (int32_t i = 0; i < getNoticeNumberCount(); ++i) b->writeInteger64(*numbers_->getRef(i));
}

bool NoticeReference::decode(Buffer* b) {
  uint32_t end = 0, numbersEnd = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  // Both members are emptied first because the reads below assign to them without freeing what
  // they held.
  setOrganization(nullptr, 0, 0);
  setNoticeNumbers(nullptr);
  if (!readAnyString(b, &organization_, &organizationLength_, &organizationTag_)) return false;
  // The numbers are the last member, so their sequence has to end where the outer one ends; a
  // later or earlier end is refused before any number is read.
  if (!readHeaderOf(b, 0x30, &numbersEnd) || numbersEnd != end) return false;
  numbers_ = new NoticeNumbers();
  while (b->getPosition() < end) {
    int64_t n = 0;
    // A number whose content runs past the end fails here, even though the Buffer could supply its
    // bytes.
    if (!b->readInteger64(&n) || b->getPosition() > end) return false;
    numbers_->add(n);
  }
  return b->getPosition() == end;
}

// --------------------------------------------------------------- UserNotice

UserNotice::~UserNotice() {
  delete noticeRef_;
  delete[] text_;
}

UserNotice* UserNotice::clone() const {
  auto* c = new UserNotice();
  if (noticeRef_) c->noticeRef_ = noticeRef_->clone();
  c->setText(text_, textLength_, textTag_);
  return c;
}

void UserNotice::setNoticeRef(const NoticeReference* ref) { replaceWithCopy(noticeRef_, ref); }

NoticeReference* UserNotice::getNoticeRef() const {
  return noticeRef_ ? noticeRef_->clone() : nullptr;
}

// replaceBytes copies before it frees the old array, so bytes may point into the text already
// held.
void UserNotice::setText(const uint8_t* bytes, uint32_t n, uint8_t tag) {
  replaceBytes(text_, textLength_, bytes, n);
  textTag_ = text_ ? tag : 0;
}

void UserNotice::setExplicitTextVisible(const char* text) {
  setText(textBytes(text), textLength(text), 26);
}
void UserNotice::setExplicitTextUtf8(const char* text) {
  setText(textBytes(text), textLength(text), 12);
}
void UserNotice::setExplicitTextBmp(const uint8_t* bytes, uint32_t n) { setText(bytes, n, 30); }

uint8_t* UserNotice::getExplicitText() const { return copyBytes(text_, textLength_); }

uint8_t UserNotice::equals(const UserNotice* other) const {
  // A notice that has a reference is unequal to every notice, itself included; references are not
  // compared.
  if (!other || noticeRef_ || other->noticeRef_) return 0;
  if (textTag_ != other->textTag_ || textLength_ != other->textLength_) return 0;
  // Tells an absent text from a present one of length 0, which the length comparison alone would
  // treat as the same.
  if ((text_ == nullptr) != (other->text_ == nullptr)) return 0;
  if (textLength_ && std::memcmp(text_, other->text_, textLength_) != 0) return 0;
  return 255;
}

uint32_t UserNotice::contentSize(Buffer* b) const {
  uint32_t n = noticeRef_ ? noticeRef_->getEncodedSize(b) : 0;
  // Tests the pointer and not the length, so a present but empty text still takes its 2 header
  // bytes. The text "abc" takes 5, giving a notice of 7 bytes when there is no reference.
  if (text_) n += b->sizeOfHeader(textTag_, textLength_) + textLength_;
  return n;
}

uint32_t UserNotice::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void UserNotice::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (noticeRef_) noticeRef_->encode(b);
  if (text_) {
    b->writeHeader(textTag_, textLength_);
    if (textLength_) b->putBytes(text_, textLength_);
  }
}

bool UserNotice::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  setNoticeRef(nullptr);
  setText(nullptr, 0, 0);
  // Both members are optional, so an empty sequence is a valid notice with neither.
  if (b->getPosition() == end) return true;
  uint8_t t = 0;
  if (!peekTag(b, &t)) return false;
  // A SEQUENCE tag can only start the reference here; with another tag the element is taken as the
  // text and noticeRef_ stays null.
  if (t == 0x30) {
    noticeRef_ = new NoticeReference();
    if (!noticeRef_->decode(b) || b->getPosition() > end) return false;
    if (b->getPosition() == end) return true;
  }
  if (!readAnyString(b, &text_, &textLength_, &textTag_)) return false;
  return b->getPosition() == end;
}

// ---------------------------------------------------------------- Qualifier

Qualifier::~Qualifier() { clear(); }

// Resets the pointers after deleting, so that setters and decode can go on using the object and
// the destructor does not free them twice. Running it before each assignment keeps at most one
// alternative set.
void Qualifier::clear() {
  delete[] cpsUri_;
  delete userNotice_;
  cpsUri_ = nullptr;
  userNotice_ = nullptr;
}

Qualifier* Qualifier::clone() const {
  auto* c = new Qualifier();
  c->cpsUri_ = copyText(cpsUri_);
  if (userNotice_) c->userNotice_ = userNotice_->clone();
  return c;
}

void Qualifier::setCpsUri(const char* uri) {
  // Copied before clear, because uri may be the pointer that getCpsUriRef returned and clear would
  // free it.
  char* fresh = copyText(uri);
  clear();
  cpsUri_ = fresh;
}

char* Qualifier::getCpsUri() const { return copyText(cpsUri_); }

void Qualifier::setUserNotice(const UserNotice* notice) {
  // The copy comes first for the same reason: notice may be the one this object holds.
  UserNotice* fresh = notice ? notice->clone() : nullptr;
  clear();
  userNotice_ = fresh;
}

UserNotice* Qualifier::getUserNotice() const {
  return userNotice_ ? userNotice_->clone() : nullptr;
}

// The URI and the notice are tested in the same order as in encode. With neither set the size is 0
// and encode writes nothing.
uint32_t Qualifier::getEncodedSize(Buffer* b) const {
  if (cpsUri_) return b->sizeOfTaggedText(cpsUri_, 22);
  if (userNotice_) return userNotice_->getEncodedSize(b);
  return 0;
}

void Qualifier::encode(Buffer* b) const {
  if (cpsUri_)
    b->writeTaggedText(cpsUri_, 22);
  else if (userNotice_)
    userNotice_->encode(b);
}

bool Qualifier::decode(Buffer* b) {
  clear();
  uint8_t t = 0;
  if (!peekTag(b, &t)) return false;
  // Tag 22 selects the URI; anything else goes to UserNotice, whose decode refuses a tag other
  // than 0x30. No end is checked here, as PolicyQualifierInfo::decode compares the position
  // afterwards.
  if (t == 22) return b->readTaggedText(&cpsUri_, 22) && cpsUri_;
  userNotice_ = new UserNotice();
  return userNotice_->decode(b);
}

// ------------------------------------------------------ PolicyQualifierInfo

PolicyQualifierInfo::~PolicyQualifierInfo() {
  delete id_;
  delete qualifier_;
}

PolicyQualifierInfo* PolicyQualifierInfo::clone() const {
  auto* c = new PolicyQualifierInfo();
  if (id_) c->id_ = id_->clone();
  if (qualifier_) c->qualifier_ = qualifier_->clone();
  return c;
}

// Changes only the id. Nothing ties it to the kind of qualifier held, so a caller that switches
// from kCps to kUserNotice has to replace the qualifier as well.
void PolicyQualifierInfo::setPolicyQualifierId(const char* dotted) {
  delete id_;
  id_ = oidFrom(dotted);
}

char* PolicyQualifierInfo::getPolicyQualifierId() const { return id_ ? id_->toString() : nullptr; }

uint8_t PolicyQualifierInfo::isPolicyQualifierId(const char* dotted) const {
  return id_ && dotted ? id_->equalsText(dotted) : 0;
}

uint8_t PolicyQualifierInfo::equals(const ObjectIdentifier* oid) const {
  return id_ && oid ? id_->equals(oid) : 0;
}

void PolicyQualifierInfo::setQualifier(const Qualifier* q) { replaceWithCopy(qualifier_, q); }

Qualifier* PolicyQualifierInfo::getQualifier() const {
  return qualifier_ ? qualifier_->clone() : nullptr;
}

// Absent parts count 0 and encode skips them under the same tests. The kCps id takes 10 bytes (2
// of header, 8 of content) and a 3-character URI takes 5, so the content is 15 and the whole
// record 17.
uint32_t PolicyQualifierInfo::contentSize(Buffer* b) const {
  return (id_ ? b->sizeOfObjectIdentifier(id_) : 0) +
         (qualifier_ ? qualifier_->getEncodedSize(b) : 0);
}

uint32_t PolicyQualifierInfo::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void PolicyQualifierInfo::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (id_) b->writeObjectIdentifier(id_);
  if (qualifier_) qualifier_->encode(b);
}

bool PolicyQualifierInfo::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete qualifier_;
  qualifier_ = nullptr;
  // Uses >= because the qualifier is required when reading: an id that fills the sequence
  // completely fails. readOid frees the old id itself, so only the qualifier is reset above.
  if (!readOid(b, id_) || b->getPosition() >= end) return false;
  qualifier_ = new Qualifier();
  return qualifier_->decode(b) && b->getPosition() == end;
}

uint8_t PolicyQualifiers::isPolicyQualifierId(int32_t i, const char* dotted) const {
  const PolicyQualifierInfo* q = getRef(i);
  return q ? q->isPolicyQualifierId(dotted) : 0;
}

uint8_t PolicyQualifiers::equals(int32_t i, const ObjectIdentifier* oid) const {
  const PolicyQualifierInfo* q = getRef(i);
  return q ? q->equals(oid) : 0;
}

uint8_t PolicyQualifiers::setPolicyQualifierId(int32_t i, const char* dotted) {
  // Fetched through the base class because getRef gives a const item and this one is changed in
  // place. A null dotted clears the item's id and still returns 1.
  auto* q = static_cast<PolicyQualifierInfo*>(PointerArray::get(i));
  if (!q) return 0;
  q->setPolicyQualifierId(dotted);
  return 1;
}

// -------------------------------------------------------- PolicyInformation

PolicyInformation::PolicyInformation(const char* dotted) : id_(oidFrom(dotted)) {}

PolicyInformation::~PolicyInformation() {
  delete id_;
  delete qualifiers_;
}

PolicyInformation* PolicyInformation::clone() const {
  auto* c = new PolicyInformation();
  if (id_) c->id_ = id_->clone();
  if (qualifiers_) c->qualifiers_ = qualifiers_->clone();
  return c;
}

void PolicyInformation::setPolicyIdentifier(const char* dotted) {
  delete id_;
  id_ = oidFrom(dotted);
}

char* PolicyInformation::getPolicyIdentifier() const { return id_ ? id_->toString() : nullptr; }

uint8_t PolicyInformation::isPolicyIdentifier(const char* dotted) const {
  return id_ && dotted ? id_->equalsText(dotted) : 0;
}

uint8_t PolicyInformation::equals(const ObjectIdentifier* oid) const {
  return id_ && oid ? id_->equals(oid) : 0;
}

void PolicyInformation::setPolicyQualifiers(const PolicyQualifiers* q) {
  replaceWithCopy(qualifiers_, q);
}

PolicyQualifiers* PolicyInformation::getPolicyQualifiers() const {
  return qualifiers_ ? qualifiers_->clone() : nullptr;
}

// Reaches the stored qualifiers directly; a change made to the result of getPolicyQualifiers would
// affect only a copy.
uint8_t PolicyInformation::setQualifierId(int32_t i, const char* dotted) {
  return qualifiers_ ? qualifiers_->setPolicyQualifierId(i, dotted) : 0;
}

uint32_t PolicyInformation::contentSize(Buffer* b) const {
  return (id_ ? b->sizeOfObjectIdentifier(id_) : 0) +
         (qualifiers_ ? qualifiers_->getEncodedSize(b) : 0);
}

uint32_t PolicyInformation::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void PolicyInformation::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (id_) b->writeObjectIdentifier(id_);
  if (qualifiers_) qualifiers_->encode(b);
}

bool PolicyInformation::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete qualifiers_;
  qualifiers_ = nullptr;
  // Only a position past the end fails here, unlike in PolicyQualifierInfo::decode, because the
  // qualifiers are optional. An id that ends exactly at the end leaves qualifiers_ null and
  // succeeds.
  if (!readOid(b, id_) || b->getPosition() > end) return false;
  if (b->getPosition() == end) return true;
  qualifiers_ = new PolicyQualifiers();
  return qualifiers_->decode(b) && b->getPosition() == end;
}

// ------------------------------------------------------ CertificatePolicies

uint8_t CertificatePolicies::isPolicyIdentifier(int32_t i, const char* dotted) const {
  const PolicyInformation* p = getRef(i);
  return p ? p->isPolicyIdentifier(dotted) : 0;
}

uint8_t CertificatePolicies::isPolicyIdentifier(int32_t i, const ObjectIdentifier* oid) const {
  const PolicyInformation* p = getRef(i);
  return p ? p->equals(oid) : 0;
}

// Two policies that both lack an OID do not match, since equals gives 0 when either side is null.
uint8_t CertificatePolicies::isPolicyIdentifier(int32_t i, const PolicyInformation* other) const {
  const PolicyInformation* p = getRef(i);
  return p && other ? p->equals(other->getPolicyIdentifierRef()) : 0;
}

// Edits the stored policy in place: i picks the policy and j the qualifier inside it. A policy
// without qualifiers gives 0 for every j.
uint8_t CertificatePolicies::setQualifierText(int32_t i, int32_t j, const char* dotted) {
  auto* p = static_cast<PolicyInformation*>(PointerArray::get(i));
  return p ? p->setQualifierId(j, dotted) : 0;
}
