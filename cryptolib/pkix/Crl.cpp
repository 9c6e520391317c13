/*
 * Reads, holds, writes, signs and verifies X.509 certificate revocation lists, together with the
 * distribution point structures that name where such lists are found. A CertificateList owns a
 * TBSCertList body, which owns its RevokedCertificates; each level decodes its children in order
 * and checks that they end within the parent's length. A decoded body keeps the exact bytes it was
 * read from and writes those back until a setter drops them. The list likewise keeps a digest of
 * the body, made while decoding or at the first verification and dropped when the body or
 * algorithm is replaced. In each encoder the size methods must count just what encode writes,
 * because headers are written first.
 */
#include "Crl.h"

#include <memory>

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "Extension.h"
#include "GeneralName.h"
#include "HeapCopy.h"
#include "Name.h"
#include "PkixInternal.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"
#include "TimeValue.h"

using foundation::copyBytes;
using pkix::copyOf;
using pkix::peekTag;
using pkix::readHeaderOf;
using pkix::replaceWithCopy;

namespace {
// Whether the next byte may start an element. No DER element starts with 00,
// but the header reader skips such bytes: a CRL, its body or an entry
// carrying one is refused, because its signature would then cover bytes that
// the decoded members do not describe.
bool atElement(const Buffer* b) { return b->peekByte() != 0; }
}  // namespace

// ---------------------------------------------------- DistributionPointName

DistributionPointName::~DistributionPointName() { clear(); }

// The two names are alternatives of one CHOICE. The setters and decode come through here first, so
// at most one of the pointers is set, apart from what an encoder would prefer.
void DistributionPointName::clear() {
  delete fullName_;
  delete rdn_;
  fullName_ = nullptr;
  rdn_ = nullptr;
}

DistributionPointName* DistributionPointName::clone() const {
  auto* c = new DistributionPointName();
  c->fullName_ = copyOf(fullName_);
  c->rdn_ = copyOf(rdn_);
  return c;
}

// The copy is taken before clear() frees the members, so the argument may be the very object held
// here.
void DistributionPointName::setFullName(const GeneralNames* names) {
  GeneralNames* fresh = copyOf(names);
  clear();
  fullName_ = fresh;
}

void DistributionPointName::setNameRelativeToCRLIssuer(const RelativeDistinguishedName* rdn) {
  RelativeDistinguishedName* fresh = copyOf(rdn);
  clear();
  rdn_ = fresh;
}

GeneralNames* DistributionPointName::getFullName() const { return copyOf(fullName_); }

RelativeDistinguishedName* DistributionPointName::getNameRelativeToCRLIssuer() const {
  return copyOf(rdn_);
}

// The [0] or [1] tag replaces the name's own tag, and both are one byte long, so the size of the
// untagged form is also the size of what encode writes.
uint32_t DistributionPointName::getEncodedSize(Buffer* b) const {
  if (fullName_) return fullName_->getEncodedSize(b);
  return rdn_ ? rdn_->getEncodedSize(b) : 0;
}

void DistributionPointName::encode(Buffer* b) const {
  if (fullName_)
    fullName_->encodeTagged(0xA0, b);
  else if (rdn_)
    rdn_->encode(b, 0xA1);
}

// The tag alone picks the alternative. A member that fails halfway stays attached and is freed by
// the next clear() or the destructor.
bool DistributionPointName::decode(Buffer* b) {
  clear();
  uint8_t t = 0;
  if (!peekTag(b, &t)) return false;
  if (t == 0xA0) {
    fullName_ = new GeneralNames();
    return fullName_->decodeTagged(0xA0, b);
  }
  if (t == 0xA1) {
    rdn_ = new RelativeDistinguishedName();
    return rdn_->decode(b, 0xA1);
  }
  return false;
}

namespace {

// [0] { DistributionPointName } ending exactly at the [0]'s end.
bool decodeWrappedName(Buffer* b, DistributionPointName*& name) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0xA0, &end)) return false;
  // The old name is freed only once the [0] header has matched. The new one is stored before it is
  // decoded, so on failure the caller's member still owns it.
  delete name;
  name = new DistributionPointName();
  return name->decode(b) && b->getPosition() == end;
}

// A CHOICE cannot take an implicit tag, so the name keeps its own header inside the [0]. A name of
// 20 bytes gives 2 + 20 = 22; an absent one gives 0, and encodeWrappedName then writes nothing.
uint32_t wrappedNameSize(const DistributionPointName* name, Buffer* b) {
  if (!name) return 0;
  const uint32_t n = name->getEncodedSize(b);
  return b->sizeOfHeader(0xA0, n) + n;
}

