// ESS signing-certificate attribute values: SigningCertificate (RFC 2634,
// the value of 1.2.840.113549.1.9.16.2.12) with its ESSCertID items, and
// SigningCertificateV2 (RFC 5035, 1.2.840.113549.1.9.16.2.47) with its
// ESSCertIDv2 items, and the IssuerSerial that names a certificate inside
// them. A verifier compares each certHash with the hash of the signer's
// certificate and the IssuerSerial with its issuer and serial number.
//
//   IssuerSerial        SEQUENCE { issuer GeneralNames, serialNumber INTEGER }
//   ESSCertID           SEQUENCE { certHash OCTET STRING, issuerSerial OPTIONAL }
//   ESSCertIDv2         SEQUENCE { hashAlgorithm AlgorithmIdentifier DEFAULT
//                       sha256, certHash OCTET STRING, issuerSerial OPTIONAL }
//   SigningCertificate  SEQUENCE { certs SEQUENCE OF ESSCertID,
//                       policies PolicyInformation OPTIONAL }
//   SigningCertificateV2 SEQUENCE { certs SEQUENCE OF ESSCertIDv2,
//                       policies SEQUENCE OF PolicyInformation OPTIONAL }
//
// The policies of SigningCertificate are one PolicyInformation on the wire,
// not RFC 2634's SEQUENCE OF: a value in the RFC form does not decode.
// An ESSCertIDv2 without hashAlgorithm decodes with SHA-256 and is written
// back with it (and NULL parameters): such a value does not re-encode to
// the bytes it came from. Serial numbers are strict DER INTEGERs.
//
// Decoding is bounded: every member must end inside its SEQUENCE and the
// SEQUENCE exactly after its last member; an element left unread fails.
//
// Results: decoders true or false, keeping what was decoded before a
// failure for the destructor; getters return new copies (delete /
// delete[]), null when absent; ...Ref getters return the stored member;
// setters store copies, null clears.
#pragma once

#include <cstdint>

#include "BigInteger.h"
#include "GeneralName.h"
#include "Policies.h"
#include "RecordList.h"

class AlgorithmIdentifier;
class Buffer;

// RFC 5035 IssuerSerial.
class IssuerSerial {
 public:
  IssuerSerial() = default;
  ~IssuerSerial();
  IssuerSerial(const IssuerSerial&) = delete;
  IssuerSerial& operator=(const IssuerSerial&) = delete;

  IssuerSerial* clone() const;
  void setIssuer(const GeneralNames* issuer);
  GeneralNames* getIssuer() const;
  const GeneralNames* getIssuerRef() const { return issuer_; }
  void setSerialNumber(const BigInteger& serial) { serial_ = serial; }
  void setSerialNumberWord(unsigned long word) { serial_.setWord(word); }
  BigInteger getSerialNumber() const { return serial_; }
  const BigInteger& getSerialNumberRef() const { return serial_; }
  // Radix 10 or 16 (the text of TBSCertificate::getSerialNumberText);
  // null for any other radix.
  char* getSerialNumberText(int radix) const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  GeneralNames* issuer_ = nullptr;
  BigInteger serial_;
};

namespace pkix {

// The members both certificate identifiers share: the certificate hash and
// the optional IssuerSerial.
class EssCertHash {
 public:
  ~EssCertHash();
  EssCertHash(const EssCertHash&) = delete;
  EssCertHash& operator=(const EssCertHash&) = delete;

  // A copy of n bytes; null leaves no hash (written as 05 00).
  void setCertHash(const uint8_t* bytes, uint32_t n);
  uint8_t* getCertHash() const;
  const uint8_t* getCertHashRef() const { return hash_; }
  uint32_t getCertHashLength() const { return hashLength_; }
  void setIssuerSerial(const IssuerSerial* issuerSerial);
  IssuerSerial* getIssuerSerial() const;
  const IssuerSerial* getIssuerSerialRef() const { return issuerSerial_; }

  // The length of the SEQUENCE header at the read position; the position
  // is left where it was. 0 when no SEQUENCE header can be read there.
  static uint32_t peekLength(Buffer* b);

 protected:
  EssCertHash() = default;
  void copyInto(EssCertHash* c) const;
  uint32_t membersSize(Buffer* b) const;
  void encodeMembers(Buffer* b) const;
  // certHash, then an IssuerSerial when the SEQUENCE goes on; both must
  // end at end.
  bool decodeMembers(Buffer* b, uint32_t end);

 private:
  uint8_t* hash_ = nullptr;
  uint32_t hashLength_ = 0;
  IssuerSerial* issuerSerial_ = nullptr;
};

}  // namespace pkix

// RFC 2634 ESSCertID: a SHA-1 certificate hash.
class ESSCertID : public pkix::EssCertHash {
 public:
  ESSCertID() = default;

  ESSCertID* clone() const;
  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);
};

// RFC 5035 ESSCertIDv2: a certificate hash under its hash algorithm.
class ESSCertIDv2 : public pkix::EssCertHash {
 public:
  static constexpr const char* kDefaultHashAlgorithm = "2.16.840.1.101.3.4.2.1";  // SHA-256

  ESSCertIDv2() = default;
  ~ESSCertIDv2();

  ESSCertIDv2* clone() const;
  // Both clear with a typed null (a bare nullptr names neither).
  void setHashAlgorithm(const AlgorithmIdentifier* algorithm);
  // A new identifier of that OID (NULL parameters).
  void setHashAlgorithm(const char* dotted);
  AlgorithmIdentifier* getHashAlgorithm() const;
  const AlgorithmIdentifier* getHashAlgorithmRef() const { return hashAlgorithm_; }
  // Dotted text of the algorithm, null without one.
  char* getHashAlgorithmOid() const;

  // A held algorithm is always written, SHA-256 too.
  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  AlgorithmIdentifier* hashAlgorithm_ = nullptr;
};

class ESSCertIDList : public RecordList<ESSCertIDList, ESSCertID, 0x30> {
 public:
  using RecordList::RecordList;
  void add(const ESSCertID* item) { append(item); }
};

class ESSCertIDv2List : public RecordList<ESSCertIDv2List, ESSCertIDv2, 0x30> {
 public:
  using RecordList::RecordList;
  void add(const ESSCertIDv2* item) { append(item); }
};

namespace pkix {

// SEQUENCE { certs, policies OPTIONAL }: the shape of both attribute values
// (defined for the two of them in EssAttributes.cpp).
template <typename Derived, typename Certs, typename Policies>
class CertsAndPolicies {
 public:
  CertsAndPolicies() = default;
  ~CertsAndPolicies();
  CertsAndPolicies(const CertsAndPolicies&) = delete;
  CertsAndPolicies& operator=(const CertsAndPolicies&) = delete;

  Derived* clone() const;
  void setCerts(const Certs* certs);
  Certs* getCerts() const;
  const Certs* getCertsRef() const { return certs_; }
  void setPolicies(const Policies* policies);
  Policies* getPolicies() const;
  const Policies* getPoliciesRef() const { return policies_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  Certs* certs_ = nullptr;
  Policies* policies_ = nullptr;
};

}  // namespace pkix

// RFC 2634 SigningCertificate, with the policies as one PolicyInformation.
class SigningCertificate
    : public pkix::CertsAndPolicies<SigningCertificate, ESSCertIDList, PolicyInformation> {};

// RFC 5035 SigningCertificateV2.
class SigningCertificateV2
    : public pkix::CertsAndPolicies<SigningCertificateV2, ESSCertIDv2List, CertificatePolicies> {};
