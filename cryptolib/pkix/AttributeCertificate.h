// Attribute certificates: the RFC 3281 AttributeCertificate (version 2, the
// [2] alternative of a CMS certificate set) with its body
// AttributeCertificateInfo, the RFC 5652 AttributeCertificateV1 (the [1]
// alternative) with AttributeCertificateInfoV1, and their members Holder,
// AttCertIssuer, AttCertIssuerSerial, ObjectDigestInfo and
// AttCertValidityPeriod.
//
//   AttributeCertificateInfo   SEQUENCE { version INTEGER (1 = v2), holder,
//       issuer AttCertIssuer, signature AlgorithmIdentifier, serialNumber
//       INTEGER, attrCertValidityPeriod, attributes SEQUENCE OF Attribute,
//       issuerUniqueID BIT STRING OPTIONAL, extensions OPTIONAL }
//   AttributeCertificateInfoV1 SEQUENCE { version INTEGER DEFAULT 0 (written
//       only when above 0), subject CHOICE { baseCertificateID [0],
//       subjectName [1] } (each a constructed tag around the SEQUENCE),
//       issuer GeneralNames, then as above }
//   Holder        SEQUENCE { baseCertificateID [0] IMPLICIT, entityName [1]
//                 IMPLICIT GeneralNames, objectDigestInfo [2] IMPLICIT },
//                 each optional
//   AttCertIssuer CHOICE { v1Form GeneralNames, v2Form [0] IMPLICIT SEQUENCE
//                 { issuerName GeneralNames OPTIONAL, baseCertificateID [0]
//                 OPTIONAL, objectDigestInfo [1] OPTIONAL } }
//   AttCertIssuerSerial SEQUENCE { issuer GeneralNames, serial INTEGER,
//                 issuerUID BIT STRING OPTIONAL }
//   ObjectDigestInfo SEQUENCE { digestedObjectType ENUMERATED,
//                 otherObjectTypeID OBJECT IDENTIFIER OPTIONAL,
//                 digestAlgorithm, objectDigest BIT STRING }
//   AttCertValidityPeriod SEQUENCE { notBeforeTime GeneralizedTime,
//                 notAfterTime GeneralizedTime }
//
// Bit strings (issuerUniqueID, issuerUID, objectDigest) are whole bytes:
// one with unused bits is refused. Serial numbers are strict DER INTEGERs.
// Times are kept as their text; a text holding a 00 byte is refused. The
// ENUMERATED is written with one content byte and read with 0 or 1.
//
// Decoding is bounded: members in their order, each ending inside its
// container, the container ending exactly after its last member; an
// element out of place or left unread fails.
//
// Results: decoders true or false (the signed records 255 or 0), keeping
// what was decoded before a failure for the destructor; getters return new
// copies (delete / delete[]), null when absent; ...Ref getters return the
// stored member; setters store copies, null clears.
#pragma once

#include <cstdint>

#include "BigInteger.h"
#include "SignedRecord.h"

class AlgorithmIdentifier;
class AttributeList;
class Buffer;
class Extensions;
class GeneralNames;
class ObjectIdentifier;

class AttCertIssuerSerial {
 public:
  AttCertIssuerSerial() = default;
  ~AttCertIssuerSerial();
  AttCertIssuerSerial(const AttCertIssuerSerial&) = delete;
  AttCertIssuerSerial& operator=(const AttCertIssuerSerial&) = delete;

