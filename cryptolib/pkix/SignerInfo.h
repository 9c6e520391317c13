// Signer information of signed messages: the CMS SignerInfo (RFC 5652) with
// its SignerIdentifier choice, the PKCS#7 SignerInfo (RFC 2315, here
// PKCS7SignerInfo), the IssuerAndSerialNumber that names a signer's
// certificate, and the SET OF lists of both.
//
//   SignerInfo       SEQUENCE { version INTEGER, sid SignerIdentifier,
//                    digestAlgorithm, signedAttrs [0] IMPLICIT SET OF
//                    Attribute OPTIONAL, signatureAlgorithm, signature
//                    OCTET STRING, unsignedAttrs [1] IMPLICIT OPTIONAL }
//   PKCS7SignerInfo  the same with issuerAndSerialNumber in place of sid
//                    and the PKCS#7 member names; it also reads the
//                    indefinite form (30 80 ... 00 00)
//   SignerIdentifier CHOICE { issuerAndSerialNumber, subjectKeyIdentifier
//                    [0] IMPLICIT OCTET STRING (tag 0x80) }
//   IssuerAndSerialNumber SEQUENCE { issuer Name, serialNumber INTEGER }
//
// Signed attributes as received: a decoded signer keeps the bytes of its
// [0] element exactly as they came (from its tag byte to its end, lengths
// and attribute order as the signer wrote them). getSignedAttrsEncoding and
// getAuthenticatedAttributesEncoding give them with the first byte set to
// 0x31: the bytes the signature covers (RFC 5652 section 5.4). Verifiers
// digest these, never a re-encoding: a writer reproduces neither long-form
// or indefinite lengths nor a signer's own order. encode writes the kept
// bytes back; clone keeps them; setting the attributes drops them (the
// encoding of the set given is then used).
//
// The signature algorithm's parameters, when its algorithm has no
// parameter class here (RSA-PSS), are kept unread and written back as they
// came (AlgorithmIdentifier::decodeKeepingParameters): a verifier refuses
// such a signer by its algorithm instead of the whole envelope.
//
// Versions: SignerInfo 1 and PKCS7SignerInfo 0 after construction; read
// from INTEGERs of at most 4 bytes, any value kept and written back in its
// fewest bytes. Without signature bytes the signature's place holds 05 00.
// Serial numbers are strict DER INTEGERs. Attribute sets keep the values
// and order received, duplicates too.
//
// Decoding is bounded: every member must end inside the signer's SEQUENCE
// and the SEQUENCE exactly after the signature or the [1] set; anything
// else after the signature fails.
//
// Results: decoders give 1 or 255 on success, 0 on failure, keeping what
// was decoded before a failure for the destructor; getters return new
// copies (delete / delete[]), null when absent; ...Ref getters return the
// stored member; setters store copies, null clears.
#pragma once

#include <cstdint>

#include "Attributes.h"
#include "BigInteger.h"
#include "RecordList.h"

class AlgorithmIdentifier;
class Buffer;
class Name;

class IssuerAndSerialNumber {
 public:
  IssuerAndSerialNumber() = default;
  ~IssuerAndSerialNumber();
  IssuerAndSerialNumber(const IssuerAndSerialNumber&) = delete;
  IssuerAndSerialNumber& operator=(const IssuerAndSerialNumber&) = delete;

  IssuerAndSerialNumber* clone() const;
  void setIssuer(const Name* issuer);
  Name* getIssuer() const;
  const Name* getIssuerRef() const { return issuer_; }
  void setSerialNumber(const BigInteger& serial) { serial_ = serial; }
  void setSerialNumber(unsigned long word) { serial_.setWord(word); }
  BigInteger getSerialNumber() const { return serial_; }
  const BigInteger& getSerialNumberRef() const { return serial_; }
  // Radix 10 or 16 (the text of TBSCertificate::getSerialNumberText);
  // null for any other radix.
  char* getSerialNumberText(int radix) const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  Name* issuer_ = nullptr;
  BigInteger serial_;
};

// At most one alternative is held: each setter deletes the other. Tag 0x80
// decodes as a key identifier; any other element must be an
// IssuerAndSerialNumber. With neither, nothing is written (size 0).
class SignerIdentifier {
 public:
  SignerIdentifier() = default;
  ~SignerIdentifier();
  SignerIdentifier(const SignerIdentifier&) = delete;
  SignerIdentifier& operator=(const SignerIdentifier&) = delete;