void encodeWrappedName(const DistributionPointName* name, Buffer* b) {
  if (!name) return;
  b->writeHeader(0xA0, name->getEncodedSize(b));
  name->encode(b);
}

// Gives the unused-bits count of a BIT STRING whose last byte is this one: 0x60 gives 5, 0x01
// gives 0. The loop stops at 7, the largest count the encoding allows, so a zero byte gives 7;
// callers pass the last nonzero byte.
uint8_t trailingZeroBits(uint8_t byte) {
  uint8_t n = 0;
  while (n < 7 && !(byte & (1u << n))) ++n;
  return n;
}

}  // namespace

// -------------------------------------------------------- DistributionPoint

DistributionPoint::~DistributionPoint() { clear(); }

void DistributionPoint::clear() {
  delete name_;
  delete issuer_;
  name_ = nullptr;
  issuer_ = nullptr;
  // kNoReasons means the element is absent. Zero is different: it is a present but empty set of
  // reasons, and it is written.
  reasons_ = kNoReasons;
  reasonsLength_ = 0;
  reasonsUnusedBits_ = 0;
}

DistributionPoint* DistributionPoint::clone() const {
  auto* c = new DistributionPoint();
  c->name_ = copyOf(name_);
  c->issuer_ = copyOf(issuer_);
  // The length and unused bits are copied rather than worked out again through setReasons, so a
  // decoded value with trailing zero bytes keeps its length in the clone.
  c->reasons_ = reasons_;
  c->reasonsLength_ = reasonsLength_;
  c->reasonsUnusedBits_ = reasonsUnusedBits_;
  return c;
}

void DistributionPoint::setDistributionPoint(const DistributionPointName* name) {
  replaceWithCopy(name_, name);
}
DistributionPointName* DistributionPoint::getDistributionPoint() const { return copyOf(name_); }
void DistributionPoint::setCRLIssuer(const GeneralNames* issuer) {
  replaceWithCopy(issuer_, issuer);
}
GeneralNames* DistributionPoint::getCRLIssuer() const { return copyOf(issuer_); }

// The first byte of the BIT STRING is the top byte of the word. 0x60000000 gives length 1 and 5
// unused bits, written 81 02 05 60; 0x00800000 gives length 2 and 7 unused bits, written 81 03 07
// 00 80. Zero gives length 0, written 81 01 00.
void DistributionPoint::setReasons(uint32_t reasons) {
  reasons_ = reasons;
  reasonsLength_ = 0;
  reasonsUnusedBits_ = 0;
  if (reasons == kNoReasons) return;
  // The last nonzero byte wins, so zero bytes before it are counted and those after it are
  // dropped.
  for (uint32_t i = 0; i < 4; ++i)
    if ((reasons >> (24 - 8 * i)) & 0xFF) reasonsLength_ = i + 1;
  if (reasonsLength_)
    reasonsUnusedBits_ =
        trailingZeroBits(static_cast<uint8_t>(reasons >> (24 - 8 * (reasonsLength_ - 1))));
}

uint32_t DistributionPoint::reasonsSize(Buffer* b) const {
  if (reasons_ == kNoReasons) return 0;
  // The extra byte is the unused-bits count that leads the content of every BIT STRING.
  return b->sizeOfHeader(0x81, reasonsLength_ + 1) + reasonsLength_ + 1;
}

uint32_t DistributionPoint::contentSize(Buffer* b) const {
  return wrappedNameSize(name_, b) + reasonsSize(b) + (issuer_ ? issuer_->getEncodedSize(b) : 0);
}

uint32_t DistributionPoint::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void DistributionPoint::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  encodeWrappedName(name_, b);
  if (reasons_ != kNoReasons) {
    uint8_t bytes[4];
    for (uint32_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(reasons_ >> (24 - 8 * i));
    b->writeHeader(0x81, reasonsLength_ + 1);
    b->putByte(reasonsUnusedBits_);
    if (reasonsLength_) b->putBytes(bytes, reasonsLength_);
  }
  if (issuer_) issuer_->encodeTagged(0xA2, b);
}

