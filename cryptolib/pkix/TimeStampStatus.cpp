// The status of a time-stamp reply: PKIStatusInfo and its PKIFreeText.
#include "Buffer.h"
#include "PkixInternal.h"
#include "TimeStamp.h"

using foundation::copyBytes;
using foundation::copyText;
using pkix::peekTag;
using pkix::readHeaderOf;
using pkix::replaceBytes;
using pkix::replaceWithCopy;

// -------------------------------------------------------------- PKIFreeText

PKIFreeText::~PKIFreeText() {
  // The list holds untyped pointers, so each is cast back to the char array it was allocated as
  // before delete[].
  for (int32_t i = 0; i < count_; ++i) delete[] static_cast<char*>(items_[i]);
}

PKIFreeText* PKIFreeText::clone() const {
  auto* c = new PKIFreeText();
  for (int32_t i = 0; i < count_; ++i) c->addText(getTextRef(i));
  return c;
}

void PKIFreeText::addText(const char* text) {
  // The list owns the copy, which the destructor frees. A null adds no entry, so the count stays
  // the same.
  if (text) append(copyText(text));
}

char* PKIFreeText::getText(int32_t i) const { return copyText(getTextRef(i)); }

uint32_t PKIFreeText::contentSize(Buffer* b) const {
  uint32_t n = 0;
  // 12 is the UTF8String tag. encode passes the same tag for each text, which keeps this sum equal
  // to the bytes written.
  for (int32_t i = 0; i < count_; ++i) n += b->sizeOfTaggedText(getTextRef(i), 12);
  return n;
}

uint32_t PKIFreeText::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void PKIFreeText::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  for (int32_t i = 0; i < count_; ++i) b->writeTaggedText(getTextRef(i), 12);
}

bool PKIFreeText::decode(Buffer* b) {
  uint32_t length = 0;
  if (!b->readSequenceHeader(&length)) return false;
  return decodeListContent(b, length, 255, [&] {
    uint8_t t = 0;
    char* text = nullptr;
    // UTF8String only (a NULL in its place is no text); a NUL inside fails.
    if (!peekTag(b, &t) || t != 12 || !b->readTaggedText(&text, 12) || !text) return false;
    // Hands the new array over to the list without another copy, so it must not be freed here.
    append(text);
    return true;
  });
}

// ------------------------------------------------------------ PKIStatusInfo

PKIStatusInfo::~PKIStatusInfo() {
  delete text_;
  delete[] failInfo_;
}

PKIStatusInfo* PKIStatusInfo::clone() const {
  auto* c = new PKIStatusInfo();
  c->status_ = status_;
  c->text_ = pkix::copyOf(text_);
  replaceBytes(c->failInfo_, c->failInfoLength_, failInfo_, failInfoLength_);
  return c;
}

void PKIStatusInfo::setStatusString(const PKIFreeText* text) { replaceWithCopy(text_, text); }
PKIFreeText* PKIStatusInfo::getStatusString() const { return pkix::copyOf(text_); }
void PKIStatusInfo::setFailInfo(const uint8_t* bytes, uint32_t n) {
  replaceBytes(failInfo_, failInfoLength_, bytes, n);
}
uint8_t* PKIStatusInfo::getFailInfo() const { return copyBytes(failInfo_, failInfoLength_); }

// Length without the trailing zero bytes, as DER wants for a BIT STRING of named bits. For the
// bytes 00 20 00 the result is 2, and for a single 00 it is 0. The stored bytes are left alone, so
// getFailInfo still returns them in full.
uint32_t PKIStatusInfo::writtenFailInfoLength() const {
  uint32_t n = failInfoLength_;
  while (n && failInfo_[n - 1] == 0) --n;
  return n;
}

uint32_t PKIStatusInfo::contentSize(Buffer* b) const {
  uint32_t n = pkix::sizeOfUnsigned32(b, 2, status_);
  if (text_) n += text_->getEncodedSize(b);
  // The pointer, not the length, tells whether a failInfo is present: one whose bytes are all zero
  // still counts as an empty BIT STRING.
  if (failInfo_) n += b->sizeOfBitString(writtenFailInfoLength());
  return n;
}

uint32_t PKIStatusInfo::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void PKIStatusInfo::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  pkix::writeUnsigned32(b, 2, status_);
  if (text_) text_->encode(b);
  if (failInfo_) {
    const uint32_t n = writtenFailInfoLength();
    uint8_t unused = 0;
    // Counts the zero bits below the lowest set bit of the last written byte: 20 hex has bits 0 to
    // 4 clear, so unused becomes 5. That byte is never zero after the trimming, so the loop stops
    // at a set bit or at 7. With n at 0 there is no last byte to look at, and unused stays 0.
    if (n)
      while (unused < 7 && !(failInfo_[n - 1] & (1u << unused))) ++unused;
    b->writeBitString(failInfo_, n, unused);
  }
}

bool PKIStatusInfo::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete text_;
  text_ = nullptr;
  delete[] failInfo_;
  failInfo_ = nullptr;
  failInfoLength_ = 0;
  if (!pkix::readUnsigned32(b, 2, &status_) || b->getPosition() > end) return false;
  uint8_t t = 0;
  // The text is optional and known by its SEQUENCE tag. With another tag nothing is consumed, and
  // the same element is then tried as the failInfo.
  if (b->getPosition() < end && peekTag(b, &t) && t == 0x30) {
    text_ = new PKIFreeText();
    if (!text_->decode(b) || b->getPosition() > end) return false;
  }
  if (b->getPosition() < end) {
    uint8_t unused = 0;
    // Whatever remains must be a BIT STRING (tag 3). The count of unused bits is read but not
    // kept, since encode works it out again from the bytes.
    if (!peekTag(b, &t) || t != 3 || !b->readBitString(&failInfo_, &failInfoLength_, &unused))
      return false;
    // An empty BIT STRING is still a failInfo.
    if (!failInfo_) failInfo_ = copyBytes(reinterpret_cast<const uint8_t*>(""), 0);
  }
  return b->getPosition() == end;
}
