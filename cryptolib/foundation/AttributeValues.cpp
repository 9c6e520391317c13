/*
 * Holds attribute strings, raw attribute elements and key-purpose lists, and moves them to and
 * from DER through a Buffer. In DirectoryString the tag decides which storage is in use: byte text
 * for 19 and 20, a character object for the wide tags. A tag may stand without a value and is then
 * written as an empty string. The size methods and the encoders branch on the same conditions, so
 * a change to one needs the same change in the other. Each object owns its storage: clones copy
 * it, and decoders keep what they allocated.
 */
#include "AttributeValues.h"

#include <cstring>

#include "Buffer.h"
#include "CharacterSets.h"
#include "DerElement.h"
#include "HeapCopy.h"
#include "ObjectIdentifier.h"

using foundation::copyBytes;
using foundation::copyText;

// ------------------------------------------------------------ DirectoryString

DirectoryString::~DirectoryString() { clear(); }

// Leaves tag_ alone, so setText, setWideText and decode set it themselves right after calling
// this. The pointers are nulled because those callers may return without storing a new value.
void DirectoryString::clear() {
  delete[] text_;
  delete chars_;
  text_ = nullptr;
  chars_ = nullptr;
}

DirectoryString* DirectoryString::clone() const {
  auto* c = new DirectoryString();
  c->tag_ = tag_;
  c->text_ = copyText(text_);
  if (chars_) {
    // The casts rely on tag_ and chars_ having been set together: every place that fills chars_
    // builds a UTF8 for 12 and a Unicode for 30. A new wide tag needs its branch here too.
    if (tag_ == 12)
      c->chars_ = static_cast<const UTF8*>(chars_)->clone();
    else if (tag_ == 30)
      c->chars_ = static_cast<const Unicode*>(chars_)->clone();
    else
      c->chars_ = chars_->clone();
  }
  return c;
}

void DirectoryString::setText(uint8_t tag, const char* text) {
  clear();
  tag_ = tag;
  if (!text) return;
  if (tag == 19 || tag == 20) {
    text_ = copyText(text);
  } else if (tag == 12) {
    // Invalid UTF-8 is dropped while the tag stays 12, so the object then encodes as an empty
    // UTF8String.
    auto* u = new UTF8(text);
    if (u->isValid())
      chars_ = u;
    else
      delete u;
  } else if (tag == 30) {
    chars_ = new Unicode(text);
  }
}

// Any tag other than 12 or 30 is still stored, but its text is not; 19, for example, then encodes
// as an empty PrintableString.
void DirectoryString::setWideText(uint8_t tag, const wchar_t* text) {
  clear();
  tag_ = tag;
  if (!text) return;
  if (tag == 12)
    chars_ = new UTF8(text);
  else if (tag == 30)
    chars_ = new Unicode(text);
}

char* DirectoryString::toText() const {
  if (tag_ == 19 || tag_ == 20) return copyText(text_);
  if (isWideTag(tag_) && chars_) return chars_->toMultibyte();
  return nullptr;
}

uint32_t DirectoryString::getEncodedSize(Buffer* b) const {
  if (tag_ == 19 || tag_ == 20) return b->sizeOfTaggedText(text_ ? text_ : "", tag_);
  // Without wide text only a header of length 0 is counted, which is what encode writes in that
  // case.
  if (isWideTag(tag_))
    return chars_ && chars_->getWideRef() ? chars_->getEncodedSize(b) : b->sizeOfHeader(tag_, 0);
  return 0;
}

void DirectoryString::encode(Buffer* b) const {
  if (tag_ == 19 || tag_ == 20)
    b->writeTaggedText(text_ ? text_ : "", tag_);
  else if (isWideTag(tag_) && chars_ && chars_->getWideRef())
    chars_->encode(b);
  else if (isWideTag(tag_))
    b->writeHeader(tag_, 0);
}

// The old value is gone before the first check, so a failed decode does not restore it. A leading
// 0 byte is refused as a tag.
bool DirectoryString::decode(Buffer* b) {
  clear();
  if (b->atEnd() || b->peekByte() == 0) return false;
  tag_ = b->peekByte();
  if (tag_ == 19 || tag_ == 20) {
    char* text = nullptr;
    if (!b->readTaggedText(&text, tag_) || !text) {
      // Both failures end here; delete[] accepts the null of the case where no text was produced.
      delete[] text;
      return false;
    }
    text_ = text;
    return true;
  }
  if (!isWideTag(tag_)) return false;
  if (tag_ == 12)
    chars_ = new UTF8();
  else if (tag_ == 28)
    chars_ = new ISO10646();
  else
    chars_ = new Unicode();
  // On failure chars_ still belongs to this object and is released by the next clear.
  return chars_->decode(b);
}

// The tags must match first, so the same letters under 12 and 19 are unequal. A missing text
// counts as an empty one.
uint8_t DirectoryString::equals(const DirectoryString* other) const {
  if (!other || other->tag_ != tag_) return 0;
  if (tag_ == 19 || tag_ == 20)
    return std::strcmp(text_ ? text_ : "", other->text_ ? other->text_ : "") == 0 ? 255 : 0;
  if (!isWideTag(tag_)) return 0;
  const wchar_t* a = chars_ && chars_->getWideRef() ? chars_->getWideRef() : L"";
  const wchar_t* c =
      other->chars_ && other->chars_->getWideRef() ? other->chars_->getWideRef() : L"";
  return std::wcscmp(a, c) == 0 ? 255 : 0;
}