// The three members are optional but ordered, so the next tag is peeked after each one and decides
// what may follow. Bytes that do not start with a SEQUENCE header leave the object as it was,
// because clear() comes after that check.
bool DistributionPoint::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  clear();
  uint8_t t = 0;
  // An empty SEQUENCE is accepted, with all members absent. The end is tested before each peek so
  // that a tag belonging to the following element is not taken for a member.
  if (b->getPosition() == end) return true;
  if (!peekTag(b, &t)) return false;
  if (t == 0xA0) {
    if (!decodeWrappedName(b, name_) || b->getPosition() > end) return false;
    if (b->getPosition() == end) return true;
    if (!peekTag(b, &t)) return false;
  }
  if (t == 0x81) {
    uint8_t* bytes = nullptr;
    uint32_t n = 0;
    uint8_t unused = 0;
    if (!b->readTaggedBitString(&bytes, &n, &unused, 0x81)) return false;
    // The reader hands over an allocated array; the owner frees it on the early returns below as
    // well.
    std::unique_ptr<uint8_t[]> owner(bytes);
    // Reason flags beyond 32 bits name no reason and cannot be held.
    if (n > 4 || b->getPosition() > end) return false;
    // The word must start from zero, since clear() left it with all bits set. One byte 0x40
    // becomes 0x40000000, the layout setReasons and encode use.
    reasons_ = 0;
    for (uint32_t i = 0; i < n; ++i) reasons_ |= static_cast<uint32_t>(bytes[i]) << (24 - 8 * i);
    // All 32 bits set is the mark of absent reasons: held, they would read
    // as no reasons element and be left out on writing.
    if (reasons_ == kNoReasons) return false;
    // The received length is kept, not the shortest one, so that writing gives the same number of
    // bytes as was read.
    reasonsLength_ = n;
    reasonsUnusedBits_ = unused;
    if (b->getPosition() == end) return true;
    if (!peekTag(b, &t)) return false;
  }
  // What is left can only be the issuer. An unknown tag, a repeated member or one out of order
  // ends here.
  if (t != 0xA2) return false;
  issuer_ = new GeneralNames();
  return issuer_->decodeTagged(0xA2, b) && b->getPosition() == end;
}

// ------------------------------------------------- IssuingDistributionPoint

namespace {
// Indexes match flags_. The first two tags come before the reasons element 0x83 and the last two
// after it, which is why encode walks the table in two halves.
const uint8_t kFlagTags[4] = {0x81, 0x82, 0x84, 0x85};
}

IssuingDistributionPoint::~IssuingDistributionPoint() { clear(); }

void IssuingDistributionPoint::clear() {
  delete name_;
  name_ = nullptr;
  for (uint8_t& f : flags_) f = 0;
  setOnlySomeReasons(nullptr, 0);
}

IssuingDistributionPoint* IssuingDistributionPoint::clone() const {
  auto* c = new IssuingDistributionPoint();
  c->name_ = copyOf(name_);
  for (int i = 0; i < 4; ++i) c->flags_[i] = flags_[i];
  c->setOnlySomeReasons(reasons_, reasonsLength_);
  return c;
}

void IssuingDistributionPoint::setDistributionPoint(const DistributionPointName* name) {
  replaceWithCopy(name_, name);
}
DistributionPointName* IssuingDistributionPoint::getDistributionPoint() const {
  return copyOf(name_);
}

// The copy is made before the old array is freed, so the bytes may come from reasons_ itself. The
// length is stored as 0 when there is no copy, keeping pointer and length in step.
void IssuingDistributionPoint::setOnlySomeReasons(const uint8_t* bytes, uint32_t n) {
  uint8_t* fresh = copyBytes(bytes, n);
  delete[] reasons_;
  reasons_ = fresh;
  reasonsLength_ = fresh ? n : 0;
}

uint8_t* IssuingDistributionPoint::getOnlySomeReasons() const {
  return copyBytes(reasons_, reasonsLength_);
}

// DER drops trailing zero bits from a list of named bits, so trailing zero bytes are not written.
// Bytes 60 00 give 1 and go out as 83 02 05 60; all zero bytes give 0 and go out as 83 01 00.
uint32_t IssuingDistributionPoint::writtenReasonsLength() const {
  uint32_t n = reasonsLength_;
  while (n > 0 && reasons_[n - 1] == 0) --n;
  return n;
}

uint32_t IssuingDistributionPoint::contentSize(Buffer* b) const {
  uint32_t n = wrappedNameSize(name_, b);
  // A set flag takes three bytes: tag, length and value. A zero flag is the default and is left
  // out.
  for (uint8_t f : flags_)
    if (f) n += 3;
  if (reasons_) n += b->sizeOfHeader(0x83, writtenReasonsLength() + 1) + writtenReasonsLength() + 1;
  return n;
}

