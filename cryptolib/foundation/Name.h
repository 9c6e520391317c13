// X.501 names: AttributeTypeAndValue, RelativeDistinguishedName (SET OF
// attributes), DistinguishedName (the RDNSequence) and Name (the CHOICE
// around it), with DER encode/decode, exact equality and the "%" wildcard
// match of certification-path checks, and the text forms (NameText.cpp).
//
// Results: comparisons give 255 (true) or 0; decoders true or false and keep
// what they decoded before a failure. Getters named after a member return a
// new copy the caller releases (delete / delete[]); null when absent.
//
// An attribute value keeps its ASN.1 string type:
//   3 BIT STRING     bytes with the unused-bits count
//   4, 19, 20, 22    0-terminated text (OCTET STRING, Printable, Teletex, IA5)
//   12, 28, 30       a UTF8, ISO10646 or Unicode object
//   any other tag    the complete DER element (raw), re-encoded byte for byte
#pragma once

#include <cstdint>
#include <cwchar>

#include "PointerArray.h"

class Buffer;
class ISO10646;
class ObjectIdentifier;
class XmlDocument;

class AttributeTypeAndValue {
 public:
  AttributeTypeAndValue() = default;
  ~AttributeTypeAndValue();
  AttributeTypeAndValue(const AttributeTypeAndValue&) = delete;
  AttributeTypeAndValue& operator=(const AttributeTypeAndValue&) = delete;

  AttributeTypeAndValue* clone() const;

  char* getTypeText() const;
  const ObjectIdentifier* getTypeRef() const { return type_; }
  void setType(const char* dotted);
  bool hasType(const char* dotted) const;

  uint8_t getStringTag() const { return tag_; }
  uint32_t getLength() const { return length_; }
  uint8_t getUnusedBits() const { return unusedBits_; }

  // Tags 4, 19, 20, 22: a copy of the text; 12: UTF-8 text; 28, 30: Latin-1
  // text. Any other tag, a null text or invalid UTF-8 for tag 12 leaves the
  // value absent (it encodes as an empty string).
  void setValueText(const char* text, uint8_t tag);
  // Tags 12, 28, 30 only.
  void setWideValue(const wchar_t* text, uint8_t tag);
  // Tag 3 (BIT STRING, unused bits 0) only; other tags leave the value absent.
  void setBytesValue(const uint8_t* bytes, uint8_t tag, uint32_t count);

  // The stored form as a new array (n receives its size): the text for 4,
  // 19, 20, 22; UTF-8 for 12; the wide characters for 28; big-endian
  // 16-bit units for 30; the bytes for 3 and for raw values.
  uint8_t* getValueText(uint32_t* n = nullptr) const;
  // Text in the current locale: 4, 19, 20, 22, 12, 28, 30; null otherwise.
  char* getValueLocaleText() const;
  // UTF-8 text; tags 4, 19, 20, 22 are copied as they are; BIT STRING and
  // raw values give "#" and lower-case hex of the value bytes.
  char* getValueUtf8Text() const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

  uint8_t equals(const AttributeTypeAndValue* other) const;
  // This side is the pattern: each "%" stands for the other's character at
  // that position; a "%" at or past the end of a narrow text matches nothing.
  uint8_t matches(const AttributeTypeAndValue* other) const;
  // C, serialNumber, dnQualifier: PrintableString; DC, emailAddress:
  // IA5String; other texts taken as Latin-1 become UTF8String.
  void convertToUtf8();

 private:
  void clearValue();
  bool hasChars() const;
  uint32_t valueSize(Buffer* b) const;
  uint32_t contentSize(Buffer* b) const;
  uint8_t compareValues(const AttributeTypeAndValue* other, bool wildcard) const;

  ObjectIdentifier* type_ = nullptr;
  char* text_ = nullptr;       // tags 4, 19, 20, 22
  ISO10646* chars_ = nullptr;  // tags 12 (UTF8), 28 (ISO10646), 30 (Unicode)
  uint8_t* bytes_ = nullptr;   // tag 3 and raw elements
  uint8_t tag_ = 0;
  uint32_t length_ = 0;
  uint8_t unusedBits_ = 0;
};

class RelativeDistinguishedName : public PointerArray {
 public:
  RelativeDistinguishedName() = default;
  explicit RelativeDistinguishedName(const AttributeTypeAndValue* attribute);
  ~RelativeDistinguishedName();

