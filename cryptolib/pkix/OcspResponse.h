// OCSP response records (RFC 6960): OCSPResponse with its ResponseBytes,
// the signed BasicOCSPResponse and its ResponseData, the responder's
// identity, one SingleResponse per asked certificate with its CertStatus
// and RevokedInfo, and CrlID, the value of the CRL reference single
// extension (1.3.6.1.5.5.7.48.1.3).
//
// Times: producedAt, thisUpdate, nextUpdate, the revocation time of a
// RevokedInfo read on its own, and crlTime must be GeneralizedTime; their
// setters store only a GeneralizedTime and clear the member when given
// another type. Inside a revoked CertStatus the revocation time may be
// either type.
//
// Every decoder ends exactly at its element's end. A decoded ResponseData
// keeps the bytes it was read from; encode writes them back and signature
// checks digest exactly them. Its setters drop those bytes, so that data
// built by setters is encoded for a check.
//
// Results: decoders and checks give non-zero on success, 0 on failure;
// getters return new copies (delete / delete[]), null when absent; ...Ref
// getters return the stored member.
#pragma once

#include <cstdint>

#include "BigInteger.h"
#include "Certificate.h"
#include "RecordList.h"

class AlgorithmIdentifier;
class Buffer;
class CertID;
class CryptoDevice;
class DigestInfo;
class Extensions;
class Name;
class ObjectIdentifier;
class SecureBuffer;
class SubjectPublicKeyInfo;
class TimeValue;

// OIDs of the basic response type and of the CRL reference extension.
inline constexpr const char* kOcspBasicResponseType = "1.3.6.1.5.5.7.48.1.1";
inline constexpr const char* kOcspCrlIdExtension = "1.3.6.1.5.5.7.48.1.3";
inline constexpr const char* kOcspNonceExtension = "1.3.6.1.5.5.7.48.1.2";

// SEQUENCE { revocationTime GeneralizedTime, revocationReason [0] EXPLICIT
// ENUMERATED OPTIONAL }. A reason of 255 means absent.
class RevokedInfo {
 public:
  static constexpr uint8_t kNoReason = 255;

  RevokedInfo() = default;
  ~RevokedInfo();
  RevokedInfo(const RevokedInfo&) = delete;
  RevokedInfo& operator=(const RevokedInfo&) = delete;

