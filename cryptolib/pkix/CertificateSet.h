// Certificate sets of signed messages: the CMS CertificateSet (RFC 5652,
// SET OF CertificateChoices), the PKCS#7 ExtendedCertificatesAndCertificates
// (RFC 2315, SET OF ExtendedCertificateOrCertificate), the PKCS#6 extended
// certificate, and the CMS escape alternatives for other certificate and
// revocation formats.
//
//   CertificateChoices  CHOICE { certificate (0x30), extendedCertificate
//       [0] (0xA0), v1AttrCert [1] (0xA1), v2AttrCert [2] (0xA2), other [3]
//       (0xA3) }, the last four IMPLICIT; any other tag fails. encode writes
//       the first alternative held in that order; the setters do not clear
//       the others.
//   ExtendedCertificateOrCertificate  CHOICE { certificate,
//       extendedCertificate [0] IMPLICIT }; 0xA0 decodes as the extended
//       certificate, any other element as a certificate.
//   ExtendedCertificate      SIGNED { ExtendedCertificateInfo }
//   ExtendedCertificateInfo  SEQUENCE { version INTEGER, certificate,
//       attributes SET OF Attribute }
//   OtherCertificateFormat / OtherRevocationInfoFormat  SEQUENCE { format
//       OBJECT IDENTIFIER, value ANY }: the value is kept as the bytes that
//       follow the OID up to the element's end, unread, and written back
//       as they came.
//
// Certificates in a set are decoded plainly (no digest kept); a certificate
// that does not decode (an EC key, PSS parameters: the AlgorithmIdentifier
// rule) fails the whole set.
//
// Results: decoders true or false (the signed records and choices 255 or
// 0), keeping what was decoded before a failure for the destructor;
// getters return new copies (delete / delete[]), null when absent; ...Ref
// getters return the stored member; setters store copies, null clears.
#pragma once

#include <cstdint>

#include "RecordList.h"
#include "SignedRecord.h"

class AttributeCertificate;
class AttributeCertificateV1;
class AttributeSet;
class Buffer;
class Certificate;
class ObjectIdentifier;

namespace pkix {

// SEQUENCE { format OBJECT IDENTIFIER, value }: both escape formats.
template <typename Derived>
class OtherFormat {
 public:
  OtherFormat() = default;
  ~OtherFormat();
  OtherFormat(const OtherFormat&) = delete;
  OtherFormat& operator=(const OtherFormat&) = delete;

  Derived* clone() const;
  void setFormat(const ObjectIdentifier* oid);  // null clears
  void setFormat(const char* dotted);           // null clears
  ObjectIdentifier* getFormat() const;
  char* getFormatText() const;
  const ObjectIdentifier* getFormatRef() const { return format_; }
  // The value: whole DER elements as they follow the OID (a copy of n
  // bytes; null clears).
  void setValue(const uint8_t* bytes, uint32_t n);
  const uint8_t* getValueRef() const { return value_; }
  uint32_t getValueLength() const { return valueLength_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const { encodeTagged(0x30, b); }
  void encodeTagged(uint8_t tag, Buffer* b) const;
  bool decode(Buffer* b) { return decodeTagged(0x30, b); }
  bool decodeTagged(uint8_t tag, Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  ObjectIdentifier* format_ = nullptr;
  uint8_t* value_ = nullptr;
  uint32_t valueLength_ = 0;
};

}  // namespace pkix

class OtherCertificateFormat : public pkix::OtherFormat<OtherCertificateFormat> {
 public:
  void setOtherCertFormat(const char* dotted) { setFormat(dotted); }
  char* getOtherCertFormat() const { return getFormatText(); }
  void setOtherCert(const uint8_t* bytes, uint32_t n) { setValue(bytes, n); }
  const uint8_t* getOtherCert() const { return getValueRef(); }
  uint32_t getOtherCertLength() const { return getValueLength(); }
};

class OtherRevocationInfoFormat : public pkix::OtherFormat<OtherRevocationInfoFormat> {
 public:
  void setOtherRevInfoFormat(const char* dotted) { setFormat(dotted); }
  char* getOtherRevInfoFormat() const { return getFormatText(); }
  void setOtherRevInfo(const uint8_t* bytes, uint32_t n) { setValue(bytes, n); }
  const uint8_t* getOtherRevInfo() const { return getValueRef(); }
  uint32_t getOtherRevInfoLength() const { return getValueLength(); }
};

class ExtendedCertificateInfo {
 public:
  ExtendedCertificateInfo() = default;
  ~ExtendedCertificateInfo();
  ExtendedCertificateInfo(const ExtendedCertificateInfo&) = delete;
  ExtendedCertificateInfo& operator=(const ExtendedCertificateInfo&) = delete;

