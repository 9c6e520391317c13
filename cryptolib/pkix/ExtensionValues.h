// Records of certificate and CRL extension values: AuthorityKeyIdentifier,
// BasicConstraints, AccessDescription with AuthorityInfoAccessSyntax (its
// SEQUENCE OF), and AnotherName, the otherName alternative of GeneralName.
//
// Every decoder is bounded by its SEQUENCE: what it does not understand, or
// anything left before the SEQUENCE's end, fails the decode. Results:
// decoders true or false, keeping what was decoded before a failure for the
// destructor; getters return new copies (delete / delete[]), null when absent.
#pragma once

#include <cstdint>

#include "BigInteger.h"
#include "RecordList.h"

class Buffer;
class GeneralName;
class GeneralNames;
class ObjectIdentifier;
class UTF8;

// otherName: a type OID and a value under [0] EXPLICIT. Two types are
// understood: the user principal name (UTF8String) and the directory-
// replication GUID (OCTET STRING, kept as bytes). The value of any other
// type is kept as the [0] content bytes received and written back unchanged.
class AnotherName {
 public:
  static constexpr const char* kPrincipalName = "1.3.6.1.4.1.311.20.2.3";
  static constexpr const char* kGuid = "1.3.6.1.4.1.311.25.1";

  AnotherName() = default;
  ~AnotherName();
  AnotherName(const AnotherName&) = delete;
  AnotherName& operator=(const AnotherName&) = delete;

  AnotherName* clone() const;
  // Changing the type drops the value.
  void setTypeId(const char* dotted);  // null clears
  char* getTypeIdText() const;
  // Principal name: UTF-8 text; GUID: the text's bytes; other types: nothing.
  void setValue(const char* text);
  // Principal name: a UTF8 object (delete); see getValueText.
  UTF8* getValue() const;
  // Principal name as UTF-8 text, GUID bytes with a 0 appended; null for
  // other types or without a value.
  char* getValueText() const;
  uint32_t getGuidLength() const { return guidLength_; }
  // The [0] content of a type not understood (null when none).
  const uint8_t* getRawValueRef() const { return raw_; }
  uint32_t getRawValueLength() const { return rawLength_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const { encodeTagged(0x30, b); }
  void encodeTagged(uint8_t tag, Buffer* b) const;
  bool decode(Buffer* b) { return decodeTagged(0x30, b); }
  bool decodeTagged(uint8_t tag, Buffer* b);

 private:
  void clearValue();
  uint32_t valueSize(Buffer* b) const;
  uint32_t contentSize(Buffer* b) const;

  ObjectIdentifier* typeId_ = nullptr;
  UTF8* principal_ = nullptr;
  uint8_t* guid_ = nullptr;
  uint32_t guidLength_ = 0;
  uint8_t* raw_ = nullptr;
  uint32_t rawLength_ = 0;
};

// SEQUENCE { [0] keyIdentifier OPTIONAL, [1] authorityCertIssuer and
// [2] authorityCertSerialNumber, both or neither }.
class AuthorityKeyIdentifier {
 public:
  AuthorityKeyIdentifier() = default;
  ~AuthorityKeyIdentifier();
  AuthorityKeyIdentifier(const AuthorityKeyIdentifier&) = delete;
  AuthorityKeyIdentifier& operator=(const AuthorityKeyIdentifier&) = delete;

  AuthorityKeyIdentifier* clone() const;
  void setKeyIdentifier(const uint8_t* bytes, uint32_t n);  // null clears
  uint8_t* getKeyIdentifier() const;
  const uint8_t* getKeyIdentifierRef() const { return keyIdentifier_; }
  uint32_t getKeyIdentifierLength() const { return keyIdentifierLength_; }
  // A copy of the names with the serial; null names clear both.
  void setAuthorityCertIssuerAndSerial(const GeneralNames* issuer, const BigInteger& serial);
  void setAuthorityCertIssuerAndSerialNumber(const GeneralNames* issuer, uint64_t serial);
  GeneralNames* getAuthorityCertIssuer() const;
  const GeneralNames* getAuthorityCertIssuerRef() const { return issuer_; }
  BigInteger getAuthorityCertSerialNumber() const { return serial_; }
  char* getAuthorityCertSerialText(int radix) const;  // radix 10 or 16, else null

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const { encodeTagged(0x30, b); }
  void encodeTagged(uint8_t tag, Buffer* b) const;
  bool decode(Buffer* b) { return decodeTagged(0x30, b); }
  bool decodeTagged(uint8_t tag, Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  uint8_t* keyIdentifier_ = nullptr;
  uint32_t keyIdentifierLength_ = 0;
  GeneralNames* issuer_ = nullptr;
  BigInteger serial_;
};

// SEQUENCE { cA BOOLEAN written only when set, pathLenConstraint INTEGER
// written only when present }. A path length is 0 to 0x7ffffffe; decoding
// refuses negative values and larger ones.
class BasicConstraints {
 public:
  static constexpr uint32_t kNoPathLength = 0x7fffffff;

  BasicConstraints() = default;
  BasicConstraints* clone() const;

  uint8_t isCA() const { return cA_; }
  void setCA(uint8_t flag) { cA_ = flag ? 0xFF : 0; }
  uint32_t getPathLenConstraint() const { return pathLength_; }
  // Values of kNoPathLength and above mean absent.
  void setPathLenConstraint(uint32_t n) { pathLength_ = n < kNoPathLength ? n : kNoPathLength; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  uint8_t cA_ = 0;
  uint32_t pathLength_ = kNoPathLength;
};

// SEQUENCE { accessMethod OBJECT IDENTIFIER, accessLocation GeneralName },
// either of them left out when absent.
class AccessDescription {
 public:
  static constexpr const char* kOcsp = "1.3.6.1.5.5.7.48.1";
  static constexpr const char* kCaIssuers = "1.3.6.1.5.5.7.48.2";

  AccessDescription() = default;
  ~AccessDescription();
  AccessDescription(const AccessDescription&) = delete;
  AccessDescription& operator=(const AccessDescription&) = delete;

  AccessDescription* clone() const;
  void setAccessMethod(const char* dotted);  // null clears
  char* getAccessMethod() const;
  uint8_t isAccessMethod(const char* dotted) const;
  void setAccessLocation(const GeneralName* location);  // a copy; null clears
  GeneralName* getAccessLocation() const;
  const GeneralName* getAccessLocationRef() const { return location_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  ObjectIdentifier* method_ = nullptr;
  GeneralName* location_ = nullptr;
};

class AuthorityInfoAccessSyntax
    : public RecordList<AuthorityInfoAccessSyntax, AccessDescription, 0x30> {
 public:
  using RecordList::RecordList;
  void add(const AccessDescription* item) { append(item); }
  // Whether item i's access method is that OID; 0 when i is out of range.
  uint8_t isAccessMethod(int32_t i, const char* dotted) const;
};