// ------------------------------------------------------------- AttributeValue

AttributeValue::~AttributeValue() { delete[] bytes_; }

AttributeValue* AttributeValue::clone() const {
  auto* c = new AttributeValue();
  c->setBytes(bytes_, length_);
  return c;
}

uint8_t* AttributeValue::getBytes() const { return length_ ? copyBytes(bytes_, length_) : nullptr; }

void AttributeValue::setBytes(const uint8_t* bytes, uint32_t n) {
  // The copy is made before the old array is freed, so bytes may point into this object's own
  // storage, as getBytesRef gives it.
  uint8_t* fresh = bytes ? copyBytes(bytes, n) : nullptr;
  delete[] bytes_;
  bytes_ = fresh;
  length_ = fresh ? n : 0;
}

void AttributeValue::encode(Buffer* b) const {
  if (bytes_ && length_) b->putBytes(bytes_, length_);
}

bool AttributeValue::decode(Buffer* b) {
  uint8_t* element = nullptr;
  uint32_t n = 0;
  // Captures into locals first, so a failure keeps the old value; on success the new array passes
  // to this object.
  if (!der::captureElement(b, &element, &n)) return false;
  delete[] bytes_;
  bytes_ = element;
  length_ = n;
  return true;
}

// ---------------------------------------------------------- ExtKeyUsageSyntax

ExtKeyUsageSyntax::ExtKeyUsageSyntax(const char* dotted) { append(dotted); }

ExtKeyUsageSyntax::~ExtKeyUsageSyntax() {
  for (int32_t i = 0; i < count_; ++i) delete static_cast<ObjectIdentifier*>(items_[i]);
}

ExtKeyUsageSyntax* ExtKeyUsageSyntax::clone() const {
  auto* c = new ExtKeyUsageSyntax();
  // The qualified call is needed because this class's own append, which takes dotted text, hides
  // the one of the base.
  for (int32_t i = 0; i < count_; ++i) c->PointerArray::append(oidAt(i)->clone());
  return c;
}

void ExtKeyUsageSyntax::append(const char* dotted) {
  if (dotted) PointerArray::append(new ObjectIdentifier(dotted));
}

const ObjectIdentifier* ExtKeyUsageSyntax::oidAt(int32_t i) const {
  return static_cast<const ObjectIdentifier*>(PointerArray::get(i));
}

char* ExtKeyUsageSyntax::getPurposeText(int32_t i) const {
  const ObjectIdentifier* oid = oidAt(i);
  return oid ? oid->toString() : nullptr;
}

uint8_t ExtKeyUsageSyntax::purposeEquals(int32_t i, const char* dotted) const {
  const ObjectIdentifier* oid = oidAt(i);
  return oid && dotted ? oid->equalsText(dotted) : 0;
}

uint8_t ExtKeyUsageSyntax::purposeEqualsOid(int32_t i, const ObjectIdentifier* other) const {
  const ObjectIdentifier* oid = oidAt(i);
  return oid ? oid->equals(other) : 0;
}

uint8_t ExtKeyUsageSyntax::hasPurpose(const char* dotted) const {
  for (int32_t i = 0; i < count_; ++i)
    if (purposeEquals(i, dotted)) return 255;
  return 0;
}

// Counts the identifiers without the outer header; encodeTagged puts this number in the header, so
// it must match the bytes written after it.
uint32_t ExtKeyUsageSyntax::contentSize(Buffer* b) const {
  uint32_t n = 0;
  for (int32_t i = 0; i < count_; ++i) n += b->sizeOfObjectIdentifier(oidAt(i));
  return n;
}

uint32_t ExtKeyUsageSyntax::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void ExtKeyUsageSyntax::encode(Buffer* b) const { encodeTagged(b, 0x30); }

void ExtKeyUsageSyntax::encodeTagged(Buffer* b, uint8_t tag) const {
  b->writeHeader(tag, contentSize(b));
  for (int32_t i = 0; i < count_; ++i) b->writeObjectIdentifier(oidAt(i));
}

bool ExtKeyUsageSyntax::decode(Buffer* b) { return decodeTagged(b, 0x30); }

bool ExtKeyUsageSyntax::decodeTagged(Buffer* b, uint8_t tag) {
  uint8_t t = 0;
  uint32_t length = 0;
  if (b->atEnd() || b->peekByte() == 0 || !b->readHeader(&t, &length) || t != tag) return false;
  return decodeListContent(b, length, 255, [&] {
    // The identifier belongs to this callback until it is appended, so each refusal has to delete
    // it. Fewer than two arcs is refused too.
    auto* oid = new ObjectIdentifier();
    // An empty OID content is no identifier (the codec would read it as "0").
    if (b->peekByte() == 0 || !b->readObjectIdentifier(oid) || oid->hasError() ||
        oid->getArcCount() < 2) {
      delete oid;
      return false;
    }
    PointerArray::append(oid);
    return true;
  });
}
