// Small ASN.1 value classes: DirectoryString (the X.520 CHOICE), AttributeValue
// (one attribute value kept as its whole DER element) and ExtKeyUsageSyntax
// (SEQUENCE OF KeyPurposeId, the extKeyUsage value).
//
// Comparisons give 255 or 0; decoders true or false. Getters return new
// copies the caller releases with delete[] / delete.
#pragma once

#include <cstdint>
#include <cwchar>

#include "PointerArray.h"

class Buffer;
class ISO10646;
class ObjectIdentifier;

class DirectoryString {
 public:
  DirectoryString() = default;
  ~DirectoryString();
  DirectoryString(const DirectoryString&) = delete;
  DirectoryString& operator=(const DirectoryString&) = delete;

  DirectoryString* clone() const;
  // 12 UTF8String, 19 PrintableString, 20 TeletexString, 28 UniversalString,
  // 30 BMPString; 0 when empty.
  uint8_t getTag() const { return tag_; }
  // 19, 20: a copy of the text; 12: UTF-8 text; 30: Latin-1 text; other
  // tags (and invalid UTF-8 for 12) hold nothing.
  void setText(uint8_t tag, const char* text);
  void setPrintableString(const char* text) { setText(19, text); }
  // 12 and 30 from wide text.
  void setWideText(uint8_t tag, const wchar_t* text);
  // Locale text for 12, 28, 30; a copy for 19, 20; null otherwise.
  char* toText() const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);
  uint8_t equals(const DirectoryString* other) const;

 private:
  void clear();

  uint8_t tag_ = 0;
  char* text_ = nullptr;       // 19, 20
  ISO10646* chars_ = nullptr;  // 12, 28, 30
};

class AttributeValue {
 public:
  AttributeValue() = default;
  ~AttributeValue();
  AttributeValue(const AttributeValue&) = delete;
  AttributeValue& operator=(const AttributeValue&) = delete;

  AttributeValue* clone() const;
  uint8_t* getBytes() const;  // null when empty
  const uint8_t* getBytesRef() const { return bytes_; }
  uint32_t getLength() const { return length_; }
  // A copy of n bytes (null clears); the caller gives one whole element.
  void setBytes(const uint8_t* bytes, uint32_t n);

  uint32_t getEncodedSize(Buffer* b) const {
    (void)b;
    return length_;
  }
  // Writes the stored bytes unchanged.
  void encode(Buffer* b) const;
  // Captures the next complete element (definite, or indefinite up to its
  // end-of-contents within the data and a bounded depth).
  bool decode(Buffer* b);

 private:
  uint8_t* bytes_ = nullptr;
  uint32_t length_ = 0;
};

class ExtKeyUsageSyntax : public PointerArray {
 public:
  ExtKeyUsageSyntax() = default;
  explicit ExtKeyUsageSyntax(const char* dotted);
  ~ExtKeyUsageSyntax();

  ExtKeyUsageSyntax* clone() const;
  void append(const char* dotted);
  char* getPurposeText(int32_t i) const;  // null out of range
  uint8_t purposeEquals(int32_t i, const char* dotted) const;
  uint8_t purposeEqualsOid(int32_t i, const ObjectIdentifier* oid) const;
  // 255 when any purpose of the list is the given one.
  uint8_t hasPurpose(const char* dotted) const;
  uint8_t purposeEquals(const char* dotted) const { return hasPurpose(dotted); }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  void encodeTagged(Buffer* b, uint8_t tag) const;
  bool decode(Buffer* b);
  // Expects the caller's tag in place of 0x30.
  bool decodeTagged(Buffer* b, uint8_t tag);

 private:
  const ObjectIdentifier* oidAt(int32_t i) const;
  uint32_t contentSize(Buffer* b) const;
};
