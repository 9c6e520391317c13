// Certificate revocation lists (RFC 5280): the signed CertificateList, its
// body TBSCertList with the revoked entries, the issuingDistributionPoint
// and cRLDistributionPoints extension values, and the SET OF CertificateList
// of PKCS#7 signed data.
//
// Every decoder is bounded by its element: optional members are looked for
// only inside the body, and anything left before an element's end, or an
// element out of place, fails the decode. A decoded body keeps the bytes it
// was read from; encode writes them back and signature checks digest exactly
// them. The setters of the body drop those bytes (and the list's kept
// digest), so that a body built by setters is encoded for a check.
//
// Results: decoders and checks give non-zero on success, 0 on failure;
// getters return new copies (delete / delete[]), null when absent; ...Ref
// getters return the stored member.
#pragma once

#include <cstdint>

#include "BigInteger.h"
#include "RecordList.h"
#include "TimeValue.h"

class AlgorithmIdentifier;
class BitString;
class Buffer;
class CryptoDevice;
class DigestInfo;
class Extensions;
class GeneralNames;
class Name;
class RelativeDistinguishedName;
class SecureBuffer;
class SubjectPublicKeyInfo;

// CHOICE { fullName [0] GeneralNames, nameRelativeToCRLIssuer [1] RDN }.
class DistributionPointName {
 public:
  DistributionPointName() = default;
  ~DistributionPointName();
  DistributionPointName(const DistributionPointName&) = delete;
  DistributionPointName& operator=(const DistributionPointName&) = delete;

  DistributionPointName* clone() const;
  // Each clears both alternatives and stores a copy.
  void setFullName(const GeneralNames* names);
  void setNameRelativeToCRLIssuer(const RelativeDistinguishedName* rdn);
  GeneralNames* getFullName() const;
  const GeneralNames* getFullNameRef() const { return fullName_; }
  RelativeDistinguishedName* getNameRelativeToCRLIssuer() const;
  const RelativeDistinguishedName* getNameRelativeToCRLIssuerRef() const { return rdn_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  void clear();

  GeneralNames* fullName_ = nullptr;
  RelativeDistinguishedName* rdn_ = nullptr;
};

// SEQUENCE { distributionPoint [0] OPTIONAL, reasons [1] ReasonFlags
// OPTIONAL, cRLIssuer [2] GeneralNames OPTIONAL }. The reasons are held as
// up to 4 bytes from the most significant end; all ones means absent.
class DistributionPoint {
 public:
  static constexpr uint32_t kNoReasons = 0xFFFFFFFF;

  DistributionPoint() = default;
  ~DistributionPoint();
  DistributionPoint(const DistributionPoint&) = delete;
  DistributionPoint& operator=(const DistributionPoint&) = delete;

  DistributionPoint* clone() const;
  void setDistributionPoint(const DistributionPointName* name);  // a copy; null clears
  DistributionPointName* getDistributionPoint() const;
  const DistributionPointName* getDistributionPointRef() const { return name_; }
  void setCRLIssuer(const GeneralNames* issuer);  // a copy; null clears
  GeneralNames* getCRLIssuer() const;
  const GeneralNames* getCRLIssuerRef() const { return issuer_; }
  // Written with the bytes up to the last non-zero one and the trailing
  // zero bits of that byte as unused bits; kNoReasons clears.
  void setReasons(uint32_t reasons);
  uint32_t getReasons() const { return reasons_; }
  uint32_t getReasonsLength() const { return reasonsLength_; }
  uint8_t getReasonsUnusedBits() const { return reasonsUnusedBits_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  void clear();
  uint32_t reasonsSize(Buffer* b) const;
  uint32_t contentSize(Buffer* b) const;

  DistributionPointName* name_ = nullptr;
  uint32_t reasons_ = kNoReasons;
  uint32_t reasonsLength_ = 0;
  uint8_t reasonsUnusedBits_ = 0;
  GeneralNames* issuer_ = nullptr;
};

class CRLDistributionPoints : public RecordList<CRLDistributionPoints, DistributionPoint, 0x30> {
 public:
  using RecordList::RecordList;
};

// SEQUENCE { distributionPoint [0], onlyContainsUserCerts [1],
// onlyContainsCACerts [2], onlySomeReasons [3], indirectCRL [4],
// onlyContainsAttributeCerts [5] }, every member optional and read in that
// order. The flags keep their content byte as read (0 when absent).
class IssuingDistributionPoint {
 public:
  IssuingDistributionPoint() = default;
  ~IssuingDistributionPoint();
  IssuingDistributionPoint(const IssuingDistributionPoint&) = delete;
  IssuingDistributionPoint& operator=(const IssuingDistributionPoint&) = delete;

