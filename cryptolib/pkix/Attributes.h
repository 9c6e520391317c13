// X.501 / CMS attributes: Attribute (a type OID and a SET OF values),
// AttributeValueSet (the values, each kept as its whole DER element),
// AttributeSet (SET OF Attribute: signed and unsigned attributes, written as
// a SET or under the caller's implicit tag) and AttributeList (SEQUENCE OF
// Attribute).
//
// Values and attributes are written in the order they were added or read,
// never sorted, and always in the definite form: an indefinite SET read
// comes back definite. Decoding is bounded by each element's length.
//
// Results: decoders true or false, keeping what was decoded before a
// failure; getters return new copies (delete / delete[]), null when absent
// or out of range.
#pragma once

#include <cstdint>

#include "AttributeValues.h"
#include "RecordList.h"

class Buffer;
class ObjectIdentifier;

class AttributeValueSet : public RecordList<AttributeValueSet, AttributeValue, 0x31, true> {
 public:
  using RecordList::RecordList;
  void addValue(const AttributeValue* value) { append(value); }
  AttributeValue* getValue(int32_t i) const { return get(i); }
};

class Attribute {
 public:
  Attribute() = default;
  ~Attribute();
  Attribute(const Attribute&) = delete;
  Attribute& operator=(const Attribute&) = delete;

  Attribute* clone() const;
  void setType(const char* dotted);  // null clears
  void setTypeOid(const ObjectIdentifier* oid);
  char* getTypeText() const;
  const ObjectIdentifier* getTypeRef() const { return type_; }
  uint8_t isType(const char* dotted) const;
  uint8_t isTypeOid(const ObjectIdentifier* oid) const;
  void setValues(const AttributeValueSet* values);  // a copy; null clears
  AttributeValueSet* getValues() const;
  const AttributeValueSet* getValuesRef() const { return values_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  // Definite or indefinite SEQUENCE { type, SET OF values }.
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  ObjectIdentifier* type_ = nullptr;
  AttributeValueSet* values_ = nullptr;
};

// Lookups by type shared by the SET and SEQUENCE forms.
template <typename Derived, uint8_t kTag, bool kIndefinite>
class AttributeCollection : public RecordList<Derived, Attribute, kTag, kIndefinite> {
 public:
  using RecordList<Derived, Attribute, kTag, kIndefinite>::RecordList;
  Attribute* getAttribute(int32_t i) const { return this->get(i); }
  uint8_t isTypeAt(int32_t i, const char* dotted) const {
    const Attribute* a = this->getRef(i);
    return a ? a->isType(dotted) : 0;
  }
  uint8_t isTypeOidAt(int32_t i, const ObjectIdentifier* oid) const {
    const Attribute* a = this->getRef(i);
    return a ? a->isTypeOid(oid) : 0;
  }
  // Deletes attribute i; later ones move down. 0 when i is out of range.
  uint8_t removeAt(int32_t i) { return this->remove(i) ? 1 : 0; }
};

class AttributeSet : public AttributeCollection<AttributeSet, 0x31, true> {
 public:
  using AttributeCollection::AttributeCollection;
  void add(const Attribute* attribute) { append(attribute); }
};

class AttributeList : public AttributeCollection<AttributeList, 0x30, false> {
 public:
  using AttributeCollection::AttributeCollection;
  void addAttribute(const Attribute* attribute) { append(attribute); }
};
