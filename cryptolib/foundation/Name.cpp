/*
 * Holds, encodes, decodes and compares X.501 names as an owned tree: a Name has one list of RDNs,
 * an RDN a list of attributes. Calls on the outer classes walk their list and pass the work down
 * to AttributeTypeAndValue, where the stored tag decides which of three value fields is in use and
 * how it is read. DER puts a length before its content, so encoding first adds up sizes through
 * the tree and then writes in the same order. The two list classes share one decoding and one
 * comparing template. The add and append methods store clones, the adopt methods the pointer
 * itself, and the Ref getters lend what the tree still owns.
 */
#include "Name.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "Buffer.h"
#include "CharacterSets.h"
#include "DerElement.h"
#include "HeapCopy.h"
#include "ObjectIdentifier.h"

using foundation::copyBytes;
using foundation::copyText;

namespace {

bool isTextTag(uint8_t tag) { return tag == 4 || tag == 19 || tag == 20 || tag == 22; }

// The codec's header readers step over zero bytes before a tag; a name is
// read as it stands, so an element must start right at the read position.
bool atElement(Buffer* b) { return !b->atEnd() && b->peekByte() != 0; }

// Callers pass only tags that isWideTag accepts, so the last return serves tag 30.
ISO10646* makeChars(uint8_t tag) {
  if (tag == 12) return new UTF8();
  if (tag == 28) return new ISO10646();
  return new Unicode();
}

// The casts are unchecked: tag must be the one the object was made for, which is why chars_ and
// tag_ have to change together.
ISO10646* cloneChars(const ISO10646* c, uint8_t tag) {
  if (!c) return nullptr;
  if (tag == 12) return static_cast<const UTF8*>(c)->clone();
  if (tag == 30) return static_cast<const Unicode*>(c)->clone();
  return c->clone();
}

// Gives an absent object and an object without text the same empty string, so comparisons and
// conversions need no null test. The pointer belongs to c and dies with it.
const wchar_t* wideOf(const ISO10646* c) {
  const wchar_t* w = c ? c->getWideRef() : nullptr;
  return w ? w : L"";
}

char* hexForm(const uint8_t* p, uint32_t n) {
  static const char digits[] = "0123456789abcdef";
  // One "#", two digits per byte and the final NUL: the bytes 04 0a need 2 * 2 + 2 = 6 characters
  // for "#040a".
  char* out = new char[2 * static_cast<size_t>(n) + 2];
  out[0] = '#';
  for (uint32_t i = 0; i < n; ++i) {
    out[1 + 2 * i] = digits[p[i] >> 4];
    out[2 + 2 * i] = digits[p[i] & 15];
  }
  out[1 + 2 * static_cast<size_t>(n)] = 0;
  return out;
}

// The pattern with each "%" replaced by the other text's character at that
// position; a "%" at or past the end of the other text ends the copy.
std::string substituteNarrow(const char* pattern, const char* other) {
  std::string out;
  size_t otherLen = std::strlen(other);
  for (size_t i = 0; pattern[i]; ++i) {
    if (pattern[i] == '%') {
      if (i >= otherLen) break;
      out += other[i];
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The lengths of these two lists are written out as 3 and 2 in convertToUtf8, so a new entry needs
// the number there changed too.
const char* const kPrintableTypes[] = {"2.5.4.6", "2.5.4.5", "2.5.4.46"};
const char* const kIa5Types[] = {"0.9.2342.19200300.100.1.25", "1.2.840.113549.1.9.1"};

bool typeIn(const ObjectIdentifier* type, const char* const* list, size_t n) {
  if (!type) return false;
  for (size_t i = 0; i < n; ++i)
    if (type->equalsText(list[i])) return true;
  return false;
}

// Shared by the two list classes (SET OF attributes, SEQUENCE OF RDNs).
template <typename Item, typename DecodeOne>
bool decodeTaggedList(PointerArray* list, Buffer* b, uint8_t tag, DecodeOne&& decodeOne) {
  // Nothing empties the list first, so items decoded into a list already in use are added after
  // the old ones.
  uint8_t t = 0;
  uint32_t length = 0;
  if (!atElement(b) || !b->readHeader(&t, &length) || t != tag) return false;
  return decodeListContent(b, length, 255, [&] {
    auto* item = new Item();
    // An item joins the list only once it is fully decoded. A failed one is deleted here, while
    // those before it stay in the list.
    if (!decodeOne(item)) {
      delete item;
      return false;
    }
    // The call goes through PointerArray, so the new item itself is stored.
    // DistinguishedName::append would store a clone and leave this one without an owner.
    list->append(item);
    return true;
  });
}

// Same count and item i against item i, in order (never sorted).
template <typename Item, typename Compare>
uint8_t compareLists(const PointerArray* a, const PointerArray* b, Compare&& compare) {
  // A null other side is unequal, while two empty lists are equal because the loop finds nothing
  // to refuse.
  if (!b || a->getCount() != b->getCount()) return 0;
  for (int32_t i = 0; i < a->getCount(); ++i)
    if (!compare(static_cast<const Item*>(a->get(i)), static_cast<const Item*>(b->get(i))))
      return 0;
  return 255;
}

}  // namespace

// ------------------------------------------------------ AttributeTypeAndValue

AttributeTypeAndValue::~AttributeTypeAndValue() {
  clearValue();
  delete type_;
}

// Keeps the rule that at most one of the three value fields is in use. The setters call it first
// and store their tag afterwards, since it resets the tag to 0; type_ is left alone.
void AttributeTypeAndValue::clearValue() {
  delete[] text_;
  delete chars_;
  delete[] bytes_;
  text_ = nullptr;
  chars_ = nullptr;
  bytes_ = nullptr;
  tag_ = 0;
  length_ = 0;
  unusedBits_ = 0;
}

// False both for a missing object and for one without text; valueSize and encode must use this
// same test so that size and output agree.
bool AttributeTypeAndValue::hasChars() const { return chars_ && chars_->getWideRef(); }

AttributeTypeAndValue* AttributeTypeAndValue::clone() const {
  auto* c = new AttributeTypeAndValue();
  c->type_ = type_ ? type_->clone() : nullptr;
  c->text_ = copyText(text_);
  // The copy is made under the source's tag_, because c->tag_ is still 0 at this point.
  c->chars_ = cloneChars(chars_, tag_);
  c->bytes_ = copyBytes(bytes_, length_);
  c->tag_ = tag_;
  c->length_ = length_;
  c->unusedBits_ = unusedBits_;
  return c;
}

char* AttributeTypeAndValue::getTypeText() const { return type_ ? type_->toString() : nullptr; }

// A null dotted removes the type. Such an attribute encodes without an identifier and equals
// nothing, not even its own clone.
void AttributeTypeAndValue::setType(const char* dotted) {
  delete type_;
  type_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}

bool AttributeTypeAndValue::hasType(const char* dotted) const {
  return type_ && dotted && type_->equalsText(dotted);
}

// The old value is freed before text is copied, so text must not point into this object's own
// value.
void AttributeTypeAndValue::setValueText(const char* text, uint8_t tag) {
  clearValue();
  // Stored before the null test, so a string tag without text still encodes as an empty string of
  // that type.
  tag_ = tag;
  if (!text) return;
  if (isTextTag(tag)) {
    text_ = copyText(text);
  } else if (tag == 12) {
    auto* u = new UTF8(text);
    if (u->isValid())
      chars_ = u;  // text that is not UTF-8 leaves the value absent
    else
      delete u;
  } else if (tag == 28)
    chars_ = new ISO10646(text);
  else if (tag == 30)
    chars_ = new Unicode(text);
}

// Wide text is not narrowed: with a tag such as 19 the tag is recorded but no value is stored.
void AttributeTypeAndValue::setWideValue(const wchar_t* text, uint8_t tag) {
  clearValue();
  tag_ = tag;
  if (!text) return;
  if (tag == 12)
    chars_ = new UTF8(text);
  else if (tag == 28)
    chars_ = new ISO10646(text);
  else if (tag == 30)
    chars_ = new Unicode(text);
}

// The count is in whole octets, since clearValue has just set the unused bits to 0.
void AttributeTypeAndValue::setBytesValue(const uint8_t* bytes, uint8_t tag, uint32_t count) {
  clearValue();
  tag_ = tag;
  length_ = count;
  if (tag == 3) bytes_ = copyBytes(bytes, count);
}

// The size is in bytes, not characters, and stays 0 for an absent value. For "ab" it is 2 under
// tag 19, 4 under tag 30, and 2 * sizeof(wchar_t) under tag 28.
uint8_t* AttributeTypeAndValue::getValueText(uint32_t* n) const {
  uint32_t size = 0;
  uint8_t* out = nullptr;
  if (isTextTag(tag_)) {
    if (text_) {
      size = static_cast<uint32_t>(std::strlen(text_));
      out = reinterpret_cast<uint8_t*>(copyText(text_));
    }
  } else if (tag_ == 12) {
    char* t = chars_ ? static_cast<const UTF8*>(chars_)->getUtf8Text() : nullptr;
    if (t) size = static_cast<uint32_t>(std::strlen(t));
    out = reinterpret_cast<uint8_t*>(t);
  } else if (tag_ == 28) {
    if (chars_) {
      size = chars_->length() * static_cast<uint32_t>(sizeof(wchar_t));
      out = reinterpret_cast<uint8_t*>(chars_->getWide());
    }
  } else if (tag_ == 30) {
    if (chars_) {
      size = chars_->length() * 2;
      out = reinterpret_cast<uint8_t*>(static_cast<const Unicode*>(chars_)->toBmpString());
    }
  } else if (bytes_) {
    size = length_;
    out = copyBytes(bytes_, length_);
  }
  if (n) *n = size;
  return out;
}

char* AttributeTypeAndValue::getValueLocaleText() const {
  // Narrow text is copied without conversion; only the wide types go through the locale.
  if (isTextTag(tag_)) return copyText(text_);
  if (isWideTag(tag_) && chars_) return chars_->toMultibyte();
  return nullptr;
}

char* AttributeTypeAndValue::getValueUtf8Text() const {
  if (isTextTag(tag_)) return copyText(text_);
  if (tag_ == 12) return chars_ ? static_cast<const UTF8*>(chars_)->getUtf8Text() : nullptr;
  if (isWideTag(tag_)) return chars_ ? UTF8::encodeUtf8(wideOf(chars_)) : nullptr;
  if (!bytes_) return nullptr;
  // A raw value includes its own tag and length octets, so a DER BOOLEAN TRUE gives "#0101ff". For
  // a BIT STRING only the data bytes are shown, not the count of unused bits.
  return hexForm(bytes_, length_);
}

// Must choose the same case as encode for the same state, because the SEQUENCE length is written
// from this figure before the value is.
uint32_t AttributeTypeAndValue::valueSize(Buffer* b) const {
  if (tag_ == 3) return b->sizeOfBitString(length_);
  if (isTextTag(tag_)) return b->sizeOfTaggedText(text_ ? text_ : "", tag_);
  if (isWideTag(tag_)) return hasChars() ? chars_->getEncodedSize(b) : b->sizeOfHeader(tag_, 0);
  // Raw bytes are a complete element, so their length is already the full encoded size and no
  // header is added.
  return bytes_ ? length_ : b->sizeOfAbsent();
}

uint32_t AttributeTypeAndValue::contentSize(Buffer* b) const {
  return (type_ ? b->sizeOfObjectIdentifier(type_) : 0) + valueSize(b);
}

uint32_t AttributeTypeAndValue::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

// Country "DE" under tag 19 takes 5 bytes for the identifier (06 03 55 04 06) and 4 for the value
// (13 02 44 45). The content is therefore 9 and the output begins 30 09, 11 bytes in all.
void AttributeTypeAndValue::encode(Buffer* b) const {
  const uint32_t content = contentSize(b);
  b->writeSequenceHeader(content);
  if (type_) b->writeObjectIdentifier(type_);
  if (tag_ == 3) {
    b->writeBitString(bytes_, length_, unusedBits_);
  } else if (isTextTag(tag_)) {
    b->writeTaggedText(text_ ? text_ : "", tag_);
  } else if (isWideTag(tag_)) {
    if (hasChars())
      chars_->encode(b);
    else
      b->writeHeader(tag_, 0);  // an empty string, not the encoder's NULL
  } else if (bytes_) {
    // Written without a header, as the captured element brings its own tag and length.
    b->putBytes(bytes_, length_);
  } else {
    b->writeAbsent();
  }
}

// A failure up to the identifier leaves the old type and value untouched. Once a valid identifier
// is read, it replaces the old one and the old value is gone, even if the new value then fails.
bool AttributeTypeAndValue::decode(Buffer* b) {
  uint32_t seqLength = 0;
  if (!atElement(b) || !b->readSequenceHeader(&seqLength)) return false;
  // Position just past the SEQUENCE content; it shows below whether a value is present at all and
  // whether it fills the rest exactly.
  const uint32_t end = b->getPosition() + seqLength;
  auto* oid = new ObjectIdentifier();
  // An empty OID content is no identifier (the codec would read it as "0").
  if (!atElement(b) || !b->readObjectIdentifier(oid) || oid->hasError() || oid->getArcCount() < 2) {
    delete oid;
    return false;
  }
  delete type_;
  type_ = oid;
  clearValue();
  if (b->getPosition() >= end || !atElement(b)) return false;
  // Only looked at, not consumed: the readers below expect to find the tag themselves.
  uint8_t tag = b->peekByte();
  bool ok = false;
  if (tag == 3) {
    uint8_t* data = nullptr;
    uint32_t n = 0;
    uint8_t unused = 0;
    ok = b->readBitString(&data, &n, &unused);
    if (ok) {
      bytes_ = data;
      length_ = n;
      unusedBits_ = unused;
    }
  } else if (isTextTag(tag)) {
    char* text = nullptr;
    // Success without a text pointer counts as failure too, so a decoded text value is never null.
    ok = b->readTaggedText(&text, tag) && text;
    if (ok)
      text_ = text;
    else
      delete[] text;
  } else if (isWideTag(tag)) {
    // Handed to chars_ before decoding, so the object has an owner even when decode fails.
    chars_ = makeChars(tag);
    ok = chars_->decode(b);
  } else {
    uint8_t* element = nullptr;
    uint32_t n = 0;
    // Takes the whole element, header included, which lets encode give back types this class does
    // not interpret byte for byte.
    ok = der::captureElement(b, &element, &n);
    if (ok) {
      bytes_ = element;
      length_ = n;
    }
  }
  // Set after a failure as well: chars_ may already hold an object, and later casts of it rely on
  // this tag.
  tag_ = tag;
  // The value must end the SEQUENCE exactly.
  return ok && b->getPosition() == end;
}

uint8_t AttributeTypeAndValue::compareValues(const AttributeTypeAndValue* other,
                                             bool wildcard) const {
  // The string type is part of the value: "Acme" as PrintableString differs from "Acme" as
  // UTF8String. Two names can be brought to common types with convertToUtf8 before comparing.
  if (!other || !type_ || !type_->equals(other->type_) || tag_ != other->tag_) return 0;
  if (isWideTag(tag_)) {
    const wchar_t* a = wideOf(chars_);
    const wchar_t* b = wideOf(other->chars_);
    size_t n = std::wcslen(a);
    // A wide "%" stands for exactly one character, so lengths must agree: "A%C" matches "ABC" but
    // not "ABBC".
    if (n != std::wcslen(b)) return 0;
    for (size_t i = 0; i < n; ++i) {
      if (a[i] == b[i]) continue;
      if (!(wildcard && a[i] == L'%')) return 0;
    }
    return 255;
  }
  if (isTextTag(tag_)) {
    const char* a = text_ ? text_ : "";
    const char* b = other->text_ ? other->text_ : "";
    // The wildcard is filled in from the other text before comparing. Under tag 19 the pattern
    // "R%D" against "red" becomes "ReD", which is then equal without regard to case.
    std::string pattern = wildcard ? substituteNarrow(a, b) : std::string(a);
    // Only PrintableString and IA5String ignore case; "Acme" and "ACME" differ under tags 4 and
    // 20, and in the wide types above.
    bool caseless = tag_ == 19 || tag_ == 22;
    int r = caseless ? strcasecmp(pattern.c_str(), b) : std::strcmp(pattern.c_str(), b);
    return r == 0 ? 255 : 0;
  }
  // BIT STRING and raw elements: the same bytes (for raw values the tag and
  // length octets are part of them).
  if (length_ != other->length_ || unusedBits_ != other->unusedBits_) return 0;
  // Keeps null away from memcmp: two absent values are equal, an absent and a present one are not.
  if (!bytes_ || !other->bytes_) return (!bytes_ && !other->bytes_) ? 255 : 0;
  return std::memcmp(bytes_, other->bytes_, length_) == 0 ? 255 : 0;
}

uint8_t AttributeTypeAndValue::equals(const AttributeTypeAndValue* other) const {
  return compareValues(other, false);
}

// Not symmetric: "A%" matches "AB", but "AB" does not match "A%", because a "%" on the other side
// is an ordinary character.
uint8_t AttributeTypeAndValue::matches(const AttributeTypeAndValue* other) const {
  return compareValues(other, true);
}

// Types in the two lists get their fixed narrow string type, other types become UTF8String. BIT
// STRING and raw values are left as they are in both cases.
void AttributeTypeAndValue::convertToUtf8() {
  uint8_t narrowTag = 0;
  if (typeIn(type_, kPrintableTypes, 3))
    narrowTag = 19;
  else if (typeIn(type_, kIa5Types, 2))
    narrowTag = 22;
  if (narrowTag) {
    if (isWideTag(tag_)) {
      char* text = chars_ ? chars_->toMultibyte() : nullptr;
      // When the text cannot be converted the value keeps its old type and content.
      if (!text) return;
      // Frees chars_ and stores its own copy of text, so the converted array still has to be
      // released here.
      setValueText(text, narrowTag);
      delete[] text;
    } else if (isTextTag(tag_)) {
      // Only the label changes; the characters are neither converted nor checked.
      tag_ = narrowTag;  // raw values and bit strings keep their form
    }
    return;
  }
  if (isTextTag(tag_)) {
    // A Latin-1 byte above 7f grows to two: e9 becomes c3 a9. The result is a separate array, so
    // setValueText can free text_ before copying from it.
    char* utf8 = latin1ToUtf8(text_ ? text_ : "");
    setValueText(utf8, 12);
    delete[] utf8;
  } else if (tag_ == 28 || tag_ == 30) {
    // The new object must be built before the old one is deleted, because wideOf points into the
    // old one. An absent value turns into an empty UTF8String.
    UTF8* fresh = new UTF8(wideOf(chars_));
    delete chars_;
    chars_ = fresh;
    tag_ = 12;
  }
}

// -------------------------------------------------- RelativeDistinguishedName

RelativeDistinguishedName::RelativeDistinguishedName(const AttributeTypeAndValue* attribute) {
  addAttribute(attribute);
}

RelativeDistinguishedName::~RelativeDistinguishedName() {
  // The array holds plain pointers, so each is cast back to its class for the right destructor to
  // run.
  for (int32_t i = 0; i < count_; ++i) delete static_cast<AttributeTypeAndValue*>(items_[i]);
}

RelativeDistinguishedName* RelativeDistinguishedName::clone() const {
  auto* c = new RelativeDistinguishedName();
  for (int32_t i = 0; i < count_; ++i) c->addAttribute(getAttributeRef(i));
  return c;
}

// The caller keeps its own attribute. Null is dropped, because the loops over the set dereference
// what they find without a test.
void RelativeDistinguishedName::addAttribute(const AttributeTypeAndValue* attribute) {
  if (attribute) PointerArray::append(attribute->clone());
}

// The pointer itself is stored and deleted with this set, so the caller must neither delete it nor
// give it to a second list.
void RelativeDistinguishedName::adoptAttribute(AttributeTypeAndValue* attribute) {
  if (attribute) PointerArray::append(attribute);
}

// Lent, not copied: valid only as long as the set holds the attribute.
const AttributeTypeAndValue* RelativeDistinguishedName::getAttributeRef(int32_t i) const {
  return static_cast<const AttributeTypeAndValue*>(PointerArray::get(i));
}

AttributeTypeAndValue* RelativeDistinguishedName::getAttribute(int32_t i) const {
  const AttributeTypeAndValue* a = getAttributeRef(i);
  return a ? a->clone() : nullptr;
}

uint32_t RelativeDistinguishedName::contentSize(Buffer* b) const {
  uint32_t n = 0;
  for (int32_t i = 0; i < count_; ++i) n += getAttributeRef(i)->getEncodedSize(b);
  return n;
}

uint32_t RelativeDistinguishedName::getEncodedSize(Buffer* b) const {
  return b->sizeOfSet(contentSize(b));
}

// 0x31 is the SET tag number 17 with the constructed bit 0x20 added.
void RelativeDistinguishedName::encodeSet(Buffer* b) const { encode(b, 0x31); }

void RelativeDistinguishedName::encode(Buffer* b, uint8_t tag) const {
  b->writeHeader(tag, contentSize(b));
  for (int32_t i = 0; i < count_; ++i) getAttributeRef(i)->encode(b);
}

bool RelativeDistinguishedName::decodeSet(Buffer* b) { return decode(b, 0x31); }

bool RelativeDistinguishedName::decode(Buffer* b, uint8_t tag) {
  return decodeTaggedList<AttributeTypeAndValue>(
      this, b, tag, [&](AttributeTypeAndValue* a) { return a->decode(b); });
}

// For "o=Acme,c=DE" the first round finds "=" at 1 and "," at 6, takes 6 - 1 - 1 = 4 characters as
// the value and goes on at 7. The second finds no comma, takes "DE" to the end and stops.
// Attributes are added to those already in the set.
void RelativeDistinguishedName::parseShortKeys(const char* text) {
  if (!text) return;
  std::string s(text);
  size_t start = 0;
  while (true) {
    size_t eq = s.find('=', start);
    if (eq == std::string::npos) break;
    size_t comma = s.find(',', eq + 1);
    std::string key = s.substr(start, eq - start);
    std::string value =
        s.substr(eq + 1, comma == std::string::npos ? std::string::npos : comma - eq - 1);
    // Keys are compared exactly, in lower case and without trimming, so "O" or a key after a blank
    // is skipped.
    const char* oid = key == "o"    ? "2.5.4.10"
                      : key == "ou" ? "2.5.4.11"
                      : key == "c"  ? "2.5.4.6"
                      : key == "cn" ? "2.5.4.3"
                                    : nullptr;
    if (oid) {
      auto* a = new AttributeTypeAndValue();
      a->setType(oid);
      a->setValueText(value.c_str(), 19);
      // The attribute was made here, so it is stored directly; addAttribute would clone it and
      // leave this one to be freed.
      PointerArray::append(a);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// Attributes are compared by position, so two sets with the same attributes in another order are
// unequal.
uint8_t RelativeDistinguishedName::equals(const RelativeDistinguishedName* other) const {
  return compareLists<AttributeTypeAndValue>(
      this, other,
      [](const AttributeTypeAndValue* a, const AttributeTypeAndValue* b) { return a->equals(b); });
}

uint8_t RelativeDistinguishedName::matches(const RelativeDistinguishedName* other) const {
  return compareLists<AttributeTypeAndValue>(
      this, other,
      [](const AttributeTypeAndValue* a, const AttributeTypeAndValue* b) { return a->matches(b); });
}

void RelativeDistinguishedName::convertToUtf8() {
  for (int32_t i = 0; i < count_; ++i)
    static_cast<AttributeTypeAndValue*>(items_[i])->convertToUtf8();
}

// ---------------------------------------------------------- DistinguishedName

DistinguishedName::DistinguishedName(const RelativeDistinguishedName* rdn) { append(rdn); }

DistinguishedName::~DistinguishedName() {
  for (int32_t i = 0; i < count_; ++i) delete static_cast<RelativeDistinguishedName*>(items_[i]);
}

DistinguishedName* DistinguishedName::clone() const {
  auto* c = new DistinguishedName();
  for (int32_t i = 0; i < count_; ++i) c->append(getRef(i));
  return c;
}

// Hides PointerArray::append, which stores the pointer it is given; this one stores a clone and
// ignores null.
void DistinguishedName::append(const RelativeDistinguishedName* rdn) {
  if (rdn) PointerArray::append(rdn->clone());
}

void DistinguishedName::adopt(RelativeDistinguishedName* rdn) {
  if (rdn) PointerArray::append(rdn);
}

const RelativeDistinguishedName* DistinguishedName::getRef(int32_t i) const {
  return static_cast<const RelativeDistinguishedName*>(PointerArray::get(i));
}

// The caller owns the copy, so changing it does not change this list; getRef reads without
// copying.
RelativeDistinguishedName* DistinguishedName::get(int32_t i) const {
  const RelativeDistinguishedName* r = getRef(i);
  return r ? r->clone() : nullptr;
}

uint32_t DistinguishedName::contentSize(Buffer* b) const {
  uint32_t n = 0;
  for (int32_t i = 0; i < count_; ++i) n += getRef(i)->getEncodedSize(b);
  return n;
}

uint32_t DistinguishedName::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

// 0x30 is the SEQUENCE tag number 16 with the constructed bit 0x20.
void DistinguishedName::encode(Buffer* b) const { encodeTagged(b, 0x30); }

// Only the outermost tag is replaced, as implicit tagging needs; the RDNs inside keep 0x31.
void DistinguishedName::encodeTagged(Buffer* b, uint8_t tag) const {
  b->writeHeader(tag, contentSize(b));
  for (int32_t i = 0; i < count_; ++i) getRef(i)->encodeSet(b);
}

bool DistinguishedName::decode(Buffer* b) { return decodeTagged(b, 0x30); }

// On failure the RDNs completed so far stay in the list, so a caller must go by the result and not
// by the count.
bool DistinguishedName::decodeTagged(Buffer* b, uint8_t tag) {
  return decodeTaggedList<RelativeDistinguishedName>(
      this, b, tag, [&](RelativeDistinguishedName* r) { return r->decodeSet(b); });
}

uint8_t DistinguishedName::equals(const DistinguishedName* other) const {
  return compareLists<RelativeDistinguishedName>(
      this, other, [](const RelativeDistinguishedName* a, const RelativeDistinguishedName* b) {
        return a->equals(b);
      });
}

uint8_t DistinguishedName::matches(const DistinguishedName* other) const {
  return compareLists<RelativeDistinguishedName>(
      this, other, [](const RelativeDistinguishedName* a, const RelativeDistinguishedName* b) {
        return a->matches(b);
      });
}

void DistinguishedName::convertToUtf8() {
  for (int32_t i = 0; i < count_; ++i)
    static_cast<RelativeDistinguishedName*>(items_[i])->convertToUtf8();
}

// ----------------------------------------------------------------------- Name

Name::~Name() { delete rdnSequence_; }

Name* Name::clone() const {
  auto* c = new Name();
  c->setRdnSequence(rdnSequence_);
  return c;
}

void Name::setRdnSequence(const DistinguishedName* rdns) {
  // Cloned before the old sequence is deleted, so rdns may be this Name's own sequence.
  DistinguishedName* fresh = rdns ? rdns->clone() : nullptr;
  delete rdnSequence_;
  rdnSequence_ = fresh;
}

DistinguishedName* Name::getRdnSequence() const {
  return rdnSequence_ ? rdnSequence_->clone() : nullptr;
}

// Without a sequence the name still has a valid form, the empty SEQUENCE 30 00, and encode writes
// the same.
uint32_t Name::getEncodedSize(Buffer* b) const {
  return rdnSequence_ ? rdnSequence_->getEncodedSize(b) : b->sizeOfSequence(0);
}

void Name::encode(Buffer* b) const {
  if (rdnSequence_)
    rdnSequence_->encode(b);
  else
    b->writeSequenceHeader(0);
}

// The old sequence is dropped before reading. After a failure the name holds whatever was decoded
// up to that point.
bool Name::decode(Buffer* b) {
  delete rdnSequence_;
  rdnSequence_ = new DistinguishedName();
  return rdnSequence_->decode(b);
}

uint8_t Name::equals(const Name* other) const {
  if (!other) return 0;
  // An absent sequence equals only another absent one, not a sequence that is present with no
  // RDNs, although both encode as 30 00.
  if (!rdnSequence_ || !other->rdnSequence_)
    return (!rdnSequence_ && !other->rdnSequence_) ? 255 : 0;
  return rdnSequence_->equals(other->rdnSequence_);
}

// This name is the pattern; its "%" characters count as wildcards, those of other do not.
uint8_t Name::matches(const Name* other) const {
  if (!other) return 0;
  if (!rdnSequence_ || !other->rdnSequence_)
    return (!rdnSequence_ && !other->rdnSequence_) ? 255 : 0;
  return rdnSequence_->matches(other->rdnSequence_);
}

// Gives a copy of the first attribute of that type, in stored order through the RDNs and then
// within each; later ones of the same type are not reached.
AttributeTypeAndValue* Name::findAttribute(const char* dotted) const {
  if (!rdnSequence_ || !dotted) return nullptr;
  for (int32_t i = 0; i < rdnSequence_->getCount(); ++i) {
    const RelativeDistinguishedName* rdn = rdnSequence_->getRef(i);
    for (int32_t k = 0; k < rdn->getCount(); ++k) {
      char* t = rdn->getAttributeRef(k)->getTypeText();
      // Compared before the text is released; the comparison is of the dotted text itself,
      // character by character.
      bool same = t && std::strcmp(t, dotted) == 0;
      delete[] t;
      if (same) return rdn->getAttribute(k);
    }
  }
  return nullptr;
}

// Only the order of the RDNs turns round: C, O, CN becomes CN, O, C. Attributes inside one RDN
// keep their order, and a name without a sequence gives another without one.
Name* Name::reversed() const {
  auto* r = new Name();
  if (!rdnSequence_) return r;
  r->rdnSequence_ = new DistinguishedName();
  for (int32_t i = rdnSequence_->getCount() - 1; i >= 0; --i)
    r->rdnSequence_->append(rdnSequence_->getRef(i));
  return r;
}

// Changes the name in place. Values that get a new type also encode to other bytes, so an encoding
// made earlier may no longer agree with this name.
void Name::convertToUtf8() {
  if (rdnSequence_) rdnSequence_->convertToUtf8();
}
