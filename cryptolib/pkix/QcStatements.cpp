/*
 * Reads and writes the DER form of qualified-certificate statements and of the values they carry:
 * currency codes, monetary amounts and semantics information. A statement's identifier decides
 * which kind of information it may hold, so it has to be set before the information, and changing
 * it drops what was there. Decoding follows the same choice and keeps the bytes of an unknown
 * statement as received, so they can be written out unchanged. The nested decoders share one
 * buffer and check its position against the end of their own SEQUENCE.
 */
#include "QcStatements.h"

#include "Buffer.h"
#include "HeapCopy.h"
#include "ObjectIdentifier.h"
#include "PkixInternal.h"

using foundation::copyBytes;
using foundation::copyText;
using pkix::copyOf;
using pkix::peekTag;
using pkix::readHeaderOf;
using pkix::replaceWithCopy;

namespace {
// An INTEGER of 0 to 0xFFFFFFFF.
bool readUnsigned(Buffer* b, uint32_t* v) {
  // Read as 64 bits because the upper half of the range does not fit a signed 32-bit integer:
  // 4294967295 passes, 4294967296 and -1 are refused. On failure the target is left untouched.
  int64_t n = 0;
  if (!b->readInteger64(&n) || n < 0 || n > 0xFFFFFFFFLL) return false;
  *v = static_cast<uint32_t>(n);
  return true;
}
}  // namespace

// ------------------------------------------------------ Iso4217CurrencyCode

Iso4217CurrencyCode::~Iso4217CurrencyCode() { delete[] alphabetic_; }

Iso4217CurrencyCode* Iso4217CurrencyCode::clone() const {
  auto* c = new Iso4217CurrencyCode();
  c->alphabetic_ = copyText(alphabetic_);
  c->numeric_ = numeric_;
  return c;
}

void Iso4217CurrencyCode::setAlphabetic(const char* code) {
  // Copied before the old text is freed, so code may point into the current text. A null code
  // leaves the object in its numeric form with value 0.
  char* fresh = copyText(code);
  delete[] alphabetic_;
  alphabetic_ = fresh;
  numeric_ = 0;
}

char* Iso4217CurrencyCode::getAlphabetic() const { return copyText(alphabetic_); }

void Iso4217CurrencyCode::setNumeric(uint32_t code) {
  delete[] alphabetic_;
  alphabetic_ = nullptr;
  numeric_ = code;
}

uint32_t Iso4217CurrencyCode::getEncodedSize(Buffer* b) const {
  // A non-null alphabetic_ selects the text form, which is why setNumeric clears it. In DER "EUR"
  // as a PrintableString (tag 19) takes 5 bytes, and the number 978 takes 4 (02 02 03 D2).
  return alphabetic_ ? b->sizeOfTaggedText(alphabetic_, 19) : b->sizeOfInteger64(numeric_);
}

void Iso4217CurrencyCode::encode(Buffer* b) const {
  if (alphabetic_)
    b->writeTaggedText(alphabetic_, 19);
  else
    b->writeInteger64(numeric_);
}

bool Iso4217CurrencyCode::decode(Buffer* b) {
  // Frees the old text and nulls the pointer before readTaggedText stores a new one there.
  setNumeric(0);
  uint8_t t = 0;
  if (!peekTag(b, &t)) return false;
  if (t == 19) return b->readTaggedText(&alphabetic_, 19) && alphabetic_;
  return readUnsigned(b, &numeric_);
}

// ------------------------------------------------------------ MonetaryValue

MonetaryValue::~MonetaryValue() { delete currency_; }

MonetaryValue* MonetaryValue::clone() const {
  auto* c = new MonetaryValue();
  c->currency_ = copyOf(currency_);
  c->amount_ = amount_;
  c->exponent_ = exponent_;
  return c;
}

void MonetaryValue::setCurrency(const Iso4217CurrencyCode* c) { replaceWithCopy(currency_, c); }
Iso4217CurrencyCode* MonetaryValue::getCurrency() const { return copyOf(currency_); }

uint32_t MonetaryValue::contentSize(Buffer* b) const {
  // For "EUR", amount 500 and exponent 3 the DER parts are 5 + 4 + 3, a content of 12 bytes.
  return (currency_ ? currency_->getEncodedSize(b) : 0) + b->sizeOfInteger64(amount_) +
         b->sizeOfInteger64(exponent_);
}

uint32_t MonetaryValue::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void MonetaryValue::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  // A currency must be set if decode is to accept the result. Without one, decode would take the
  // amount for a numeric currency and the exponent for the amount, then find nothing left for the
  // exponent.
  if (currency_) currency_->encode(b);
  b->writeInteger64(amount_);
  b->writeInteger64(exponent_);
}

