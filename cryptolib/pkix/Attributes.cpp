/*
 * Holds one attribute as an owned type OID and value set, and converts it to and from a SEQUENCE.
 * The header length comes from contentSize, so that method and encode must treat absent members
 * alike. Once decoding has read the header it discards both old members, so a failure can leave a
 * partial attribute.
 */
#include "Attributes.h"

#include "Buffer.h"
#include "ObjectIdentifier.h"

Attribute::~Attribute() {
  delete type_;
  delete values_;
}

Attribute* Attribute::clone() const {
  auto* c = new Attribute();
  if (type_) c->type_ = type_->clone();
  if (values_) c->values_ = values_->clone();
  return c;
}

void Attribute::setType(const char* dotted) {
  delete type_;
  type_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}

void Attribute::setTypeOid(const ObjectIdentifier* oid) {
  // Cloned before the delete because oid may be this object's own type_, obtained through
  // getTypeRef.
  ObjectIdentifier* fresh = oid ? oid->clone() : nullptr;
  delete type_;
  type_ = fresh;
}

char* Attribute::getTypeText() const { return type_ ? type_->toString() : nullptr; }

uint8_t Attribute::isType(const char* dotted) const {
  return type_ && dotted ? type_->equalsText(dotted) : 0;
}

uint8_t Attribute::isTypeOid(const ObjectIdentifier* oid) const {
  return type_ && oid ? type_->equals(oid) : 0;
}

void Attribute::setValues(const AttributeValueSet* values) {
  AttributeValueSet* fresh = values ? values->clone() : nullptr;
  delete values_;
  values_ = fresh;
}

AttributeValueSet* Attribute::getValues() const { return values_ ? values_->clone() : nullptr; }

uint32_t Attribute::contentSize(Buffer* b) const {
  uint32_t n = type_ ? b->sizeOfObjectIdentifier(type_) : 0;
  // Absent values count as an empty SET, 31 00.
  n += values_ ? values_->getEncodedSize(b) : b->sizeOfSet(0);
  return n;
}

uint32_t Attribute::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void Attribute::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (type_) b->writeObjectIdentifier(type_);
  if (values_)
    values_->encode(b);
  else
    b->writeSetHeader(0);
}

bool Attribute::decode(Buffer* b) {
  uint32_t length = 0;
  uint8_t definite = 255;
  if (!b->readSequenceHeaderEx(&length, &definite)) return false;
  const uint32_t end = b->getPosition() + length;
  delete type_;
  delete values_;
  // A failed type read returns before values_ is reassigned; the destructor would then delete it
  // twice.
  values_ = nullptr;
  type_ = new ObjectIdentifier();
  if (!b->readObjectIdentifier(type_) || type_->hasError()) return false;
  values_ = new AttributeValueSet();
  if (!values_->decode(b)) return false;
  // Definite content at position 10 with length 20 must end at 30.
  return definite ? b->getPosition() == end : b->readEndOfContents();
}