uint32_t IssuingDistributionPoint::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void IssuingDistributionPoint::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  encodeWrappedName(name_, b);
  for (int i = 0; i < 2; ++i)
    if (flags_[i]) b->writeTaggedByte(flags_[i], kFlagTags[i]);
  if (reasons_) {
    const uint32_t n = writtenReasonsLength();
    b->writeHeader(0x83, n + 1);
    // The count is worked out from the last byte written, because decode does not keep the one it
    // read.
    b->putByte(n ? trailingZeroBits(reasons_[n - 1]) : 0);
    if (n) b->putBytes(reasons_, n);
  }
  for (int i = 2; i < 4; ++i)
    if (flags_[i]) b->writeTaggedByte(flags_[i], kFlagTags[i]);
}

// The variable next holds the lowest tag number still allowed. After 81 it is 2, so 83 is accepted
// and makes it 4; a later 82 has order 2, below 4, and fails. A second 81 fails in the same way.
bool IssuingDistributionPoint::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  clear();
  // Members in their order: [0], [1], [2], [3], [4], [5]; each at most once.
  int next = 0;
  while (b->getPosition() < end) {
    uint8_t t = 0;
    if (!peekTag(b, &t)) return false;
    if (t == 0xA0 && next == 0) {
      if (!decodeWrappedName(b, name_)) return false;
      next = 1;
    } else if (t == 0x83 && next <= 3) {
      uint8_t unused = 0;
      // The reader stores straight into the members. clear() has emptied them, and next = 4 keeps
      // a second reasons element from overwriting, and so leaking, the first array.
      if (!b->readTaggedBitString(&reasons_, &reasonsLength_, &unused, 0x83)) return false;
      next = 4;
    } else {
      int slot = -1;
      for (int i = 0; i < 4; ++i)
        if (t == kFlagTags[i]) slot = i;
      // The low four bits of the tag are its number: 0x84 gives 4. Tags not in the table,
      // including a late 0xA0 or 0x83, have no slot and are refused.
      const int order = slot < 0 ? -1 : (t & 0x0F);
      if (slot < 0 || order < next) return false;
      if (!b->readTaggedByte(&flags_[slot], t)) return false;
      next = order + 1;
    }
    if (b->getPosition() > end) return false;
  }
  return b->getPosition() == end;
}

// ------------------------------------------------------- RevokedCertificate

RevokedCertificate::~RevokedCertificate() { delete extensions_; }

RevokedCertificate* RevokedCertificate::clone() const {
  auto* c = new RevokedCertificate();
  c->serial_ = serial_;
  c->date_ = date_;
  c->hasDate_ = hasDate_;
  c->extensions_ = copyOf(extensions_);
  return c;
}

void RevokedCertificate::setSerialNumber(const uint8_t* bytes, uint32_t n) {
  serial_.setBytes(bytes, n);
}

// Only decimal and hexadecimal are offered; another radix gives null.
char* RevokedCertificate::getSerialNumberText(int radix) const {
  return radix == 10 || radix == 16 ? serial_.toText(radix) : nullptr;
}

// The date is held by value, so hasDate_ is what tells an absent date from a default one. Null
// resets both, and the entry is then written without a date.
void RevokedCertificate::setRevocationDate(const TimeValue* t) {
  date_ = t ? *t : TimeValue();
  hasDate_ = t != nullptr;
}
TimeValue* RevokedCertificate::getRevocationDate() const { return copyOf(getRevocationDateRef()); }
void RevokedCertificate::setCrlEntryExtensions(const Extensions* e) {
  replaceWithCopy(extensions_, e);
}
Extensions* RevokedCertificate::getCrlEntryExtensions() const { return copyOf(extensions_); }

uint32_t RevokedCertificate::contentSize(Buffer* b) const {
  return serial_.getEncodedSize(b) + (hasDate_ ? date_.getEncodedSize(b) : 0) +
         (extensions_ ? extensions_->getEncodedSize(b) : 0);
}

uint32_t RevokedCertificate::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void RevokedCertificate::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  serial_.encode(b);
  if (hasDate_) date_.encode(b);
  if (extensions_) extensions_->encode(b);
}

bool RevokedCertificate::decode(Buffer* b) {
  uint32_t end = 0;
  if (!atElement(b) || !readHeaderOf(b, 0x30, &end)) return false;
  delete extensions_;
  extensions_ = nullptr;
  // The date is mandatory, so a serial number that already fills the entry is an error; hence >=
  // here and > after the date.
  if (!atElement(b) || !serial_.decode(b) || b->getPosition() >= end) return false;
  date_ = TimeValue();
  hasDate_ = true;
  if (!atElement(b) || !date_.decode(b) || b->getPosition() > end) return false;
  if (b->getPosition() == end) return true;
  if (!atElement(b)) return false;
  extensions_ = new Extensions();
  return extensions_->decode(b) && b->getPosition() == end;
}