  IssuingDistributionPoint* clone() const;
  void setDistributionPoint(const DistributionPointName* name);  // a copy; null clears
  DistributionPointName* getDistributionPoint() const;
  const DistributionPointName* getDistributionPointRef() const { return name_; }
  void setOnlyContainsUserCerts(uint8_t flag) { flags_[0] = flag; }
  uint8_t getOnlyContainsUserCerts() const { return flags_[0]; }
  void setOnlyContainsCACerts(uint8_t flag) { flags_[1] = flag; }
  uint8_t getOnlyContainsCACerts() const { return flags_[1]; }
  void setIndirectCRL(uint8_t flag) { flags_[2] = flag; }
  uint8_t getIndirectCRL() const { return flags_[2]; }
  void setOnlyContainsAttributeCerts(uint8_t flag) { flags_[3] = flag; }
  uint8_t getOnlyContainsAttributeCerts() const { return flags_[3]; }
  // Copies n bytes (null clears); trailing zero bytes are not written.
  void setOnlySomeReasons(const uint8_t* bytes, uint32_t n);
  uint8_t* getOnlySomeReasons() const;
  const uint8_t* getOnlySomeReasonsRef() const { return reasons_; }
  uint32_t getOnlySomeReasonsLength() const { return reasonsLength_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  void clear();
  // The bytes written for onlySomeReasons (trailing zero bytes left out).
  uint32_t writtenReasonsLength() const;
  uint32_t contentSize(Buffer* b) const;

  DistributionPointName* name_ = nullptr;
  uint8_t flags_[4] = {0, 0, 0, 0};  // [1], [2], [4], [5]
  uint8_t* reasons_ = nullptr;
  uint32_t reasonsLength_ = 0;
};

// SEQUENCE { userCertificate INTEGER, revocationDate Time,
// crlEntryExtensions Extensions OPTIONAL }. The serial must be strict DER.
class RevokedCertificate {
 public:
  RevokedCertificate() = default;
  ~RevokedCertificate();
  RevokedCertificate(const RevokedCertificate&) = delete;
  RevokedCertificate& operator=(const RevokedCertificate&) = delete;

  RevokedCertificate* clone() const;
  void setSerialNumber(const BigInteger& serial) { serial_ = serial; }
  void setSerialNumber(const uint8_t* bytes, uint32_t n);  // big-endian, unsigned
  void setSerialNumber(unsigned long word) { serial_.setWord(word); }
  BigInteger getSerialNumber() const { return serial_; }
  const BigInteger& getSerialNumberRef() const { return serial_; }
  char* getSerialNumberText(int radix) const;  // radix 10 or 16, else null
  void setRevocationDate(const TimeValue* t);  // a copy; null clears
  TimeValue* getRevocationDate() const;
  const TimeValue* getRevocationDateRef() const { return hasDate_ ? &date_ : nullptr; }
  void setCrlEntryExtensions(const Extensions* e);  // a copy; null clears
  Extensions* getCrlEntryExtensions() const;
  const Extensions* getCrlEntryExtensionsRef() const { return extensions_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  // The date is held in place: a CRL has many entries.
  BigInteger serial_;
  TimeValue date_;
  bool hasDate_ = false;
  Extensions* extensions_ = nullptr;
};

// SEQUENCE OF RevokedCertificate. Its table grows geometrically with 1024
// slots as the smallest step.
class RevokedCertificates : public RecordList<RevokedCertificates, RevokedCertificate, 0x30> {
 public:
  static constexpr uint32_t kGrowthStep = 1024;
  RevokedCertificates() : RecordList(kGrowthStep) {}
  explicit RevokedCertificates(const RevokedCertificate* first) : RecordList(kGrowthStep) {
    append(first);
  }
  // How often the table was allocated or reallocated.
  uint32_t getReallocationCount() const { return reallocations_; }
  bool decode(Buffer* b);

 private:
  uint32_t reallocations_ = 0;
};

// The CRL body: SEQUENCE { version INTEGER OPTIONAL (-1 when absent; 1 means
// v2), signature, issuer, thisUpdate, nextUpdate OPTIONAL,
// revokedCertificates OPTIONAL, crlExtensions [0] EXPLICIT OPTIONAL }.
// Times keep the type they were read with.
class TBSCertList {
 public:
  TBSCertList() = default;
  ~TBSCertList();
  TBSCertList(const TBSCertList&) = delete;
  TBSCertList& operator=(const TBSCertList&) = delete;