  SignerIdentifier* clone() const;
  void setIssuerAndSerialNumber(const IssuerAndSerialNumber* id);
  IssuerAndSerialNumber* getIssuerAndSerialNumber() const;
  const IssuerAndSerialNumber* getIssuerAndSerialNumberRef() const { return issuerAndSerial_; }
  // A copy of n bytes; null stores no bytes (length 0).
  void setSubjectKeyIdentifier(const uint8_t* bytes, uint32_t n);
  uint8_t* getSubjectKeyIdentifier() const;
  const uint8_t* getSubjectKeyIdentifierRef() const { return keyId_; }
  uint32_t getSubjectKeyIdentifierLength() const { return keyIdLength_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b);

 private:
  void clear();

  IssuerAndSerialNumber* issuerAndSerial_ = nullptr;
  uint8_t* keyId_ = nullptr;
  uint32_t keyIdLength_ = 0;
};

namespace pkix {

// The members and the wire form both signer records share, under neutral
// names; SignerInfo and PKCS7SignerInfo give them their own. Defined for
// the two of them in SignerInfo.cpp.
template <typename Derived, typename Identifier>
class SignerRecord {
 public:
  ~SignerRecord();
  SignerRecord(const SignerRecord&) = delete;
  SignerRecord& operator=(const SignerRecord&) = delete;

  Derived* clone() const;
  void setVersion(uint32_t version) { version_ = version; }
  uint32_t getVersion() const { return version_; }
  // A new identifier of that OID (NULL parameters); null clears.
  void setDigestAlgorithm(const char* dotted);
  void setDigestAlgorithmId(const AlgorithmIdentifier* algorithm);
  AlgorithmIdentifier* getDigestAlgorithm() const;
  const AlgorithmIdentifier* getDigestAlgorithmRef() const { return digestAlgorithm_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;

 protected:
  explicit SignerRecord(uint32_t version) : version_(version) {}

  void setIdentifier(const Identifier* id);
  Identifier* getIdentifier() const;
  // Replaces the signed set and drops the bytes kept from a decode.
  void setSignedSet(const AttributeSet* attributes);
  AttributeSet* getSignedSet() const;
  uint8_t* signedSetEncoding(uint32_t* n) const;
  void setSignatureAlgorithmText(const char* dotted);
  void setSignatureAlgorithmCopy(const AlgorithmIdentifier* algorithm);
  AlgorithmIdentifier* getSignatureAlgorithmCopy() const;
  void setSignatureBytes(const uint8_t* bytes, uint32_t n);
  uint8_t* getSignatureBytes() const;
  void setUnsignedSet(const AttributeSet* attributes);
  AttributeSet* getUnsignedSet() const;
  // The SEQUENCE (also indefinite when allowed) and its members.
  uint8_t decodeRecord(Buffer* b, bool allowIndefinite);

  uint32_t version_;
  Identifier* id_ = nullptr;
  AlgorithmIdentifier* digestAlgorithm_ = nullptr;
  AttributeSet* signedAttrs_ = nullptr;
  uint8_t* signedBytes_ = nullptr;  // the [0] element as received
  uint32_t signedLength_ = 0;
  AlgorithmIdentifier* signatureAlgorithm_ = nullptr;
  uint8_t* signature_ = nullptr;
  uint32_t signatureLength_ = 0;
  AttributeSet* unsignedAttrs_ = nullptr;

 private:
  void clear();
  uint32_t contentSize(Buffer* b) const;
};

}  // namespace pkix

// RFC 5652 SignerInfo; definite length only.
class SignerInfo : public pkix::SignerRecord<SignerInfo, SignerIdentifier> {
 public:
  SignerInfo() : SignerRecord(1) {}
  explicit SignerInfo(uint32_t version) : SignerRecord(version) {}