bool MonetaryValue::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  delete currency_;
  currency_ = new Iso4217CurrencyCode();
  // The tests against end before the integers keep a missing one from being read out of whatever
  // follows the SEQUENCE.
  return currency_->decode(b) && b->getPosition() < end && readUnsigned(b, &amount_) &&
         b->getPosition() < end && readUnsigned(b, &exponent_) && b->getPosition() == end;
}

// ----------------------------------------------------- SemanticsInformation

SemanticsInformation::~SemanticsInformation() {
  delete id_;
  delete authorities_;
}

SemanticsInformation* SemanticsInformation::clone() const {
  auto* c = new SemanticsInformation();
  c->id_ = copyOf(id_);
  c->authorities_ = copyOf(authorities_);
  return c;
}

void SemanticsInformation::setSemanticsIdentifier(const char* dotted) {
  delete id_;
  id_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}

ObjectIdentifier* SemanticsInformation::getSemanticsIdentifier() const { return copyOf(id_); }

void SemanticsInformation::setNameRegistrationAuthorities(const NameRegistrationAuthorities* a) {
  replaceWithCopy(authorities_, a);
}

NameRegistrationAuthorities* SemanticsInformation::getNameRegistrationAuthorities() const {
  return copyOf(authorities_);
}

uint32_t SemanticsInformation::contentSize(Buffer* b) const {
  return (id_ ? b->sizeOfObjectIdentifier(id_) : 0) +
         (authorities_ ? authorities_->getEncodedSize(b) : 0);
}

uint32_t SemanticsInformation::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void SemanticsInformation::encode(Buffer* b) const {
  b->writeSequenceHeader(contentSize(b));
  if (id_) b->writeObjectIdentifier(id_);
  if (authorities_) authorities_->encode(b);
}

bool SemanticsInformation::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  setSemanticsIdentifier(nullptr);
  setNameRegistrationAuthorities(nullptr);
  // Both fields are optional, so an empty SEQUENCE is valid and leaves both null.
  if (b->getPosition() == end) return true;
  uint8_t t = 0;
  if (!peekTag(b, &t)) return false;
  // Tag 6 is an OBJECT IDENTIFIER. With any other tag the first element is handed to the
  // authorities decoder, and id_ stays null.
  if (t == 6) {
    id_ = new ObjectIdentifier();
    if (!b->readObjectIdentifier(id_) || id_->hasError() || b->getPosition() > end) return false;
    if (b->getPosition() == end) return true;
  }
  authorities_ = new NameRegistrationAuthorities();
  return authorities_->decode(b) && b->getPosition() == end;
}

// -------------------------------------------------------------- QCStatement

QCStatement::~QCStatement() {
  clearInfo();
  delete id_;
}

// Also resets the pointers and the flag, because the statement lives on after setStatementId and
// decode call this.
void QCStatement::clearInfo() {
  delete semantics_;
  delete limit_;
  delete[] raw_;
  semantics_ = nullptr;
  limit_ = nullptr;
  raw_ = nullptr;
  rawLength_ = 0;
  hasRetention_ = false;
  retention_ = 0;
}

QCStatement* QCStatement::clone() const {
  auto* c = new QCStatement();
  c->id_ = copyOf(id_);
  c->semantics_ = copyOf(semantics_);
  c->limit_ = copyOf(limit_);
  c->hasRetention_ = hasRetention_;
  c->retention_ = retention_;
  c->raw_ = copyBytes(raw_, rawLength_);
  c->rawLength_ = raw_ ? rawLength_ : 0;
  return c;
}

void QCStatement::setStatementId(const char* dotted) {
  clearInfo();
  delete id_;
  id_ = dotted ? new ObjectIdentifier(dotted) : nullptr;
}

char* QCStatement::getStatementIdText() const { return id_ ? id_->toString() : nullptr; }

uint8_t QCStatement::isStatementId(const char* dotted) const {
  return id_ && dotted ? id_->equalsText(dotted) : 0;
}

uint8_t QCStatement::isStatementIdOid(const ObjectIdentifier* oid) const {
  // A missing identifier on either side gives 0, so two statements without identifiers do not
  // count as the same.
  return id_ && oid ? id_->equals(oid) : 0;
}

uint8_t QCStatement::hasSameStatementId(const QCStatement* other) const {
  return other ? isStatementIdOid(other->id_) : 0;
}

QCStatement::Kind QCStatement::getKind() const {
  if (!id_) return Kind::kNone;
  if (id_->equalsText(kSemanticsV1)) return Kind::kSemantics;
  // These two statements consist of the identifier alone, so they share kNone with a statement
  // that has no identifier: the setters refuse information for them, and decode fails if any
  // follows.
  if (id_->equalsText(kCompliance) || id_->equalsText(kSscd)) return Kind::kNone;
  if (id_->equalsText(kLimitValue)) return Kind::kLimit;
  if (id_->equalsText(kRetentionPeriod)) return Kind::kRetention;
  return Kind::kOther;
}

