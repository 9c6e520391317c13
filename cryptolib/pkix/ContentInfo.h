// The outer wrapper of every PKCS#7 and CMS message and the PKCS#7 bodies:
//
//   ContentInfo       SEQUENCE { contentType OBJECT IDENTIFIER,
//                     content [0] EXPLICIT ANY DEFINED BY contentType
//                     OPTIONAL }
//   PlainData         the body of id-data: one OCTET STRING
//   PKCS7SignedData   RFC 2315 SignedData: SEQUENCE { version INTEGER,
//                     digestAlgorithms SET, contentInfo ContentInfo,
//                     certificates [0] IMPLICIT OPTIONAL, crls [1]
//                     IMPLICIT OPTIONAL, signerInfos SET }
//   PKCS7DigestedData / CMSDigestedData RFC 2315 / RFC 5652 DigestedData: SEQUENCE { version
//   INTEGER,
//                     digestAlgorithm, contentInfo ContentInfo (CMS:
//                     encapContentInfo), digest OCTET STRING }
//   TimeStampToken    a ContentInfo of signed data (RFC 3161)
//   TimeStampedData   RFC 5544 time-stamped data (TimeStampedData.h)
//
// The body is chosen by content type and, for signed and digested data,
// by the version the body starts with: signed data 1 is PKCS#7, 3 and 4
// CMS; digested data 0 is PKCS#7, 2 and 4 CMS. Signed data 1 that only
// the CMS form reads (a signer named by its subjectKeyIdentifier, content
// of a type other than those a ContentInfo holds) is read as CMS, its
// version 1 kept. Other versions, types this library does not read
// (enveloped data among them) and nesting deeper than kMaxNesting
// ContentInfos fail.
//
// Results of decode and decodeBorrowing: 1 decoded; 2 a certificate
// inside is not X.509 conforming (nothing after it was read); 0 not
// decodable. A definite element ends exactly at its length, an indefinite
// one with its own end-of-contents octets. Bytes after the outermost
// ContentInfo are the caller's: the position is left at its end.
//
// encode writes DER; encodeIndefinite makes only the outer SEQUENCE and the
// [0] indefinite (30 80 OID A0 80 body 00 00 00 00), the body in DER.
// Borrowing, copies and getters as in CmsContent.h.
#pragma once

#include <cstdint>
#include <functional>

#include "CmsContent.h"

class AlgorithmIdentifier;

class ContentInfo {
 public:
  // ContentInfos inside ContentInfos (signed or digested data) deeper than
  // this fail to decode.
  static constexpr int kMaxNesting = 16;
  // The content types of data and of signed data.
  static constexpr const char* kDataType = "1.2.840.113549.1.7.1";
  static constexpr const char* kSignedDataType = "1.2.840.113549.1.7.2";

  ContentInfo() = default;
  explicit ContentInfo(const char* contentType);
  virtual ~ContentInfo();
  ContentInfo(const ContentInfo&) = delete;
  ContentInfo& operator=(const ContentInfo&) = delete;

  virtual ContentInfo* clone() const;
  virtual uint32_t getEncodedSizeIndefinite(Buffer* b) const;
  virtual void encodeIndefinite(Buffer* b) const;
  virtual uint32_t getEncodedSize(Buffer* b) const;
  virtual void encode(Buffer* b) const;
  virtual uint8_t decode(Buffer* b) { return decodeImpl(b, false); }
  virtual uint8_t decodeBorrowing(Buffer* b) { return decodeImpl(b, true); }

  void setContentType(const char* dotted);  // null clears
  char* getContentTypeText() const;
  const ObjectIdentifier* getContentTypeRef() const { return contentType_; }
  bool isContentType(const char* dotted) const;
  // The version of the signed data a ContentInfo of n bytes holds (the
  // first INTEGER inside its [0]); SignedData::kNoVersion when the bytes
  // do not begin as a ContentInfo of signed data. Nothing else is read.
  static uint32_t peekSignedDataVersion(const uint8_t* bytes, uint32_t n);
  // Stores a clone (null clears).
  void setContent(const Content* content);
  Content* getContent() const;
  const Content* getContentRef() const { return content_; }

 private:
  uint32_t contentSize(Buffer* b) const;
  Content* newContent(Buffer* b) const;
  uint8_t decodeImpl(Buffer* b, bool borrow);

  ObjectIdentifier* contentType_ = nullptr;
  Content* content_ = nullptr;
};

class TimeStampToken : public ContentInfo {
 public:
  TimeStampToken() : ContentInfo(kSignedDataType) {}
  ~TimeStampToken() override;
};

class PlainData : public Content {
 public:
  PlainData() = default;
  ~PlainData() override;