  ExtendedCertificateInfo* clone() const;
  void setVersion(uint32_t version) { version_ = version; }
  uint32_t getVersion() const { return version_; }
  void setCertificate(const Certificate* certificate);
  Certificate* getCertificate() const;
  const Certificate* getCertificateRef() const { return certificate_; }
  void setAttributes(const AttributeSet* attributes);
  AttributeSet* getAttributes() const;
  const AttributeSet* getAttributesRef() const { return attributes_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  uint32_t version_ = 0;
  Certificate* certificate_ = nullptr;
  AttributeSet* attributes_ = nullptr;
};

// PKCS#6 ExtendedCertificate.
class ExtendedCertificate
    : public pkix::SignedRecord<ExtendedCertificate, ExtendedCertificateInfo> {
 public:
  void setExtendedCertificateInfo(const ExtendedCertificateInfo* info) { setBody(info); }
  ExtendedCertificateInfo* getExtendedCertificateInfo() const { return getBody(); }
  const ExtendedCertificateInfo* getExtendedCertificateInfoRef() const { return body_; }
  uint8_t decodeAndDigestTbs(SecureBuffer* b) { return decodeAndDigestBody(0x30, b); }
  uint8_t decodeAndDigestTbsTagged(uint8_t tag, SecureBuffer* b) {
    return decodeAndDigestBody(tag, b);
  }
};

class CertificateChoices {
 public:
  CertificateChoices() = default;
  ~CertificateChoices();
  CertificateChoices(const CertificateChoices&) = delete;
  CertificateChoices& operator=(const CertificateChoices&) = delete;

  CertificateChoices* clone() const;
  void setCertificate(const Certificate* certificate);
  Certificate* getCertificate() const;
  const Certificate* getCertificateRef() const { return certificate_; }
  void setExtendedCertificate(const ExtendedCertificate* certificate);
  ExtendedCertificate* getExtendedCertificate() const;
  const ExtendedCertificate* getExtendedCertificateRef() const { return extended_; }
  void setAttributeCertificateV1(const AttributeCertificateV1* certificate);
  AttributeCertificateV1* getAttributeCertificateV1() const;
  const AttributeCertificateV1* getAttributeCertificateV1Ref() const { return v1_; }
  void setAttributeCertificate(const AttributeCertificate* certificate);
  AttributeCertificate* getAttributeCertificate() const;
  const AttributeCertificate* getAttributeCertificateRef() const { return v2_; }
  void setOtherCertificate(const OtherCertificateFormat* other);
  OtherCertificateFormat* getOtherCertificate() const;
  const OtherCertificateFormat* getOtherCertificateRef() const { return other_; }

  // Nothing is written when no alternative is held (size 0).
  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b);

 private:
  void clear();

  Certificate* certificate_ = nullptr;
  ExtendedCertificate* extended_ = nullptr;
  AttributeCertificateV1* v1_ = nullptr;
  AttributeCertificate* v2_ = nullptr;
  OtherCertificateFormat* other_ = nullptr;
};

// SET OF CertificateChoices: the certificates [0] of CMS signed data
// (decodeTagged(0xA0)), definite or indefinite.
class CertificateSet : public RecordList<CertificateSet, CertificateChoices, 0x31, true> {
 public:
  using RecordList::RecordList;
  void add(const CertificateChoices* item) { append(item); }
};

class ExtendedCertificateOrCertificate {
 public:
  ExtendedCertificateOrCertificate() = default;
  ~ExtendedCertificateOrCertificate();
  ExtendedCertificateOrCertificate(const ExtendedCertificateOrCertificate&) = delete;
  ExtendedCertificateOrCertificate& operator=(const ExtendedCertificateOrCertificate&) = delete;

  ExtendedCertificateOrCertificate* clone() const;
  void setCertificate(const Certificate* certificate);
  // Null for an extended certificate.
  Certificate* getCertificate() const;
  const Certificate* getCertificateRef() const { return certificate_; }
  void setExtendedCertificate(const ExtendedCertificate* certificate);
  ExtendedCertificate* getExtendedCertificate() const;
  const ExtendedCertificate* getExtendedCertificateRef() const { return extended_; }

  // The certificate when held, else the extended certificate under 0xA0,
  // else nothing (size 0).
  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b);

 private:
  void clear();

  Certificate* certificate_ = nullptr;
  ExtendedCertificate* extended_ = nullptr;
};

// SET OF ExtendedCertificateOrCertificate: the certificates [0] of PKCS#7
// signed data, definite or indefinite.
class ExtendedCertificatesAndCertificates
    : public RecordList<ExtendedCertificatesAndCertificates, ExtendedCertificateOrCertificate, 0x31,
                        true> {
 public:
  using RecordList::RecordList;
  void add(const ExtendedCertificateOrCertificate* item) { append(item); }
};