bool RevokedCertificates::decode(Buffer* b) {
  uint32_t length = 0;
  uint8_t t = 0;
  const uint32_t start = b->getPosition();
  // A header that does not match puts the position back to the start, so the caller can try
  // something else there.
  if (!atElement(b) || !b->readHeader(&t, &length) || t != 0x30) {
    b->setPosition(start);
    return false;
  }
  return decodeListContent(b, length, 255, [&] {
    // An entry that fails is freed here; one that is appended belongs to the list. A single bad
    // entry makes the callback report failure.
    auto* item = new RevokedCertificate();
    if (!item->decode(b)) {
      delete item;
      return false;
    }
    // Comparing the capacity around the append counts just those appends that made the array grow.
    const int32_t before = capacity_;
    PointerArray::append(item);
    if (capacity_ != before) ++reallocations_;
    return true;
  });
}

// -------------------------------------------------------------- TBSCertList

TBSCertList::~TBSCertList() {
  clear();
  dropReceived();
}

// Leaves the received bytes alone, so the destructor and decode call dropReceived() too. Version
// -1 stands for an absent version, which encode leaves out.
void TBSCertList::clear() {
  delete signature_;
  delete issuer_;
  delete thisUpdate_;
  delete nextUpdate_;
  delete revoked_;
  delete extensions_;
  signature_ = nullptr;
  issuer_ = nullptr;
  thisUpdate_ = nextUpdate_ = nullptr;
  revoked_ = nullptr;
  extensions_ = nullptr;
  version_ = -1;
}

void TBSCertList::dropReceived() {
  delete[] received_;
  received_ = nullptr;
  receivedLength_ = 0;
}

TBSCertList* TBSCertList::clone() const {
  auto* c = new TBSCertList();
  c->version_ = version_;
  c->signature_ = copyOf(signature_);
  c->issuer_ = copyOf(issuer_);
  c->thisUpdate_ = copyOf(thisUpdate_);
  c->nextUpdate_ = copyOf(nextUpdate_);
  c->revoked_ = copyOf(revoked_);
  c->extensions_ = copyOf(extensions_);
  // The received bytes go along, so the clone writes the same encoding and a signature over the
  // original also fits the clone.
  c->received_ = copyBytes(received_, receivedLength_);
  c->receivedLength_ = received_ ? receivedLength_ : 0;
  return c;
}

// encode prefers the received bytes, so without dropping them the new version would be stored but
// never written.
void TBSCertList::setVersion(int32_t v) {
  version_ = v;
  dropReceived();
}

// Each setter stores a copy and drops the received bytes for the same reason as setVersion. Each
// getter returns a copy that the caller owns.
#define TBS_MEMBER(Type, Setter, Getter, member) \
  void TBSCertList::Setter(const Type* v) {      \
    replaceWithCopy(member, v);                  \
    dropReceived();                              \
  }                                              \
  Type* TBSCertList::Getter() const { return copyOf(member); }
TBS_MEMBER(AlgorithmIdentifier, setSignature, getSignature, signature_)
TBS_MEMBER(Name, setIssuer, getIssuer, issuer_)
TBS_MEMBER(TimeValue, setThisUpdate, getThisUpdate, thisUpdate_)
TBS_MEMBER(TimeValue, setNextUpdate, getNextUpdate, nextUpdate_)
TBS_MEMBER(RevokedCertificates, setRevokedCertificates, getRevokedCertificates, revoked_)
TBS_MEMBER(Extensions, setCrlExtensions, getCrlExtensions, extensions_)
#undef TBS_MEMBER

uint32_t TBSCertList::contentSize(Buffer* b) const {
  uint32_t n = version_ != -1 ? b->sizeOfInteger(version_) : 0;
  if (signature_) n += signature_->getEncodedSize(b);
  if (issuer_) n += issuer_->getEncodedSize(b);
  if (thisUpdate_) n += thisUpdate_->getEncodedSize(b);
  if (nextUpdate_) n += nextUpdate_->getEncodedSize(b);
  if (revoked_) n += revoked_->getEncodedSize(b);
  if (extensions_) {
    const uint32_t e = extensions_->getEncodedSize(b);
    // The [0] around the extensions is explicit, so its header is added to theirs: 200 bytes of
    // extensions need the header A0 81 C8 and count as 203.
    n += b->sizeOfHeader(0xA0, e) + e;
  }
  return n;
}