  void setSid(const SignerIdentifier* sid) { setIdentifier(sid); }
  SignerIdentifier* getSid() const { return getIdentifier(); }
  const SignerIdentifier* getSidRef() const { return id_; }
  void setSignedAttrs(const AttributeSet* attributes) { setSignedSet(attributes); }
  AttributeSet* getSignedAttrs() const { return getSignedSet(); }
  const AttributeSet* getSignedAttrsRef() const { return signedAttrs_; }
  // The signed attributes as received with byte 0 set to 0x31, or the
  // SET encoding of a set given to setSignedAttrs: new bytes and their
  // length; null (and 0) without signed attributes.
  uint8_t* getSignedAttrsEncoding(uint32_t* n) const { return signedSetEncoding(n); }
  void setSignatureAlgorithm(const char* dotted) { setSignatureAlgorithmText(dotted); }
  void setSignatureAlgorithmId(const AlgorithmIdentifier* a) { setSignatureAlgorithmCopy(a); }
  AlgorithmIdentifier* getSignatureAlgorithm() const { return getSignatureAlgorithmCopy(); }
  const AlgorithmIdentifier* getSignatureAlgorithmRef() const { return signatureAlgorithm_; }
  // A copy of n bytes; null clears bytes and length.
  void setSignature(const uint8_t* bytes, uint32_t n) { setSignatureBytes(bytes, n); }
  uint8_t* getSignature() const { return getSignatureBytes(); }
  const uint8_t* getSignatureRef() const { return signature_; }
  uint32_t getSignatureLength() const { return signatureLength_; }
  void setUnsignedAttrs(const AttributeSet* attributes) { setUnsignedSet(attributes); }
  AttributeSet* getUnsignedAttrs() const { return getUnsignedSet(); }
  const AttributeSet* getUnsignedAttrsRef() const { return unsignedAttrs_; }

  uint8_t decode(Buffer* b) { return decodeRecord(b, false); }
};

// RFC 2315 SignerInfo; definite or indefinite length.
class PKCS7SignerInfo : public pkix::SignerRecord<PKCS7SignerInfo, IssuerAndSerialNumber> {
 public:
  PKCS7SignerInfo() : SignerRecord(0) {}

  void setIssuerAndSerialNumber(const IssuerAndSerialNumber* id) { setIdentifier(id); }
  IssuerAndSerialNumber* getIssuerAndSerialNumber() const { return getIdentifier(); }
  const IssuerAndSerialNumber* getIssuerAndSerialNumberRef() const { return id_; }
  void setAuthenticatedAttributes(const AttributeSet* a) { setSignedSet(a); }
  AttributeSet* getAuthenticatedAttributes() const { return getSignedSet(); }
  const AttributeSet* getAuthenticatedAttributesRef() const { return signedAttrs_; }
  // As SignerInfo::getSignedAttrsEncoding.
  uint8_t* getAuthenticatedAttributesEncoding(uint32_t* n) const { return signedSetEncoding(n); }
  void setDigestEncryptionAlgorithm(const char* dotted) { setSignatureAlgorithmText(dotted); }
  void setDigestEncryptionAlgorithmId(const AlgorithmIdentifier* a) {
    setSignatureAlgorithmCopy(a);
  }
  AlgorithmIdentifier* getDigestEncryptionAlgorithm() const { return getSignatureAlgorithmCopy(); }
  const AlgorithmIdentifier* getDigestEncryptionAlgorithmRef() const { return signatureAlgorithm_; }
  void setEncryptedDigest(const uint8_t* bytes, uint32_t n) { setSignatureBytes(bytes, n); }
  uint8_t* getEncryptedDigest() const { return getSignatureBytes(); }
  const uint8_t* getEncryptedDigestRef() const { return signature_; }
  uint32_t getEncryptedDigestLength() const { return signatureLength_; }
  void setUnauthenticatedAttributes(const AttributeSet* a) { setUnsignedSet(a); }
  AttributeSet* getUnauthenticatedAttributes() const { return getUnsignedSet(); }
  const AttributeSet* getUnauthenticatedAttributesRef() const { return unsignedAttrs_; }

  uint8_t decode(Buffer* b) { return decodeRecord(b, true); }
};

// SET OF SignerInfo (signerInfos of CMS signed data), written in list order.
class SignerInfos : public RecordList<SignerInfos, SignerInfo, 0x31> {
 public:
  using RecordList::RecordList;
};

// SET OF PKCS7SignerInfo, definite or indefinite.
class PKCS7SignerInfos : public RecordList<PKCS7SignerInfos, PKCS7SignerInfo, 0x31, true> {
 public:
  using RecordList::RecordList;
};