  AttCertIssuerSerial* clone() const;
  void setIssuer(const GeneralNames* issuer);
  GeneralNames* getIssuer() const;
  const GeneralNames* getIssuerRef() const { return issuer_; }
  void setSerial(const BigInteger& serial) { serial_ = serial; }
  void setSerial(unsigned long word) { serial_.setWord(word); }
  BigInteger getSerial() const { return serial_; }
  const BigInteger& getSerialRef() const { return serial_; }
  // A copy of n bytes; null clears.
  void setIssuerUid(const uint8_t* bytes, uint32_t n);
  uint8_t* getIssuerUid() const;
  const uint8_t* getIssuerUidRef() const { return uid_; }
  uint32_t getIssuerUidLength() const { return uidLength_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const { encodeTagged(0x30, b); }
  void encodeTagged(uint8_t tag, Buffer* b) const;
  bool decode(Buffer* b) { return decodeTagged(0x30, b); }
  bool decodeTagged(uint8_t tag, Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  GeneralNames* issuer_ = nullptr;
  BigInteger serial_;
  uint8_t* uid_ = nullptr;
  uint32_t uidLength_ = 0;
};

class ObjectDigestInfo {
 public:
  static constexpr uint8_t kPublicKey = 0;
  static constexpr uint8_t kPublicKeyCert = 1;
  static constexpr uint8_t kOtherObjectTypes = 2;

  ObjectDigestInfo() = default;
  ~ObjectDigestInfo();
  ObjectDigestInfo(const ObjectDigestInfo&) = delete;
  ObjectDigestInfo& operator=(const ObjectDigestInfo&) = delete;

  ObjectDigestInfo* clone() const;
  void setDigestedObjectType(uint8_t type) { type_ = type; }
  uint8_t getDigestedObjectType() const { return type_; }
  void setOtherObjectTypeId(const char* dotted);  // null clears
  char* getOtherObjectTypeId() const;
  const ObjectIdentifier* getOtherObjectTypeIdRef() const { return otherType_; }
  void setDigestAlgorithm(const AlgorithmIdentifier* algorithm);
  // A new identifier of that OID (NULL parameters); null clears.
  void setDigestAlgorithmText(const char* dotted);
  AlgorithmIdentifier* getDigestAlgorithm() const;
  const AlgorithmIdentifier* getDigestAlgorithmRef() const { return digestAlgorithm_; }
  char* getDigestAlgorithmText() const;
  void setObjectDigest(const uint8_t* bytes, uint32_t n);  // null clears
  uint8_t* getObjectDigest() const;
  const uint8_t* getObjectDigestRef() const { return digest_; }
  uint32_t getObjectDigestLength() const { return digestLength_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const { encodeTagged(0x30, b); }
  void encodeTagged(uint8_t tag, Buffer* b) const;
  bool decode(Buffer* b) { return decodeTagged(0x30, b); }
  bool decodeTagged(uint8_t tag, Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  uint8_t type_ = 0;
  ObjectIdentifier* otherType_ = nullptr;
  AlgorithmIdentifier* digestAlgorithm_ = nullptr;
  uint8_t* digest_ = nullptr;
  uint32_t digestLength_ = 0;
};

class Holder {
 public:
  Holder() = default;
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  Holder* clone() const;
  void setBaseCertificateID(const AttCertIssuerSerial* id);
  AttCertIssuerSerial* getBaseCertificateID() const;
  const AttCertIssuerSerial* getBaseCertificateIDRef() const { return baseCertificateId_; }
  void setEntityName(const GeneralNames* names);
  GeneralNames* getEntityName() const;
  const GeneralNames* getEntityNameRef() const { return entityName_; }
  void setObjectDigestInfo(const ObjectDigestInfo* info);
  ObjectDigestInfo* getObjectDigestInfo() const;
  const ObjectDigestInfo* getObjectDigestInfoRef() const { return objectDigestInfo_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  void clear();
  uint32_t contentSize(Buffer* b) const;

  AttCertIssuerSerial* baseCertificateId_ = nullptr;
  GeneralNames* entityName_ = nullptr;
  ObjectDigestInfo* objectDigestInfo_ = nullptr;
};

// v1Form when it is held; otherwise v2Form with the members held (an
// issuer holding nothing writes an empty v2Form, A0 00).
class AttCertIssuer {
 public:
  AttCertIssuer() = default;
  ~AttCertIssuer();
  AttCertIssuer(const AttCertIssuer&) = delete;
  AttCertIssuer& operator=(const AttCertIssuer&) = delete;

  AttCertIssuer* clone() const;
  void setV1Form(const GeneralNames* names);
  GeneralNames* getV1Form() const;
  const GeneralNames* getV1FormRef() const { return v1Form_; }
  void setIssuerName(const GeneralNames* names);
  GeneralNames* getIssuerName() const;
  const GeneralNames* getIssuerNameRef() const { return issuerName_; }
  void setBaseCertificateID(const AttCertIssuerSerial* id);
  AttCertIssuerSerial* getBaseCertificateID() const;
  const AttCertIssuerSerial* getBaseCertificateIDRef() const { return baseCertificateId_; }
  void setObjectDigestInfo(const ObjectDigestInfo* info);
  ObjectDigestInfo* getObjectDigestInfo() const;
  const ObjectDigestInfo* getObjectDigestInfoRef() const { return objectDigestInfo_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  void clear();
  uint32_t v2Size(Buffer* b) const;

  GeneralNames* v1Form_ = nullptr;
  GeneralNames* issuerName_ = nullptr;
  AttCertIssuerSerial* baseCertificateId_ = nullptr;
  ObjectDigestInfo* objectDigestInfo_ = nullptr;
};

class AttCertValidityPeriod {
 public:
  AttCertValidityPeriod() = default;
  ~AttCertValidityPeriod();
  AttCertValidityPeriod(const AttCertValidityPeriod&) = delete;
  AttCertValidityPeriod& operator=(const AttCertValidityPeriod&) = delete;

  AttCertValidityPeriod* clone() const;
  // GeneralizedTime texts ("20350101000000Z"); setters copy, null clears.
  void setNotBeforeTime(const char* text);
  char* getNotBeforeTime() const;
  const char* getNotBeforeTimeRef() const { return notBefore_; }
  void setNotAfterTime(const char* text);
  char* getNotAfterTime() const;
  const char* getNotAfterTimeRef() const { return notAfter_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  char* notBefore_ = nullptr;
  char* notAfter_ = nullptr;
};

namespace pkix {

// The members both attribute-certificate bodies end with: signature,
// serialNumber, validity period, attributes, issuerUniqueID, extensions.
class AttributeCertificateTail {
 public:
  ~AttributeCertificateTail();
  AttributeCertificateTail(const AttributeCertificateTail&) = delete;
  AttributeCertificateTail& operator=(const AttributeCertificateTail&) = delete;

  void setSignature(const AlgorithmIdentifier* algorithm);
  AlgorithmIdentifier* getSignature() const;
  const AlgorithmIdentifier* getSignatureRef() const { return signature_; }
  void setSerialNumber(const BigInteger& serial) { serial_ = serial; }
  void setSerialNumber(unsigned long word) { serial_.setWord(word); }
  BigInteger getSerialNumber() const { return serial_; }
  const BigInteger& getSerialNumberRef() const { return serial_; }
  char* getSerialNumberText(int radix) const;  // radix 10 or 16, else null
  void setAttrCertValidityPeriod(const AttCertValidityPeriod* period);
  AttCertValidityPeriod* getAttrCertValidityPeriod() const;
  const AttCertValidityPeriod* getAttrCertValidityPeriodRef() const { return validity_; }
  void setAttributes(const AttributeList* attributes);
  AttributeList* getAttributes() const;
  const AttributeList* getAttributesRef() const { return attributes_; }
  void setIssuerUniqueID(const uint8_t* bytes, uint32_t n);  // null clears
  uint8_t* getIssuerUniqueID() const;
  const uint8_t* getIssuerUniqueIDRef() const { return uid_; }
  uint32_t getIssuerUniqueIDLength() const { return uidLength_; }
  void setExtensions(const Extensions* extensions);
  Extensions* getExtensions() const;
  const Extensions* getExtensionsRef() const { return extensions_; }

 protected:
  AttributeCertificateTail() = default;
  void copyInto(AttributeCertificateTail* c) const;
  uint32_t tailSize(Buffer* b) const;
  void encodeTail(Buffer* b) const;
  // Reads the members up to end, which the last one must reach.
  bool decodeTail(Buffer* b, uint32_t end);

 private:
  void clearTail();

  AlgorithmIdentifier* signature_ = nullptr;
  BigInteger serial_;
  AttCertValidityPeriod* validity_ = nullptr;
  AttributeList* attributes_ = nullptr;
  uint8_t* uid_ = nullptr;
  uint32_t uidLength_ = 0;
  Extensions* extensions_ = nullptr;
};

}  // namespace pkix

class AttributeCertificateInfoV1 : public pkix::AttributeCertificateTail {
 public:
  AttributeCertificateInfoV1() = default;
  ~AttributeCertificateInfoV1();

  AttributeCertificateInfoV1* clone() const;
  void setVersion(int32_t version) { version_ = version; }
  int32_t getVersion() const { return version_; }
  // The subject is baseCertificateID when it is held, else subjectName.
  void setBaseCertificateID(const AttCertIssuerSerial* id);
  AttCertIssuerSerial* getBaseCertificateID() const;
  const AttCertIssuerSerial* getBaseCertificateIDRef() const { return baseCertificateId_; }
  void setSubjectName(const GeneralNames* names);
  GeneralNames* getSubjectName() const;
  const GeneralNames* getSubjectNameRef() const { return subjectName_; }
  void setIssuer(const GeneralNames* issuer);
  GeneralNames* getIssuer() const;
  const GeneralNames* getIssuerRef() const { return issuer_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t subjectSize(Buffer* b) const;
  uint32_t contentSize(Buffer* b) const;

  int32_t version_ = 0;
  AttCertIssuerSerial* baseCertificateId_ = nullptr;
  GeneralNames* subjectName_ = nullptr;
  GeneralNames* issuer_ = nullptr;
};

class AttributeCertificateInfo : public pkix::AttributeCertificateTail {
 public:
  AttributeCertificateInfo() = default;
  ~AttributeCertificateInfo();

  AttributeCertificateInfo* clone() const;
  void setVersion(int32_t version) { version_ = version; }
  int32_t getVersion() const { return version_; }
  void setHolder(const Holder* holder);
  Holder* getHolder() const;
  const Holder* getHolderRef() const { return holder_; }
  void setIssuer(const AttCertIssuer* issuer);
  AttCertIssuer* getIssuer() const;
  const AttCertIssuer* getIssuerRef() const { return issuer_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  int32_t version_ = 1;
  Holder* holder_ = nullptr;
  AttCertIssuer* issuer_ = nullptr;
};

// RFC 5652 AttributeCertificateV1 { acInfo, signatureAlgorithm, signature }.
class AttributeCertificateV1
    : public pkix::SignedRecord<AttributeCertificateV1, AttributeCertificateInfoV1> {
 public:
  void setAcinfo(const AttributeCertificateInfoV1* info) { setBody(info); }
  AttributeCertificateInfoV1* getAcinfo() const { return getBody(); }
  const AttributeCertificateInfoV1* getAcinfoRef() const { return body_; }
  uint8_t decodeAndDigest(SecureBuffer* b) { return decodeAndDigestBody(0x30, b); }
  uint8_t decodeAndDigestTagged(uint8_t tag, SecureBuffer* b) {
    return decodeAndDigestBody(tag, b);
  }
};

// RFC 3281 AttributeCertificate { acinfo, signatureAlgorithm, signatureValue }.
class AttributeCertificate
    : public pkix::SignedRecord<AttributeCertificate, AttributeCertificateInfo> {
 public:
  void setAcinfo(const AttributeCertificateInfo* info) { setBody(info); }
  AttributeCertificateInfo* getAcinfo() const { return getBody(); }
  const AttributeCertificateInfo* getAcinfoRef() const { return body_; }
  uint8_t decodeAndDigest(SecureBuffer* b) { return decodeAndDigestBody(0x30, b); }
  uint8_t decodeAndDigestTagged(uint8_t tag, SecureBuffer* b) {
    return decodeAndDigestBody(tag, b);
  }
};