uint32_t TBSCertList::getEncodedSize(Buffer* b) const {
  return received_ ? receivedLength_ : b->sizeOfSequence(contentSize(b));
}

void TBSCertList::encode(Buffer* b) const {
  // The bytes are repeated as received because the signature covers them; encoding the members
  // again could give different bytes for the same values.
  if (received_) {
    b->putBytes(received_, receivedLength_);
    return;
  }
  // Block writes grow the buffer to the exact size they need: one
  // reservation keeps a long list from copying it once per entry.
  const uint32_t n = contentSize(b);
  b->reserve(b->getLength() + b->sizeOfSequence(n));
  b->writeSequenceHeader(n);
  if (version_ != -1) b->writeInteger(version_);
  if (signature_) signature_->encode(b);
  if (issuer_) issuer_->encode(b);
  if (thisUpdate_) thisUpdate_->encode(b);
  if (nextUpdate_) nextUpdate_->encode(b);
  if (revoked_) revoked_->encode(b);
  if (extensions_) {
    b->writeHeader(0xA0, extensions_->getEncodedSize(b));
    extensions_->encode(b);
  }
}

bool TBSCertList::decode(Buffer* b) {
  const uint32_t start = b->getPosition();
  uint32_t end = 0;
  if (!atElement(b) || !readHeaderOf(b, 0x30, &end)) return false;
  // Both the members and the old bytes go before anything is read, so a decode that fails later
  // cannot leave the bytes of an earlier body to be written.
  clear();
  dropReceived();
  uint8_t t = 0;
  if (!atElement(b) || !peekTag(b, &t)) return false;
  // The version is optional. If the first element is not an INTEGER, version_ stays at -1 and the
  // element is read as the signature algorithm.
  if (t == 2 && !b->readInteger(&version_)) return false;
  signature_ = new AlgorithmIdentifier();
  if (!atElement(b) || !signature_->decode(b) || b->getPosition() > end) return false;
  issuer_ = new Name();
  if (!atElement(b) || !issuer_->decode(b) || b->getPosition() > end) return false;
  thisUpdate_ = new TimeValue();
  if (!atElement(b) || !thisUpdate_->decode(b) || b->getPosition() > end) return false;
  // The optional members are looked for only inside the body.
  if (b->getPosition() < end && !atElement(b)) return false;
  // 23 and 24 are the universal tags UTCTime and GeneralizedTime. The tag separates nextUpdate
  // from the revoked list (0x30) and the extensions (0xA0), any of which may come next.
  if (b->getPosition() < end && peekTag(b, &t) && (t == 23 || t == 24)) {
    nextUpdate_ = new TimeValue();
    if (!nextUpdate_->decode(b) || b->getPosition() > end) return false;
  }
  if (b->getPosition() < end && !atElement(b)) return false;
  if (b->getPosition() < end && peekTag(b, &t) && t == 0x30) {
    revoked_ = new RevokedCertificates();
    if (!revoked_->decode(b) || b->getPosition() > end) return false;
  }
  if (b->getPosition() < end && !atElement(b)) return false;
  if (b->getPosition() < end) {
    uint32_t extensionsEnd = 0;
    // The extensions are the last member, so their wrapper has to end where the body ends.
    if (!readHeaderOf(b, 0xA0, &extensionsEnd) || extensionsEnd != end) return false;
    extensions_ = new Extensions();
    if (!extensions_->decode(b)) return false;
  }
  if (b->getPosition() != end) return false;
  // Only a fully decoded body keeps its bytes. They include the SEQUENCE header, which the
  // signature covers too: start 4 and end 504 give 500 bytes.
  receivedLength_ = end - start;
  received_ = copyBytes(b->getData() + start, receivedLength_);
  return true;
}

// ---------------------------------------------------------- CertificateList

CertificateList::~CertificateList() {
  delete tbs_;
  delete signatureAlgorithm_;
  delete signature_;
  delete tbsDigest_;
}

void CertificateList::dropDigest() {
  delete tbsDigest_;
  tbsDigest_ = nullptr;
}

// Takes ownership of the digest without copying it. It has to be the digest of the current body
// under the current algorithm, since verifySignature uses it in place of hashing.
void CertificateList::keepTbsDigest(DigestInfo* digest) {
  dropDigest();
  tbsDigest_ = digest;
}

CertificateList* CertificateList::clone() const {
  auto* c = new CertificateList();
  c->tbs_ = copyOf(tbs_);
  c->signatureAlgorithm_ = copyOf(signatureAlgorithm_);
  c->signature_ = copyOf(signature_);
  c->tbsDigest_ = copyOf(tbsDigest_);
  return c;
}