  PlainData* clone() const override;
  uint32_t getEncodedSize(Buffer* b) const override;
  void encode(Buffer* b) const override;
  uint8_t decode(Buffer* b) override { return decodeImpl(b, false); }
  uint8_t decodeBorrowing(Buffer* b) override { return decodeImpl(b, true); }

  // A copy of n bytes (owned again); null: no data.
  void setData(const uint8_t* bytes, uint32_t n);
  uint8_t* getData() const;
  const uint8_t* getDataRef() const { return data_.bytes(); }
  // The data where the decoder found it, segments not joined.
  OctetRuns getDataRuns() const { return data_.view(); }
  uint32_t getLength() const { return data_.length; }
  uint8_t isBorrowed() const { return data_.borrowed; }

 private:
  uint8_t decodeImpl(Buffer* b, bool borrow);

  pkix::Octets data_;
};

// Base of the digested-data forms: no body of its own.
class DigestedData : public Content {
 public:
  explicit DigestedData(uint32_t version) : version_(version) {}
  ~DigestedData() override;

  Content* clone() const override { return nullptr; }
  uint32_t getEncodedSize(Buffer*) const override { return 0; }
  void encode(Buffer*) const override {}
  uint8_t decode(Buffer*) override { return 1; }
  uint8_t decodeBorrowing(Buffer*) override { return 1; }

  uint32_t getVersion() const { return version_; }
  void setDigestAlgorithm(const AlgorithmIdentifier* algorithm);
  AlgorithmIdentifier* getDigestAlgorithm() const;
  const AlgorithmIdentifier* getDigestAlgorithmRef() const { return digestAlgorithm_; }

  // As SignedData::peekVersion.
  static uint32_t peekVersion(Buffer* b) { return SignedData::peekVersion(b); }

  void setDigest(const uint8_t* bytes, uint32_t n);
  uint8_t* getDigest() const;
  const uint8_t* getDigestRef() const { return digest_; }
  uint32_t getDigestLength() const { return digestLength_; }

 protected:
  // SEQUENCE { version, digestAlgorithm, the inner element, digest }: the
  // inner element's size, writer and reader are the form's own.
  uint32_t digestedSize(Buffer* b, uint32_t inner) const;
  void encodeDigested(Buffer* b, uint32_t inner, const std::function<void()>& writeInner) const;
  uint8_t decodeDigested(Buffer* b, const std::function<uint8_t()>& readInner);
  void copyDigestedInto(DigestedData* c) const;

  uint32_t version_;
  AlgorithmIdentifier* digestAlgorithm_ = nullptr;
  uint8_t* digest_ = nullptr;
  uint32_t digestLength_ = 0;
};

class PKCS7DigestedData : public DigestedData {
 public:
  PKCS7DigestedData() : DigestedData(0) {}
  ~PKCS7DigestedData() override;

  PKCS7DigestedData* clone() const override;
  uint32_t getEncodedSize(Buffer* b) const override;
  void encode(Buffer* b) const override;
  uint8_t decode(Buffer* b) override { return decodeImpl(b, false); }
  uint8_t decodeBorrowing(Buffer* b) override { return decodeImpl(b, true); }

  void setContentInfo(const ContentInfo* contentInfo);
  ContentInfo* getContentInfo() const;
  const ContentInfo* getContentInfoRef() const { return contentInfo_; }

 private:
  uint32_t innerSize(Buffer* b) const { return contentInfo_ ? contentInfo_->getEncodedSize(b) : 0; }
  uint8_t decodeImpl(Buffer* b, bool borrow);

  ContentInfo* contentInfo_ = nullptr;
};

// RFC 5652 DigestedData: SEQUENCE { version INTEGER, digestAlgorithm,
// encapContentInfo, digest OCTET STRING }.
class CMSDigestedData : public DigestedData {
 public:
  CMSDigestedData() : DigestedData(4) {}
  ~CMSDigestedData() override;

  CMSDigestedData* clone() const override;
  uint32_t getEncodedSize(Buffer* b) const override;
  void encode(Buffer* b) const override;
  uint8_t decode(Buffer* b) override { return decodeImpl(b, false); }
  uint8_t decodeBorrowing(Buffer* b) override { return decodeImpl(b, true); }

  void setEncapContentInfo(const EncapsulatedContentInfo* eci);
  EncapsulatedContentInfo* getEncapContentInfo() const;
  const EncapsulatedContentInfo* getEncapContentInfoRef() const { return encapContentInfo_; }

 private:
  uint32_t innerSize(Buffer* b) const {
    return encapContentInfo_ ? encapContentInfo_->getEncodedSize(b) : 0;
  }
  uint8_t decodeImpl(Buffer* b, bool borrow);

  EncapsulatedContentInfo* encapContentInfo_ = nullptr;
};