  RelativeDistinguishedName* clone() const;
  void addAttribute(const AttributeTypeAndValue* attribute);
  // Takes ownership of an attribute made with new.
  void adoptAttribute(AttributeTypeAndValue* attribute);
  AttributeTypeAndValue* getAttribute(int32_t i) const;
  const AttributeTypeAndValue* getAttributeRef(int32_t i) const;

  uint32_t getEncodedSize(Buffer* b) const;
  // SET OF under 0x31, attributes in stored order (never sorted).
  void encodeSet(Buffer* b) const;
  bool decodeSet(Buffer* b);
  // The same under the caller's tag; decode refuses another tag.
  void encode(Buffer* b, uint8_t tag) const;
  bool decode(Buffer* b, uint8_t tag);

  // Pairs o=, ou=, c=, cn= separated by commas become PrintableString
  // attributes in text order; pairs with another key are skipped.
  void parseShortKeys(const char* text);

  uint8_t equals(const RelativeDistinguishedName* other) const;
  uint8_t matches(const RelativeDistinguishedName* other) const;
  void convertToUtf8();

 private:
  uint32_t contentSize(Buffer* b) const;
};

class DistinguishedName : public PointerArray {
 public:
  DistinguishedName() = default;
  explicit DistinguishedName(const RelativeDistinguishedName* rdn);
  ~DistinguishedName();

  DistinguishedName* clone() const;
  void append(const RelativeDistinguishedName* rdn);
  void adopt(RelativeDistinguishedName* rdn);
  RelativeDistinguishedName* get(int32_t i) const;
  const RelativeDistinguishedName* getRef(int32_t i) const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);
  void encodeTagged(Buffer* b, uint8_t tag) const;
  bool decodeTagged(Buffer* b, uint8_t tag);

  uint8_t equals(const DistinguishedName* other) const;
  uint8_t matches(const DistinguishedName* other) const;
  void convertToUtf8();

 private:
  uint32_t contentSize(Buffer* b) const;
};

class Name {
 public:
  Name() = default;
  // From text (KEY=value,KEY=value) with the caller's table of dotted OIDs
  // and keys; see parse.
  Name(const char* text, uint8_t stringTag, const char* const* oids, const char* const* keys,
       int count);
  ~Name();
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;

  Name* clone() const;
  void setRdnSequence(const DistinguishedName* rdns);
  DistinguishedName* getRdnSequence() const;
  const DistinguishedName* getRdnSequenceRef() const { return rdnSequence_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

  uint8_t equals(const Name* other) const;
  uint8_t matches(const Name* other) const;
  AttributeTypeAndValue* findAttribute(const char* dotted) const;
  Name* reversed() const;
  void convertToUtf8();

  // ---- text forms ------------------------------------------------------
  // Splits at "," (no escaping); each piece KEY=value, leading blanks, tabs
  // and line feeds skipped, key looked up case-insensitively (first row
  // wins), unknown keys skipped; one RDN per element, in text order.
  // 255 when at least one element was taken (the sequence is replaced);
  // 0 when none was or a piece lacks "=" (the old sequence stays).
  uint8_t parse(const char* text, uint8_t stringTag, const char* const* oids,
                const char* const* keys, int count);

  // Every printer returns new text (delete[]) sized to fit.
  char* toText() const;  // "    OID: value\n", locale text
  char* toTextUtf8() const;
  char* toLabelledText(const char* const* oids, const char* const* labels,
                       int count) const;  // "\tlabel: value\n"
  char* toLabelledTextUtf8(const char* const* oids, const char* const* labels, int count) const;
  // KEY=value joined by ","; "??" for OIDs not in the table. Not injective:
  // never take equal texts for equal names.
  char* toOneLineText(const char* const* oids, const char* const* keys, int count) const;
  char* toOneLineTextUtf8(const char* const* oids, const char* const* keys, int count) const;
  // "<label>\n\tvalue\n</label>\n" (or <oid value = "...">), values escaped.
  char* toXmlText(const char* const* oids, const char* const* labels, int count) const;
  char* toNumberedText(const char* const* oids, const char* const* labels, int count) const;
  // One text element per attribute under the document's current node;
  // unknown OIDs (and labels that are no XML names) as
  // <oid value="dotted">value</oid>.
  void appendToXml(const char* const* oids, const char* const* labels, int count,
                   XmlDocument* doc) const;
  char* getValueText(const char* dotted) const;
  char* getValueTextUtf8(const char* dotted) const;

 private:
  DistinguishedName* rdnSequence_ = nullptr;
};

// KEY=value elements with every key upper-cased, joined by "," (new text).
char* normalizeDnText(const char* text);