// The held digest belongs to the old body; kept, it would let verifySignature check the wrong
// content.
void CertificateList::setTBSCertList(const TBSCertList* tbs) {
  replaceWithCopy(tbs_, tbs);
  dropDigest();
}
TBSCertList* CertificateList::getTBSCertList() const { return copyOf(tbs_); }
// Hands the body to the caller, who then owns it. The algorithm and signature stay, so
// verifySignatureOf can still check the taken body, while verifySignature returns 0 until a body
// is set again.
TBSCertList* CertificateList::takeTBSCertList() {
  TBSCertList* t = tbs_;
  tbs_ = nullptr;
  dropDigest();
  return t;
}
// The algorithm also decides the hash, so a digest made under the old one no longer applies.
// Setting the signature value leaves the digest alone, as it does not depend on it.
void CertificateList::setSignatureAlgorithm(const AlgorithmIdentifier* a) {
  replaceWithCopy(signatureAlgorithm_, a);
  dropDigest();
}
AlgorithmIdentifier* CertificateList::getSignatureAlgorithm() const {
  return copyOf(signatureAlgorithm_);
}
void CertificateList::setSignatureValue(const BitString* s) { replaceWithCopy(signature_, s); }
BitString* CertificateList::getSignatureValue() const { return copyOf(signature_); }

uint32_t CertificateList::contentSize(Buffer* b) const {
  return (tbs_ ? tbs_->getEncodedSize(b) : 0) +
         (signatureAlgorithm_ ? signatureAlgorithm_->getEncodedSize(b) : 0) +
         (signature_ ? signature_->getEncodedSize(b) : 0);
}

uint32_t CertificateList::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void CertificateList::encode(Buffer* b) const {
  const uint32_t n = contentSize(b);
  b->reserve(b->getLength() + b->sizeOfSequence(n));
  b->writeSequenceHeader(n);
  if (tbs_) tbs_->encode(b);
  if (signatureAlgorithm_) signatureAlgorithm_->encode(b);
  if (signature_) signature_->encode(b);
}

// Besides the members, reports where the body element starts and stops in the buffer, header
// included, so the caller can digest just that range. Returns 255 when the last member ends
// exactly at the list's end, otherwise 0.
uint8_t CertificateList::decodeImpl(Buffer* b, uint32_t* start, uint32_t* stop) {
  uint32_t end = 0;
  if (!atElement(b) || !readHeaderOf(b, 0x30, &end)) return 0;
  // tbs_ is not set to null because a new body replaces it before the next return; the other two
  // could otherwise be left dangling by an early one.
  delete tbs_;
  delete signatureAlgorithm_;
  delete signature_;
  signatureAlgorithm_ = nullptr;
  signature_ = nullptr;
  dropDigest();
  *start = b->getPosition();
  tbs_ = new TBSCertList();
  if (!tbs_->decode(b) || b->getPosition() > end) return 0;
  *stop = b->getPosition();
  signatureAlgorithm_ = new AlgorithmIdentifier();
  if (!atElement(b) || !signatureAlgorithm_->decode(b) || b->getPosition() > end) return 0;
  signature_ = new BitString();
  if (!atElement(b) || !signature_->decode(b)) return 0;
  return b->getPosition() == end ? 255 : 0;
}

uint8_t CertificateList::decode(Buffer* b) {
  uint32_t start = 0, stop = 0;
  return decodeImpl(b, &start, &stop);
}

// The algorithm follows the body in the encoding, so the hash is known only after decoding and the
// body's range is digested afterwards. The digest is kept for verifySignature. A 0 can also mean
// that decoding worked but the digest did not, with the members left filled.
uint8_t CertificateList::decodeAndDigestTbs(SecureBuffer* b) {
  uint32_t start = 0, stop = 0;
  if (!b || !decodeImpl(b, &start, &stop)) return 0;
  if (!b->setSignatureAlgorithm(signatureAlgorithm_)) return 0;
  tbsDigest_ = b->digestRange(start, stop);
  return tbsDigest_ ? 255 : 0;
}

// The algorithm beside the signature is not covered by it, so it has to match the one inside the
// signed body. A null body gives false, and the verify methods rely on that before they read the
// body.
bool CertificateList::algorithmsAgree(const TBSCertList* tbs) const {
  return tbs && pkix::sameEncoding(tbs->getSignatureRef(), signatureAlgorithm_);
}