// RFC 5652 EncryptedContentInfo: SEQUENCE { contentType OBJECT IDENTIFIER,
// contentEncryptionAlgorithm, encryptedContent [0] IMPLICIT OCTET STRING }.
// Read as primitive [0] (0x80), an untagged OCTET STRING, or a constructed
// [0] (0xA0, definite or indefinite) whose segments are joined; written as
// primitive [0]. A missing encrypted content does not decode.
class EncryptedContentInfo {
 public:
  EncryptedContentInfo() = default;
  ~EncryptedContentInfo();
  EncryptedContentInfo(const EncryptedContentInfo&) = delete;
  EncryptedContentInfo& operator=(const EncryptedContentInfo&) = delete;

  EncryptedContentInfo* clone() const;      // owns its bytes
  void setContentType(const char* dotted);  // null clears
  char* getContentType() const;
  void setContentEncryptionAlgorithm(const AlgorithmIdentifier* algorithm);
  AlgorithmIdentifier* getContentEncryptionAlgorithm() const;
  const AlgorithmIdentifier* getContentEncryptionAlgorithmRef() const { return algorithm_; }
  void setEncryptedContent(const uint8_t* bytes, uint32_t n);
  uint8_t* getEncryptedContent() const;
  const uint8_t* getEncryptedContentRef() const { return content_.data; }
  uint32_t getEncryptedContentLength() const { return content_.length; }
  uint8_t isBorrowed() const { return content_.borrowed; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b) { return decodeImpl(b, false); }
  uint8_t decodeBorrowing(Buffer* b) { return decodeImpl(b, true); }

 private:
  uint32_t contentSize(Buffer* b) const;
  uint8_t decodeImpl(Buffer* b, bool borrow);
  bool readSegments(Buffer* b);

  ObjectIdentifier* contentType_ = nullptr;
  AlgorithmIdentifier* algorithm_ = nullptr;
  pkix::Octets content_;
};

// RFC 5652 EncryptedData without unprotected attributes: SEQUENCE {
// version INTEGER, encryptedContentInfo }.
class EncryptedData : public Content {
 public:
  EncryptedData() = default;
  ~EncryptedData() override;

  EncryptedData* clone() const override;
  uint32_t getEncodedSize(Buffer* b) const override;
  void encode(Buffer* b) const override;
  uint8_t decode(Buffer* b) override { return decodeImpl(b, false); }
  uint8_t decodeBorrowing(Buffer* b) override { return decodeImpl(b, true); }

  void setVersion(uint32_t version) { version_ = version; }
  uint32_t getVersion() const { return version_; }
  void setEncryptedContentInfo(const EncryptedContentInfo* info);
  EncryptedContentInfo* getEncryptedContentInfo() const;
  const EncryptedContentInfo* getEncryptedContentInfoRef() const { return info_; }

 private:
  uint32_t contentSize(Buffer* b) const;
  uint8_t decodeImpl(Buffer* b, bool borrow);

  uint32_t version_ = 0;
  EncryptedContentInfo* info_ = nullptr;
};

class PKCS7SignedData : public SignedData {
 public:
  PKCS7SignedData() : SignedData(1) {}
  ~PKCS7SignedData() override;

  PKCS7SignedData* clone() const override;
  uint32_t getEncodedSize(Buffer* b) const override;
  void encode(Buffer* b) const override;
  uint8_t decode(Buffer* b) override { return decodeImpl(b, false); }
  uint8_t decodeBorrowing(Buffer* b) override { return decodeImpl(b, true); }

  void setContentInfo(const ContentInfo* contentInfo);
  ContentInfo* getContentInfo() const;
  const ContentInfo* getContentInfoRef() const { return contentInfo_; }
  void setCertificates(const ExtendedCertificatesAndCertificates* certificates);
  ExtendedCertificatesAndCertificates* getCertificates() const;
  const ExtendedCertificatesAndCertificates* getCertificatesRef() const { return certificates_; }
  void setCrls(const CertificateRevocationLists* crls);
  CertificateRevocationLists* getCrls() const;
  const CertificateRevocationLists* getCrlsRef() const { return crls_; }
  void setSignerInfos(const PKCS7SignerInfos* signers);
  PKCS7SignerInfos* getSignerInfos() const;
  const PKCS7SignerInfos* getSignerInfosRef() const { return signerInfos_; }

 private:
  uint8_t decodeImpl(Buffer* b, bool borrow);

  ContentInfo* contentInfo_ = nullptr;
  ExtendedCertificatesAndCertificates* certificates_ = nullptr;
  CertificateRevocationLists* crls_ = nullptr;
  PKCS7SignerInfos* signerInfos_ = nullptr;
};
