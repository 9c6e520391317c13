// OCSP request records (RFC 6960): OCSPRequest, its signed body TBSRequest
// with the RequestList of Request records, the optional Signature, and
// CertID, which names a certificate by the hashes of its issuer's name and
// key and its serial number (shared with the responses).
//
// Every decoder ends exactly at its element's end: bytes left inside an
// element, or an element out of place, fail the decode. A decoder keeps
// what it built before a failure for the destructor.
//
// Results: decoders and signing give non-zero on success, 0 on failure;
// getters return new copies (delete / delete[]), null when absent; ...Ref
// getters return the stored member.
#pragma once

#include <cstdint>

#include "BigInteger.h"
#include "Certificate.h"
#include "RecordList.h"

class AlgorithmIdentifier;
class BitString;
class Buffer;
class DigestInfo;
class Extensions;
class GeneralName;
class SecureBuffer;

// SEQUENCE { hashAlgorithm AlgorithmIdentifier, issuerNameHash OCTET STRING,
// issuerKeyHash OCTET STRING, serialNumber INTEGER }. The outer tag is not
// tested on decode (0x30 is written). Both hashes have one length: a decode
// whose hashes differ in length fails, and a CertID whose setters left two
// lengths has no encoding (size 0, nothing written).
class CertID {
 public:
  CertID() = default;
  ~CertID();
  CertID(const CertID&) = delete;
  CertID& operator=(const CertID&) = delete;

  CertID* clone() const;
  void setHashAlgorithm(const char* dotted);  // null clears
  void setHashAlgorithmId(const AlgorithmIdentifier* a);
  AlgorithmIdentifier* getHashAlgorithm() const;
  const AlgorithmIdentifier* getHashAlgorithmRef() const { return hashAlgorithm_; }
  // Copies of n bytes; null clears that hash.
  void setIssuerNameHash(const uint8_t* bytes, uint32_t n);
  void setIssuerKeyHash(const uint8_t* bytes, uint32_t n);
  uint8_t* getIssuerNameHash() const;
  uint8_t* getIssuerKeyHash() const;
  const uint8_t* getIssuerNameHashRef() const { return nameHash_; }
  const uint8_t* getIssuerKeyHashRef() const { return keyHash_; }
  // The length both hashes share (the one set when the other is absent);
  // 0 when they differ.
  uint32_t getHashLength() const;
  void setSerialNumber(const BigInteger& serial) { serial_ = serial; }
  void setSerialNumberWord(unsigned long word) { serial_.setWord(word); }
  BigInteger getSerialNumber() const { return serial_; }
  const BigInteger& getSerialNumberRef() const { return serial_; }
  char* getSerialNumberText(int radix) const;  // radix 10 or 16, else null

  // Whether the record has an encoding: an algorithm and hashes of one length.
  bool isEncodable() const;
  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  AlgorithmIdentifier* hashAlgorithm_ = nullptr;
  uint8_t* nameHash_ = nullptr;
  uint32_t nameHashLength_ = 0;
  uint8_t* keyHash_ = nullptr;
  uint32_t keyHashLength_ = 0;
  BigInteger serial_;
};

// SEQUENCE { reqCert CertID, singleRequestExtensions [0] EXPLICIT
// Extensions OPTIONAL }.
class Request {
 public:
  Request() = default;
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  Request* clone() const;
  void setReqCert(const CertID* id);  // a copy; null clears
  CertID* getReqCert() const;
  const CertID* getReqCertRef() const { return reqCert_; }
  void setSingleRequestExtensions(const Extensions* e);
  Extensions* getSingleRequestExtensions() const;
  const Extensions* getSingleRequestExtensionsRef() const { return extensions_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  CertID* reqCert_ = nullptr;
  Extensions* extensions_ = nullptr;
};

class RequestList : public RecordList<RequestList, Request, 0x30> {
 public:
  using RecordList::RecordList;
  void add(const Request* item) { append(item); }
};

// SEQUENCE { version [0] EXPLICIT INTEGER OPTIONAL, requestorName [1]
// EXPLICIT GeneralName OPTIONAL, requestList SEQUENCE OF Request,
// requestExtensions [2] EXPLICIT Extensions OPTIONAL }. The version is
// written when it is not 0 or when it was decoded.
class TBSRequest {
 public:
  TBSRequest() = default;
  ~TBSRequest();
  TBSRequest(const TBSRequest&) = delete;
  TBSRequest& operator=(const TBSRequest&) = delete;