namespace {
// The bytes a check covers: the received body, else its encoding into
// scratch.
void bodyBytes(const TBSCertList* tbs, Buffer* scratch, const uint8_t** bytes, uint32_t* n) {
  // The result points into the body or into scratch, so both must stay alive and unchanged while
  // it is used.
  if (tbs->getReceivedBytesRef()) {
    *bytes = tbs->getReceivedBytesRef();
    *n = tbs->getReceivedLength();
    return;
  }
  scratch->clear();
  scratch->reserve(tbs->getEncodedSize(scratch));
  tbs->encode(scratch);
  *bytes = scratch->getData();
  *n = scratch->getLength();
}
}  // namespace

uint8_t CertificateList::verifySignature(CryptoDevice* device,
                                         const SubjectPublicKeyInfo* issuerKey) {
  if (!device || !issuerKey || !signature_ || !algorithmsAgree(tbs_)) return 0;
  // The algorithm is set before hashing because the scratch buffer digests through this same
  // device.
  if (!device->setSignatureAlgorithm(*signatureAlgorithm_)) return 0;
  if (!tbsDigest_) {
    SecureBuffer scratch(device, 10);
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    bodyBytes(tbs_, &scratch, &bytes, &n);
    // Received bytes still have to be copied into scratch to be digested; a freshly encoded body
    // is already there.
    if (bytes != scratch.getData()) scratch.setData(bytes, n);
    // The digest is kept, so a second check, perhaps with another issuer key, does not hash a long
    // list again.
    tbsDigest_ = scratch.digest();
    if (!tbsDigest_) return 0;
  }
  return device->verifyDigest(*signature_, *tbsDigest_, *issuerKey) ? 255 : 0;
}

// Checks a body held elsewhere against this list's algorithm and signature. It neither reads nor
// stores tbsDigest_, which describes the list's own body.
uint8_t CertificateList::verifySignatureOf(CryptoDevice* device, const TBSCertList* tbs,
                                           const SubjectPublicKeyInfo* issuerKey) const {
  if (!device || !issuerKey || !signature_ || !algorithmsAgree(tbs)) return 0;
  Buffer scratch(10);
  const uint8_t* bytes = nullptr;
  uint32_t n = 0;
  bodyBytes(tbs, &scratch, &bytes, &n);
  if (!device->setSignatureAlgorithm(*signatureAlgorithm_)) return 0;
  return device->verify(*signature_, bytes, n, *issuerKey) ? 255 : 0;
}

uint8_t CertificateList::encodeAndSign(SecureBuffer* b) {
  if (!b) return 0;
  // A signature already held is written as it stands; signing happens only when there is none. On
  // failure signature_ stays null and the list is not written.
  if (!signature_) {
    if (!tbs_ || !signatureAlgorithm_) return 0;
    BitString* signature =
        pkix::signAppended(b, *signatureAlgorithm_, [this](Buffer* out) { tbs_->encode(out); });
    if (!signature) return 0;
    signature_ = signature;
  }
  encode(b);
  return 255;
}

uint8_t CertificateList::signWith(Buffer* b, CryptoDevice* signer, CryptoDevice* digester) {
  if (!b || !signer || !digester) return 0;
  if (!signature_) {
    if (!tbs_ || !signatureAlgorithm_) return 0;
    Buffer body(10);
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    // The bytes signed are the ones encode writes below: the received body if there is one,
    // otherwise the encoding of the members.
    bodyBytes(tbs_, &body, &bytes, &n);
    BitString* signature = pkix::signDigested(bytes, n, *signatureAlgorithm_, signer, digester);
    if (!signature) return 0;
    signature_ = signature;
  }
  encode(b);
  return 255;
}

// ------------------------------------------------ CertificateRevocationLists

bool CertificateRevocationLists::decodeAndDigest(SecureBuffer* b) {
  // 0x31 is the tag of a SET. The tagged form serves lists under another tag, such as the implicit
  // [1] of signed data.
  return decodeTaggedAndDigest(0x31, b);
}

bool CertificateRevocationLists::decodeTaggedAndDigest(uint8_t tag, SecureBuffer* b) {
  if (!b) return false;
  const uint32_t start = b->getPosition();
  uint8_t t = 0;
  uint32_t length = 0;
  if (!b->readHeader(&t, &length) || t != tag) {
    b->setPosition(start);
    return false;
  }
  // Each list is digested as it is read, while its bytes are still in the buffer. One that cannot
  // be decoded or digested is freed and reported as a failure; the others pass to this collection.
  return decodeListContent(b, length, 255, [&] {
    auto* item = new CertificateList();
    if (!item->decodeAndDigestTbs(b)) {
      delete item;
      return false;
    }
    PointerArray::append(item);
    return true;
  });
}