  TBSCertList* clone() const;
  void setVersion(int32_t v);
  int32_t getVersion() const { return version_; }
  void setSignature(const AlgorithmIdentifier* a);
  AlgorithmIdentifier* getSignature() const;
  const AlgorithmIdentifier* getSignatureRef() const { return signature_; }
  void setIssuer(const Name* n);
  Name* getIssuer() const;
  const Name* getIssuerRef() const { return issuer_; }
  void setThisUpdate(const TimeValue* t);
  TimeValue* getThisUpdate() const;
  const TimeValue* getThisUpdateRef() const { return thisUpdate_; }
  void setNextUpdate(const TimeValue* t);
  TimeValue* getNextUpdate() const;
  const TimeValue* getNextUpdateRef() const { return nextUpdate_; }
  void setRevokedCertificates(const RevokedCertificates* r);
  RevokedCertificates* getRevokedCertificates() const;
  const RevokedCertificates* getRevokedCertificatesRef() const { return revoked_; }
  void setCrlExtensions(const Extensions* e);
  Extensions* getCrlExtensions() const;
  const Extensions* getCrlExtensionsRef() const { return extensions_; }
  // The bytes the body was decoded from (null for a body built by setters).
  const uint8_t* getReceivedBytesRef() const { return received_; }
  uint32_t getReceivedLength() const { return receivedLength_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  void dropReceived();
  void clear();
  uint32_t contentSize(Buffer* b) const;

  int32_t version_ = -1;
  AlgorithmIdentifier* signature_ = nullptr;
  Name* issuer_ = nullptr;
  TimeValue* thisUpdate_ = nullptr;
  TimeValue* nextUpdate_ = nullptr;
  RevokedCertificates* revoked_ = nullptr;
  Extensions* extensions_ = nullptr;
  uint8_t* received_ = nullptr;
  uint32_t receivedLength_ = 0;
};

// SEQUENCE { tbsCertList, signatureAlgorithm, signatureValue BIT STRING }.
class CertificateList {
 public:
  CertificateList() = default;
  ~CertificateList();
  CertificateList(const CertificateList&) = delete;
  CertificateList& operator=(const CertificateList&) = delete;

  CertificateList* clone() const;
  // Setters store copies (null clears) and drop the kept digest.
  void setTBSCertList(const TBSCertList* tbs);
  TBSCertList* getTBSCertList() const;
  const TBSCertList* getTBSCertListRef() const { return tbs_; }
  // Hands the held body to the caller (delete) and clears the member.
  TBSCertList* takeTBSCertList();
  void setSignatureAlgorithm(const AlgorithmIdentifier* a);
  AlgorithmIdentifier* getSignatureAlgorithm() const;
  const AlgorithmIdentifier* getSignatureAlgorithmRef() const { return signatureAlgorithm_; }
  void setSignatureValue(const BitString* s);
  BitString* getSignatureValue() const;
  const BitString* getSignatureValueRef() const { return signature_; }
  const DigestInfo* getTbsDigestRef() const { return tbsDigest_; }
  // Keeps (and owns) a digest of the body as received made elsewhere, as
  // for a CRL whose body is held on disk and is not decoded whole; the
  // signature check then uses it. The setters drop it.
  void keepTbsDigest(DigestInfo* digest);

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b);
  // Decodes and keeps the digest of the body bytes [S, E) as they stand in
  // the buffer, made by its device in one call. 0 when either fails.
  uint8_t decodeAndDigestTbs(SecureBuffer* b);

  // Checks the signature with the issuer's key: over the kept digest, else
  // over the body's received bytes, else over the encoding of a body built
  // by setters. 0 when it does not verify or cannot be checked (no body, no
  // signature, a body algorithm other than the outer one, no digest).
  uint8_t verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey);
  // The same over another body (its received bytes, else its encoding);
  // nothing is kept.
  uint8_t verifySignatureOf(CryptoDevice* device, const TBSCertList* tbs,
                            const SubjectPublicKeyInfo* issuerKey) const;
  // Signs the body through the buffer's device when no signature is held,
  // then appends the CRL. 255, or 0 when signing fails (buffer as it was).
  uint8_t encodeAndSign(SecureBuffer* b);
  // The same with a digester for the body and a signer for the DigestInfo.
  uint8_t signWith(Buffer* b, CryptoDevice* signer, CryptoDevice* digester);

 private:
  void dropDigest();
  uint32_t contentSize(Buffer* b) const;
  uint8_t decodeImpl(Buffer* b, uint32_t* start, uint32_t* end);
  bool algorithmsAgree(const TBSCertList* tbs) const;

  TBSCertList* tbs_ = nullptr;
  AlgorithmIdentifier* signatureAlgorithm_ = nullptr;
  BitString* signature_ = nullptr;
  DigestInfo* tbsDigest_ = nullptr;
};

// SET OF CertificateList, written in list order: the crls of PKCS#7 signed
// data.
class CertificateRevocationLists
    : public RecordList<CertificateRevocationLists, CertificateList, 0x31> {
 public:
  using RecordList::RecordList;
  // Decodes every item keeping the digest of its body.
  bool decodeAndDigest(SecureBuffer* b);
  bool decodeTaggedAndDigest(uint8_t tag, SecureBuffer* b);
};
