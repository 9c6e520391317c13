// TBSCertificate, the signed body of an X.509 certificate (RFC 5280), and
// Validity, its pair of times.
//
// Decoding is bounded by the body's SEQUENCE: every element must lie inside
// it, in RFC order, and the body must end exactly after its last element; an
// element left unread (after the SPKI of a v1 body, after the extensions, or
// of an unknown tag) fails the decode. An explicit version 0 is written back.
// Unique identifiers are [1] and [2] IMPLICIT BIT STRING (tags 0x81, 0x82).
//
// Results: decoders true or false, keeping what was decoded before a failure
// for the destructor; getters return new copies (delete / delete[]), null
// when absent; setters store copies, null clears.
#pragma once

#include <cstdint>

#include "BigInteger.h"

class AlgorithmIdentifier;
class Buffer;
class Extensions;
class Name;
class SubjectPublicKeyInfo;
class TimeValue;

class Validity {
 public:
  Validity() = default;
  ~Validity();
  Validity(const Validity&) = delete;
  Validity& operator=(const Validity&) = delete;

  Validity* clone() const;
  void setNotBefore(const TimeValue* t);
  TimeValue* getNotBefore() const;
  const TimeValue* getNotBeforeRef() const { return notBefore_; }
  void setNotAfter(const TimeValue* t);
  TimeValue* getNotAfter() const;
  const TimeValue* getNotAfterRef() const { return notAfter_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  TimeValue* notBefore_ = nullptr;
  TimeValue* notAfter_ = nullptr;
};

class TBSCertificate {
 public:
  TBSCertificate() = default;
  ~TBSCertificate();
  TBSCertificate(const TBSCertificate&) = delete;
  TBSCertificate& operator=(const TBSCertificate&) = delete;

  TBSCertificate* clone() const;

  // 0 = v1, 1 = v2, 2 = v3 (the constructor's value).
  void setVersion(int32_t v) { version_ = v; }
  int32_t getVersion() const { return version_; }
  // Set when a decoded body stated version 0 explicitly.
  uint32_t getVersionWritten() const { return versionWritten_; }

  void setSerialNumber(const BigInteger& serial) { serial_ = serial; }
  void setSerialNumber(unsigned long word) { serial_.setWord(word); }
  BigInteger getSerialNumber() const { return serial_; }
  const BigInteger& getSerialNumberRef() const { return serial_; }
  char* getSerialNumberText(int radix) const;  // radix 10 or 16, else null

  void setSignature(const AlgorithmIdentifier* algorithm);
  void setSignature(const char* dotted);
  AlgorithmIdentifier* getSignature() const;
  const AlgorithmIdentifier* getSignatureRef() const { return signature_; }
  void setIssuer(const Name* name);
  Name* getIssuer() const;
  const Name* getIssuerRef() const { return issuer_; }
  void setValidity(const Validity* validity);
  Validity* getValidity() const;
  const Validity* getValidityRef() const { return validity_; }
  void setSubject(const Name* name);
  Name* getSubject() const;
  const Name* getSubjectRef() const { return subject_; }
  void setSubjectPublicKeyInfo(const SubjectPublicKeyInfo* spki);
  SubjectPublicKeyInfo* getSubjectPublicKeyInfo() const;
  const SubjectPublicKeyInfo* getSubjectPublicKeyInfoRef() const { return spki_; }
  void setIssuerUniqueID(const uint8_t* bytes, uint32_t n);  // null clears
  uint8_t* getIssuerUniqueID() const;
  uint32_t getIssuerUniqueIDLength() const { return issuerUid_.length; }
  void setSubjectUniqueID(const uint8_t* bytes, uint32_t n);
  uint8_t* getSubjectUniqueID() const;
  uint32_t getSubjectUniqueIDLength() const { return subjectUid_.length; }
  void setExtensions(const Extensions* extensions);
  Extensions* getExtensions() const;
  const Extensions* getExtensionsRef() const { return extensions_; }

  // The subject key's answer; 255 without a subject public key info.
  uint8_t isKeyEncodingMinimal() const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

  // Italian description for the user (new text, delete[]): version, serial,
  // subject, issuer, validity, signature algorithm and key length.
  char* describe() const;

 private:
  struct UniqueId {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    uint8_t unusedBits = 0;
  };
  static void setUniqueId(UniqueId& id, const uint8_t* bytes, uint32_t n, uint8_t unusedBits);
  uint32_t contentSize(Buffer* b) const;
  uint32_t versionSize(Buffer* b) const;
  bool writesVersion() const { return version_ != 0 || versionWritten_; }

  int32_t version_ = 2;
  uint32_t versionWritten_ = 0;
  BigInteger serial_;
  AlgorithmIdentifier* signature_ = nullptr;
  Name* issuer_ = nullptr;
  Validity* validity_ = nullptr;
  Name* subject_ = nullptr;
  SubjectPublicKeyInfo* spki_ = nullptr;
  UniqueId issuerUid_;
  UniqueId subjectUid_;
  Extensions* extensions_ = nullptr;
};