uint8_t QCStatement::setStatementInfo(const SemanticsInformation* info) {
  // A mismatch returns 0 and changes nothing. Under the right identifier a null info clears the
  // stored value and still returns 1.
  if (getKind() != Kind::kSemantics) return 0;
  replaceWithCopy(semantics_, info);
  return 1;
}

uint8_t QCStatement::setStatementInfo(const MonetaryValue* info) {
  if (getKind() != Kind::kLimit) return 0;
  replaceWithCopy(limit_, info);
  return 1;
}

uint8_t QCStatement::setRetentionPeriod(uint32_t years) {
  if (getKind() != Kind::kRetention) return 0;
  hasRetention_ = true;
  retention_ = years;
  return 1;
}

SemanticsInformation* QCStatement::getSemanticsInformation() const { return copyOf(semantics_); }
MonetaryValue* QCStatement::getMonetaryValue() const { return copyOf(limit_); }

bool QCStatement::getRetentionPeriod(uint32_t* years) const {
  // A separate flag is needed because 0 is a valid period and cannot mean "absent".
  if (!hasRetention_ || !years) return false;
  *years = retention_;
  return true;
}

// At most one kind of information is present, since the setters check the identifier's kind and a
// new identifier clears the rest. encode tests the members in this same order, so size and bytes
// agree.
uint32_t QCStatement::infoSize(Buffer* b) const {
  if (semantics_) return semantics_->getEncodedSize(b);
  if (limit_) return limit_->getEncodedSize(b);
  if (hasRetention_) return b->sizeOfInteger64(retention_);
  return rawLength_;
}

uint32_t QCStatement::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence((id_ ? b->sizeOfObjectIdentifier(id_) : 0) + infoSize(b));
}

void QCStatement::encode(Buffer* b) const {
  b->writeSequenceHeader((id_ ? b->sizeOfObjectIdentifier(id_) : 0) + infoSize(b));
  if (id_) b->writeObjectIdentifier(id_);
  if (semantics_)
    semantics_->encode(b);
  else if (limit_)
    limit_->encode(b);
  else if (hasRetention_)
    b->writeInteger64(retention_);
  else if (raw_ && rawLength_)
    b->putBytes(raw_, rawLength_);
}

bool QCStatement::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readHeaderOf(b, 0x30, &end)) return false;
  clearInfo();
  delete id_;
  id_ = new ObjectIdentifier();
  if (!b->readObjectIdentifier(id_) || id_->hasError() || b->getPosition() > end) return false;
  // Information may be absent for any identifier; the matching getter then reports none.
  if (b->getPosition() == end) return true;
  switch (getKind()) {
    case Kind::kSemantics:
      semantics_ = new SemanticsInformation();
      if (!semantics_->decode(b)) return false;
      break;
    case Kind::kLimit:
      limit_ = new MonetaryValue();
      if (!limit_->decode(b)) return false;
      break;
    case Kind::kRetention: {
      int32_t years = 0;
      if (!b->readInteger(&years) || years < 0) return false;
      hasRetention_ = true;
      retention_ = static_cast<uint32_t>(years);
      break;
    }
    case Kind::kOther: {
      // Kept as received: one element filling the rest of the statement.
      const uint32_t start = b->getPosition();
      uint8_t t = 0;
      uint32_t length = 0;
      // The element must end where the statement ends. With start 10 and end 20, a 2-byte header
      // moves the position to 12 and the length must be 8; the 10 bytes kept include that header,
      // so encode can write them back as they are.
      if (!b->readHeader(&t, &length) || b->getPosition() + length != end) return false;
      rawLength_ = end - start;
      raw_ = copyBytes(b->getData() + start, rawLength_);
      b->setPosition(end);
      break;
    }
    case Kind::kNone: return false;
  }
  // Catches information that decoded well but stopped short of the statement's end or ran past it.
  return b->getPosition() == end;
}

uint8_t QCStatements::isStatementId(int32_t i, const char* dotted) const {
  // The three overloads answer 0 when getRef gives null, the same result as for an identifier that
  // differs.
  const QCStatement* s = getRef(i);
  return s ? s->isStatementId(dotted) : 0;
}

uint8_t QCStatements::isStatementId(int32_t i, const ObjectIdentifier* oid) const {
  const QCStatement* s = getRef(i);
  return s ? s->isStatementIdOid(oid) : 0;
}

uint8_t QCStatements::isStatementId(int32_t i, const QCStatement* other) const {
  const QCStatement* s = getRef(i);
  return s ? s->hasSameStatementId(other) : 0;
}