  RevokedInfo* clone() const;
  void setRevocationTime(const TimeValue* t);  // GeneralizedTime only
  TimeValue* getRevocationTime() const;
  const TimeValue* getRevocationTimeRef() const { return time_; }
  void setRevocationReason(uint8_t reason) { reason_ = reason; }
  uint8_t getRevocationReason() const { return reason_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const { encodeTagged(0x30, b); }
  void encodeTagged(uint8_t tag, Buffer* b) const;
  bool decode(Buffer* b);
  // Under the caller's implicit tag; the time may be either type.
  bool decodeTagged(uint8_t tag, Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;
  bool decodeImpl(uint8_t tag, Buffer* b, bool generalizedOnly);

  TimeValue* time_ = nullptr;
  uint8_t reason_ = kNoReason;
};

// CHOICE { good [0] IMPLICIT NULL, revoked [1] IMPLICIT RevokedInfo,
// unknown [2] IMPLICIT NULL }, held as the tag byte 0x80, 0xA1 or 0x82.
class CertStatus {
 public:
  static constexpr uint8_t kGood = 0x80;
  static constexpr uint8_t kRevoked = 0xA1;
  static constexpr uint8_t kUnknown = 0x82;

  CertStatus() = default;
  ~CertStatus();
  CertStatus(const CertStatus&) = delete;
  CertStatus& operator=(const CertStatus&) = delete;

  CertStatus* clone() const;
  void setGood();
  void setUnknown();
  // Revoked with a copy of info (null: revoked without RevokedInfo, which has
  // no encoding of its own and writes an empty A1).
  void setRevoked(const RevokedInfo* info);
  uint8_t getStatus() const { return status_; }
  RevokedInfo* getRevokedInfo() const;
  const RevokedInfo* getRevokedInfoRef() const { return revoked_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint8_t status_ = kUnknown;
  RevokedInfo* revoked_ = nullptr;
};

// SEQUENCE { certID CertID, certStatus CertStatus, thisUpdate
// GeneralizedTime, nextUpdate [0] EXPLICIT GeneralizedTime OPTIONAL,
// singleExtensions [1] EXPLICIT Extensions OPTIONAL }.
class SingleResponse {
 public:
  SingleResponse() = default;
  ~SingleResponse();
  SingleResponse(const SingleResponse&) = delete;
  SingleResponse& operator=(const SingleResponse&) = delete;

  SingleResponse* clone() const;
  void setCertID(const CertID* id);  // a copy; null clears
  CertID* getCertID() const;
  const CertID* getCertIDRef() const { return certId_; }
  void setCertStatus(const CertStatus* s);
  CertStatus* getCertStatus() const;
  const CertStatus* getCertStatusRef() const { return status_; }
  void setThisUpdate(const TimeValue* t);  // GeneralizedTime only
  TimeValue* getThisUpdate() const;
  const TimeValue* getThisUpdateRef() const { return thisUpdate_; }
  void setNextUpdate(const TimeValue* t);  // GeneralizedTime only
  TimeValue* getNextUpdate() const;
  const TimeValue* getNextUpdateRef() const { return nextUpdate_; }
  void setSingleExtensions(const Extensions* e);
  Extensions* getSingleExtensions() const;
  const Extensions* getSingleExtensionsRef() const { return extensions_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  CertID* certId_ = nullptr;
  CertStatus* status_ = nullptr;
  TimeValue* thisUpdate_ = nullptr;
  TimeValue* nextUpdate_ = nullptr;
  Extensions* extensions_ = nullptr;
};

class SingleResponseList : public RecordList<SingleResponseList, SingleResponse, 0x30> {
 public:
  using RecordList::RecordList;
  void add(const SingleResponse* item) { append(item); }
};

// CHOICE { byName [1] EXPLICIT Name, byKey [2] EXPLICIT OCTET STRING }. On
// decode any tag other than 0xA1 holds the key hash; without a name the key
// hash is written under 0xA2. Each setter clears the other alternative.
class ResponderID {
 public:
  ResponderID() = default;
  ~ResponderID();
  ResponderID(const ResponderID&) = delete;
  ResponderID& operator=(const ResponderID&) = delete;

  ResponderID* clone() const;
  void setByName(const Name* name);  // a copy; null clears
  Name* getByName() const;
  const Name* getByNameRef() const { return byName_; }
  void setByKey(const uint8_t* bytes, uint32_t n);  // a copy; null clears
  uint8_t* getByKey() const;
  const uint8_t* getByKeyRef() const { return byKey_; }
  uint32_t getByKeyLength() const { return byKeyLength_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  void clear();
  uint32_t innerSize(Buffer* b) const;

  Name* byName_ = nullptr;
  uint8_t* byKey_ = nullptr;
  uint32_t byKeyLength_ = 0;
};

// SEQUENCE { version [0] EXPLICIT INTEGER OPTIONAL, responderID,
// producedAt GeneralizedTime, responses SEQUENCE OF SingleResponse,
// responseExtensions [1] EXPLICIT Extensions OPTIONAL }.
class ResponseData {
 public:
  ResponseData() = default;
  ~ResponseData();
  ResponseData(const ResponseData&) = delete;
  ResponseData& operator=(const ResponseData&) = delete;

  ResponseData* clone() const;
  // Every setter stores a copy (null clears) and drops the received bytes.
  void setVersion(uint32_t v);
  uint32_t getVersion() const { return version_; }
  uint8_t isVersionPresent() const { return versionPresent_; }
  void setResponderID(const ResponderID* id);
  ResponderID* getResponderID() const;
  const ResponderID* getResponderIDRef() const { return responderId_; }
  void setProducedAt(const TimeValue* t);  // GeneralizedTime only
  TimeValue* getProducedAt() const;
  const TimeValue* getProducedAtRef() const { return producedAt_; }
  void setResponses(const SingleResponseList* list);
  SingleResponseList* getResponses() const;
  const SingleResponseList* getResponsesRef() const { return responses_; }
  void setResponseExtensions(const Extensions* e);
  Extensions* getResponseExtensions() const;
  const Extensions* getResponseExtensionsRef() const { return extensions_; }
  // The bytes the data was decoded from (null when built by setters).
  const uint8_t* getReceivedBytesRef() const { return received_; }
  uint32_t getReceivedLength() const { return receivedLength_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  void dropReceived();
  bool versionWritten() const { return version_ != 0 || versionPresent_; }
  uint32_t contentSize(Buffer* b) const;

  uint32_t version_ = 0;
  ResponderID* responderId_ = nullptr;
  TimeValue* producedAt_ = nullptr;
  SingleResponseList* responses_ = nullptr;
  Extensions* extensions_ = nullptr;
  uint8_t versionPresent_ = 0;
  uint8_t* received_ = nullptr;
  uint32_t receivedLength_ = 0;
};

// SEQUENCE { tbsResponseData ResponseData, signatureAlgorithm
// AlgorithmIdentifier, signature BIT STRING (whole bytes), certs [0]
// EXPLICIT SEQUENCE OF Certificate OPTIONAL }.
class BasicOCSPResponse {
 public:
  BasicOCSPResponse() = default;
  ~BasicOCSPResponse();
  BasicOCSPResponse(const BasicOCSPResponse&) = delete;
  BasicOCSPResponse& operator=(const BasicOCSPResponse&) = delete;

  BasicOCSPResponse* clone() const;
  // The setters of the data and of the algorithm drop the kept digest.
  void setTbsResponseData(const ResponseData* data);  // a copy; null clears
  ResponseData* getTbsResponseData() const;
  const ResponseData* getTbsResponseDataRef() const { return data_; }
  void setSignatureAlgorithm(const char* dotted);  // null clears
  void setSignatureAlgorithmId(const AlgorithmIdentifier* a);
  AlgorithmIdentifier* getSignatureAlgorithm() const;
  const AlgorithmIdentifier* getSignatureAlgorithmRef() const { return algorithm_; }
  void setSignature(const uint8_t* bytes, uint32_t n);  // a copy; null clears
  uint8_t* getSignature() const;
  const uint8_t* getSignatureRef() const { return signature_; }
  uint32_t getSignatureLength() const { return signatureLength_; }
  void setCerts(const Certificates* certs);
  Certificates* getCerts() const;
  const Certificates* getCertsRef() const { return certs_; }
  const DigestInfo* getTbsDigestRef() const { return tbsDigest_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b);
  // Decodes and keeps the digest of the ResponseData bytes as they stand in
  // the buffer, made by its device with the signature algorithm's digest,
  // whether certificates follow or not. 0 when the decode or the digest
  // fails.
  uint8_t decodeAndDigestTbs(SecureBuffer* b);
  // Checks the signature with the signer's key through the device: over the
  // kept digest, else over the received ResponseData bytes (digested now
  // and kept), else over the encoding of data built by setters. 0 when it
  // does not verify (no signature bytes: the device's CKR_SIGNATURE_INVALID)
  // or cannot be checked (no data, no algorithm, no digest).
  uint8_t verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* signerKey);
  // The same check handing the device the bytes to digest; nothing is kept.
  uint8_t verifySignatureOverData(CryptoDevice* device, const SubjectPublicKeyInfo* signerKey);
  // Signs the ResponseData through the buffer's device when no signature is
  // held and an algorithm is set, then appends the response. 255, or 0 when
  // signing fails (the buffer is then as it was).
  uint8_t signAndEncode(SecureBuffer* b);

 private:
  void dropDigest();
  uint32_t contentSize(Buffer* b) const;
  uint8_t decodeImpl(Buffer* b, uint32_t* start, uint32_t* tbsEnd);
  bool dataBytes(Buffer* scratch, const uint8_t** bytes, uint32_t* n) const;

  ResponseData* data_ = nullptr;
  AlgorithmIdentifier* algorithm_ = nullptr;
  uint8_t* signature_ = nullptr;
  uint32_t signatureLength_ = 0;
  Certificates* certs_ = nullptr;
  DigestInfo* tbsDigest_ = nullptr;
};

// SEQUENCE { responseType OBJECT IDENTIFIER, response OCTET STRING }.
class ResponseBytes {
 public:
  ResponseBytes() = default;
  ~ResponseBytes();
  ResponseBytes(const ResponseBytes&) = delete;
  ResponseBytes& operator=(const ResponseBytes&) = delete;

  ResponseBytes* clone() const;
  void setResponseType(const char* dotted);  // null clears
  char* getResponseType() const;             // dotted text or null
  const ObjectIdentifier* getResponseTypeRef() const { return type_; }
  // Whether the type is that OID (false without a type).
  bool isResponseType(const char* dotted) const;
  void setResponse(const uint8_t* bytes, uint32_t n);  // a copy; null clears
  uint8_t* getResponse() const;
  const uint8_t* getResponseRef() const { return response_; }
  uint32_t getResponseLength() const { return length_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  ObjectIdentifier* type_ = nullptr;
  uint8_t* response_ = nullptr;
  uint32_t length_ = 0;
};

// SEQUENCE { responseStatus ENUMERATED, responseBytes [0] EXPLICIT
// ResponseBytes OPTIONAL }.
class OCSPResponse {
 public:
  OCSPResponse() = default;
  ~OCSPResponse();
  OCSPResponse(const OCSPResponse&) = delete;
  OCSPResponse& operator=(const OCSPResponse&) = delete;

  OCSPResponse* clone() const;
  void setResponseStatus(uint8_t status) { status_ = status; }
  uint8_t getResponseStatus() const { return status_; }
  void setResponseBytes(const ResponseBytes* r);  // a copy; null clears
  ResponseBytes* getResponseBytes() const;
  const ResponseBytes* getResponseBytesRef() const { return bytes_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  uint8_t status_ = 0;
  ResponseBytes* bytes_ = nullptr;
};

// SEQUENCE { crlUrl [0] EXPLICIT IA5String OPTIONAL, crlNum [1] EXPLICIT
// INTEGER OPTIONAL, crlTime [2] EXPLICIT GeneralizedTime OPTIONAL }. The URL
// is also read from an OCTET STRING; it is written as IA5String. A crlNum
// of 0 is absent.
class CrlID {
 public:
  CrlID() = default;
  ~CrlID();
  CrlID(const CrlID&) = delete;
  CrlID& operator=(const CrlID&) = delete;

  CrlID* clone() const;
  void setCrlUrl(const char* url);  // a copy; null clears
  char* getCrlUrl() const;
  const char* getCrlUrlRef() const { return url_; }
  void setCrlNum(const BigInteger& n) { number_ = n; }
  void setCrlNumWord(unsigned long n) { number_.setWord(n); }
  BigInteger getCrlNum() const { return number_; }
  char* getCrlNumText(int radix) const;  // radix 10 or 16, else null
  void setCrlTime(const TimeValue* t);   // GeneralizedTime only
  TimeValue* getCrlTime() const;
  const TimeValue* getCrlTimeRef() const { return time_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  char* url_ = nullptr;
  BigInteger number_;
  TimeValue* time_ = nullptr;
};
