// Qualified-certificate statements (RFC 3739, ETSI EN 319 412-5): the
// qcStatements extension value as a SEQUENCE OF QCStatement, each a statement
// OID with optional information whose type the OID selects.
//
// The information of the statements this library reads is typed: the
// semantics of version 1 (SemanticsInformation), the transaction limit
// (MonetaryValue) and the retention period (a number of years). Compliance
// and the secure device carry no information; information after them fails
// the decode. The information of any other statement (QcType, QcPDS,
// semantics version 2...) is kept as the bytes received and written back
// unchanged; it has no typed value.
//
// Every decoder ends exactly at its element's end. Numbers are unsigned:
// negative amounts, exponents, retention periods and numeric currencies are
// refused. Getters return new copies (delete), null when absent.
#pragma once

#include <cstdint>

#include "GeneralName.h"
#include "RecordList.h"

class Buffer;
class ObjectIdentifier;

// CHOICE { alphabetic PrintableString, numeric INTEGER }; each setter clears
// the other form.
class Iso4217CurrencyCode {
 public:
  Iso4217CurrencyCode() = default;
  ~Iso4217CurrencyCode();
  Iso4217CurrencyCode(const Iso4217CurrencyCode&) = delete;
  Iso4217CurrencyCode& operator=(const Iso4217CurrencyCode&) = delete;

  Iso4217CurrencyCode* clone() const;
  void setAlphabetic(const char* code);  // null clears
  char* getAlphabetic() const;
  const char* getAlphabeticRef() const { return alphabetic_; }
  void setNumeric(uint32_t code);
  uint32_t getNumeric() const { return numeric_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  char* alphabetic_ = nullptr;
  uint32_t numeric_ = 0;
};

// SEQUENCE { currency, amount INTEGER, exponent INTEGER }: amount x
// 10^exponent units of the currency.
class MonetaryValue {
 public:
  MonetaryValue() = default;
  ~MonetaryValue();
  MonetaryValue(const MonetaryValue&) = delete;
  MonetaryValue& operator=(const MonetaryValue&) = delete;

  MonetaryValue* clone() const;
  void setCurrency(const Iso4217CurrencyCode* c);  // a copy; null clears
  Iso4217CurrencyCode* getCurrency() const;
  const Iso4217CurrencyCode* getCurrencyRef() const { return currency_; }
  void setAmount(uint32_t v) { amount_ = v; }
  uint32_t getAmount() const { return amount_; }
  void setExponent(uint32_t v) { exponent_ = v; }
  uint32_t getExponent() const { return exponent_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  Iso4217CurrencyCode* currency_ = nullptr;
  uint32_t amount_ = 0;
  uint32_t exponent_ = 0;
};

class NameRegistrationAuthorities
    : public RecordList<NameRegistrationAuthorities, GeneralName, 0x30> {
 public:
  using RecordList::RecordList;
  void add(const GeneralName* item) { append(item); }
};

// SEQUENCE { semanticsIdentifier OBJECT IDENTIFIER OPTIONAL,
// nameRegistrationAuthorities OPTIONAL }.
class SemanticsInformation {
 public:
  SemanticsInformation() = default;
  ~SemanticsInformation();
  SemanticsInformation(const SemanticsInformation&) = delete;
  SemanticsInformation& operator=(const SemanticsInformation&) = delete;

  SemanticsInformation* clone() const;
  void setSemanticsIdentifier(const char* dotted);  // null clears
  ObjectIdentifier* getSemanticsIdentifier() const;
  const ObjectIdentifier* getSemanticsIdentifierRef() const { return id_; }
  void setNameRegistrationAuthorities(const NameRegistrationAuthorities* a);  // copy; null clears
  NameRegistrationAuthorities* getNameRegistrationAuthorities() const;
  const NameRegistrationAuthorities* getNameRegistrationAuthoritiesRef() const {
    return authorities_;
  }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  ObjectIdentifier* id_ = nullptr;
  NameRegistrationAuthorities* authorities_ = nullptr;
};

// SEQUENCE { statementId OBJECT IDENTIFIER, statementInfo OPTIONAL }.
class QCStatement {
 public:
  static constexpr const char* kSemanticsV1 = "1.3.6.1.5.5.7.11.1";
  static constexpr const char* kCompliance = "0.4.0.1862.1.1";
  static constexpr const char* kSscd = "0.4.0.1862.1.4";
  static constexpr const char* kLimitValue = "0.4.0.1862.1.2";
  static constexpr const char* kRetentionPeriod = "0.4.0.1862.1.3";

  // The information a statement OID selects.
  enum class Kind { kNone, kSemantics, kLimit, kRetention, kOther };

  QCStatement() = default;
  ~QCStatement();
  QCStatement(const QCStatement&) = delete;
  QCStatement& operator=(const QCStatement&) = delete;

  QCStatement* clone() const;
  // Drops any information.
  void setStatementId(const char* dotted);  // null clears
  char* getStatementIdText() const;
  uint8_t isStatementId(const char* dotted) const;
  uint8_t isStatementIdOid(const ObjectIdentifier* oid) const;
  uint8_t hasSameStatementId(const QCStatement* other) const;
  Kind getKind() const;

  // Store a copy when the statement's OID selects that kind of information
  // (1); otherwise nothing changes (0). Null clears.
  uint8_t setStatementInfo(const SemanticsInformation* info);
  uint8_t setStatementInfo(const MonetaryValue* info);
  uint8_t setRetentionPeriod(uint32_t years);
  // A copy of the information when it is of that kind, else null.
  SemanticsInformation* getSemanticsInformation() const;
  MonetaryValue* getMonetaryValue() const;
  // False when the statement holds no retention period.
  bool getRetentionPeriod(uint32_t* years) const;
  // The information of another statement as received (null when none).
  const uint8_t* getRawInfoRef() const { return raw_; }
  uint32_t getRawInfoLength() const { return rawLength_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  void clearInfo();
  uint32_t infoSize(Buffer* b) const;

  ObjectIdentifier* id_ = nullptr;
  SemanticsInformation* semantics_ = nullptr;
  MonetaryValue* limit_ = nullptr;
  bool hasRetention_ = false;
  uint32_t retention_ = 0;
  uint8_t* raw_ = nullptr;
  uint32_t rawLength_ = 0;
};

class QCStatements : public RecordList<QCStatements, QCStatement, 0x30> {
 public:
  using RecordList::RecordList;
  void add(const QCStatement* item) { append(item); }
  // Whether item i's statement is that one; 0 when i is out of range or the
  // item has no OID.
  uint8_t isStatementId(int32_t i, const char* dotted) const;
  uint8_t isStatementId(int32_t i, const ObjectIdentifier* oid) const;
  uint8_t isStatementId(int32_t i, const QCStatement* other) const;
};