  TBSRequest* clone() const;
  void setVersion(uint32_t v) { version_ = v; }
  uint32_t getVersion() const { return version_; }
  uint8_t isVersionPresent() const { return versionPresent_; }
  void setRequestorName(const GeneralName* name);  // a copy; null clears
  GeneralName* getRequestorName() const;
  const GeneralName* getRequestorNameRef() const { return requestorName_; }
  void setRequestList(const RequestList* list);
  RequestList* getRequestList() const;
  const RequestList* getRequestListRef() const { return requestList_; }
  void setRequestExtensions(const Extensions* e);
  Extensions* getRequestExtensions() const;
  const Extensions* getRequestExtensionsRef() const { return extensions_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  bool versionWritten() const { return version_ != 0 || versionPresent_; }
  uint32_t contentSize(Buffer* b) const;

  uint32_t version_ = 0;
  GeneralName* requestorName_ = nullptr;
  RequestList* requestList_ = nullptr;
  Extensions* extensions_ = nullptr;
  uint8_t versionPresent_ = 0;
};

// SEQUENCE { signatureAlgorithm AlgorithmIdentifier, signature BIT STRING,
// certs [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }. The signature is
// whole bytes: a BIT STRING with unused bits is refused.
class Signature {
 public:
  Signature() = default;
  ~Signature();
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;

  Signature* clone() const;
  void setSignatureAlgorithm(const char* dotted);  // null clears
  void setSignatureAlgorithmId(const AlgorithmIdentifier* a);
  AlgorithmIdentifier* getSignatureAlgorithm() const;
  const AlgorithmIdentifier* getSignatureAlgorithmRef() const { return algorithm_; }
  // The signature bits: a copy of n bytes (null clears).
  void setSignature(const uint8_t* bytes, uint32_t n);
  uint8_t* getSignature() const;
  const uint8_t* getSignatureRef() const { return signature_; }
  uint32_t getSignatureLength() const { return signatureLength_; }
  void setCerts(const Certificates* certs);  // a copy; null clears
  Certificates* getCerts() const;
  const Certificates* getCertsRef() const { return certs_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  uint8_t* signature_ = nullptr;
  uint32_t signatureLength_ = 0;
  AlgorithmIdentifier* algorithm_ = nullptr;
  Certificates* certs_ = nullptr;
};

// SEQUENCE { tbsRequest TBSRequest, optionalSignature [0] EXPLICIT
// Signature OPTIONAL }.
class OCSPRequest {
 public:
  OCSPRequest() = default;
  ~OCSPRequest();
  OCSPRequest(const OCSPRequest&) = delete;
  OCSPRequest& operator=(const OCSPRequest&) = delete;

  OCSPRequest* clone() const;
  // Both drop the kept digest.
  void setTbsRequest(const TBSRequest* tbs);  // a copy; null clears
  TBSRequest* getTbsRequest() const;
  const TBSRequest* getTbsRequestRef() const { return tbs_; }
  // Both create the Signature when there is none.
  void setSignatureAlgorithmId(const AlgorithmIdentifier* a);
  void setCerts(const Certificates* certs);
  Signature* getOptionalSignature() const;
  const Signature* getOptionalSignatureRef() const { return signature_; }
  void setOptionalSignature(const Signature* s);  // a copy; null clears
  const DigestInfo* getTbsDigestRef() const { return tbsDigest_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b);
  // Decodes, and for a signed request keeps the digest of the TBSRequest
  // bytes as they stand in the buffer (made by its device with the
  // signature's digest). An unsigned request keeps none. 0 when the decode
  // or the digest fails.
  uint8_t decodeAndDigestTbs(SecureBuffer* b);
  // Signs the TBSRequest through the buffer's device (its selected private
  // key) when the Signature holds no bits, then appends the request, always
  // with its [0] Signature. 255; 0 without a Signature or an algorithm, or
  // when signing fails (the buffer is then as it was).
  uint8_t signAndEncode(SecureBuffer* b);

 private:
  void dropDigest();
  uint32_t contentSize(Buffer* b) const;
  uint8_t decodeImpl(Buffer* b, uint32_t* start, uint32_t* tbsEnd);

  TBSRequest* tbs_ = nullptr;
  Signature* signature_ = nullptr;
  DigestInfo* tbsDigest_ = nullptr;
};
