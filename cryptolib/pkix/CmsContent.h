// The bodies a ContentInfo carries after its content type (RFC 5652 and
// RFC 2315), starting with CMS signed data:
//
//   Content       the polymorphic body: clone, DER size, encode, and two
//                 decodes, one copying the octets it keeps and one leaving
//                 the large octet string in the decoder's storage
//   SignedData    base of the signed-data forms: version and
//                 digestAlgorithms
//   CMSSignedData SEQUENCE { version INTEGER, digestAlgorithms SET OF
//                 AlgorithmIdentifier, encapContentInfo, certificates [0]
//                 IMPLICIT CertificateSet OPTIONAL, crls [1] IMPLICIT
//                 RevocationInfoChoices OPTIONAL, signerInfos SET OF
//                 SignerInfo }
//   EncapsulatedContentInfo SEQUENCE { eContentType OBJECT IDENTIFIER,
//                 eContent [0] EXPLICIT OCTET STRING OPTIONAL }
//   RevocationInfoChoice CHOICE { crl CertificateList, other [1] IMPLICIT
//                 OtherRevocationInfoFormat }
//
// Reading: the definite and the indefinite (BER, streaming writers) forms
// are both read; an element read in the indefinite form ends with its own
// end-of-contents octets, one read in the definite form ends exactly at its
// length. A segmented eContent (24 80 / 24 len of 04 segments) is joined
// into one octet string, and 05 00 in its place reads as empty.
//
// Results of the Content decodes: 1 decoded; 2 the certificates of a
// signed data are not X.509 conforming (the decode stopped there: nothing
// after the set was read); 0 anything else.
//
// Borrowing: after decodeBorrowing the eContent points into the decoder's
// Buffer (which must outlive the record and stay unchanged); a segmented
// one stays there as its segments (getContentRuns), and getContentRef
// joins it into a copy the record owns only when asked. Clones
// always own their bytes; ...Ref getters return the stored pointers.
//
// Writing: encode writes DER (definite lengths, one OCTET STRING);
// EncapsulatedContentInfo::encodeIndefinite writes 30 80, the OID, A0 80,
// the OCTET STRING, 00 00, 00 00. Sets are written in the order read.
//
// Getters named after a member return new copies the caller deletes (null
// when absent); setters store copies, null clears.
#pragma once

#include <cstdint>

#include "CertificateSet.h"
#include "OctetRuns.h"
#include "Crl.h"
#include "RecordList.h"
#include "SignerInfo.h"

class Buffer;
class DigestAlgorithmIdentifiers;
class ObjectIdentifier;

namespace pkix {

// Octets a content keeps: owned, or (borrowed = 0xFF) pointing into the
// decoder's Buffer, then neither freed nor copied as a pointer.
struct Octets {
  Octets() = default;
  ~Octets() { drop(); }
  Octets(const Octets&) = delete;
  Octets& operator=(const Octets&) = delete;

  void drop();
  // A copy of n bytes, owned; null: none.
  void set(const uint8_t* bytes, uint32_t n);
  uint8_t* copy() const;
  // The OCTET STRING at the read position (see readContentOctets).
  bool read(Buffer* b, bool borrow);
  bool present() const { return data || runs.isSegmented(); }
  // The bytes in one block: a segmented string left in place is joined
  // into an owned copy when first asked for (null when that fails).
  const uint8_t* bytes() const;
  // The bytes where they are, without a copy.
  OctetRuns view() const { return runs.isSegmented() ? runs : OctetRuns(data, length); }

  mutable const uint8_t* data = nullptr;
  uint32_t length = 0;
  mutable uint8_t borrowed = 0;
  // A constructed string read borrowing: its segments in the decoder's
  // storage (data stays null until joined).
  OctetRuns runs;
};

}  // namespace pkix

class Content {
 public:
  Content() = default;
  virtual ~Content() = default;
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  virtual Content* clone() const = 0;
  // The DER length of the whole content, its own header included.
  virtual uint32_t getEncodedSize(Buffer* b) const = 0;
  virtual void encode(Buffer* b) const = 0;
  virtual uint8_t decode(Buffer* b) = 0;
  virtual uint8_t decodeBorrowing(Buffer* b) = 0;
};

class SignedData : public Content {
 public:
  // peekVersion's answer when the header or the INTEGER cannot be read.
  static constexpr uint32_t kNoVersion = 0xFFFFFFFF;

  explicit SignedData(uint32_t version) : version_(version) {}
  ~SignedData() override;

  // The base holds no body: no copy, nothing written, nothing read.
  Content* clone() const override { return nullptr; }
  uint32_t getEncodedSize(Buffer*) const override { return 0; }
  void encode(Buffer*) const override {}
  uint8_t decode(Buffer*) override { return 1; }
  uint8_t decodeBorrowing(Buffer*) override { return 1; }

  uint32_t getVersion() const { return version_; }
  void setDigestAlgorithms(const DigestAlgorithmIdentifiers* algorithms);
  DigestAlgorithmIdentifiers* getDigestAlgorithms() const;
  const DigestAlgorithmIdentifiers* getDigestAlgorithmsRef() const { return digestAlgorithms_; }

  // The version of the signed data at the read position: its SEQUENCE
  // header and first INTEGER are read and the position is restored on
  // every path. kNoVersion when either cannot be read.
  static uint32_t peekVersion(Buffer* b);

 protected:
  uint32_t version_;
  DigestAlgorithmIdentifiers* digestAlgorithms_ = nullptr;
};

class EncapsulatedContentInfo {
 public:
  EncapsulatedContentInfo() = default;
  explicit EncapsulatedContentInfo(const char* contentType);
  ~EncapsulatedContentInfo();
  EncapsulatedContentInfo(const EncapsulatedContentInfo&) = delete;
  EncapsulatedContentInfo& operator=(const EncapsulatedContentInfo&) = delete;

  // The copy owns its content, borrowed or not.
  EncapsulatedContentInfo* clone() const;
  void setContentType(const char* dotted);  // null clears
  char* getContentType() const;
  const ObjectIdentifier* getContentTypeRef() const { return contentType_; }
  bool isContentType(const char* dotted) const;
  // A copy of n bytes (the record owns it again); null: no content.
  void setContent(const uint8_t* bytes, uint32_t n);
  uint8_t* getContent() const;
  // The content in one block (a segmented one joined on first asking).
  const uint8_t* getContentRef() const { return content_.bytes(); }
  uint32_t getContentLength() const { return content_.length; }
  bool hasContent() const { return content_.present(); }
  // The content where the decoder found it, segments not joined.
  OctetRuns getContentRuns() const { return content_.view(); }
  // 0xFF while the content points into a decoder's storage.
  uint8_t isBorrowed() const { return content_.borrowed; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  uint32_t getEncodedSizeIndefinite(Buffer* b) const;
  void encodeIndefinite(Buffer* b) const;
  uint8_t decode(Buffer* b) { return decodeImpl(b, false); }
  uint8_t decodeBorrowing(Buffer* b) { return decodeImpl(b, true); }

 private:
  uint8_t decodeImpl(Buffer* b, bool borrow);

  ObjectIdentifier* contentType_ = nullptr;
  pkix::Octets content_;
};

class RevocationInfoChoice {
 public:
  RevocationInfoChoice() = default;
  ~RevocationInfoChoice();
  RevocationInfoChoice(const RevocationInfoChoice&) = delete;
  RevocationInfoChoice& operator=(const RevocationInfoChoice&) = delete;

  RevocationInfoChoice* clone() const;
  // Each setter clears the other alternative.
  void setCrl(const CertificateList* crl);
  CertificateList* getCrl() const;
  const CertificateList* getCrlRef() const { return crl_; }
  void setOther(const OtherRevocationInfoFormat* other);
  OtherRevocationInfoFormat* getOther() const;
  const OtherRevocationInfoFormat* getOtherRef() const { return other_; }

  // The CRL when held, else the other format under 0xA1, else nothing.
  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b);

 private:
  void clear();

  CertificateList* crl_ = nullptr;
  OtherRevocationInfoFormat* other_ = nullptr;
};

// SET OF RevocationInfoChoice: the crls [1] of CMS signed data.
class RevocationInfoChoices : public RecordList<RevocationInfoChoices, RevocationInfoChoice, 0x31> {
 public:
  using RecordList::RecordList;
};

class CMSSignedData : public SignedData {
 public:
  CMSSignedData() : SignedData(4) {}
  explicit CMSSignedData(uint32_t version) : SignedData(version) {}
  ~CMSSignedData() override;

  CMSSignedData* clone() const override;
  uint32_t getEncodedSize(Buffer* b) const override;
  void encode(Buffer* b) const override;
  uint8_t decode(Buffer* b) override { return decodeImpl(b, false); }
  uint8_t decodeBorrowing(Buffer* b) override { return decodeImpl(b, true); }

  void setEncapContentInfo(const EncapsulatedContentInfo* eci);
  EncapsulatedContentInfo* getEncapContentInfo() const;
  const EncapsulatedContentInfo* getEncapContentInfoRef() const { return encapContentInfo_; }
  void setCertificates(const CertificateSet* certificates);
  CertificateSet* getCertificates() const;
  const CertificateSet* getCertificatesRef() const { return certificates_; }
  void setCrls(const RevocationInfoChoices* crls);
  RevocationInfoChoices* getCrls() const;
  const RevocationInfoChoices* getCrlsRef() const { return crls_; }
  void setSignerInfos(const SignerInfos* signers);
  SignerInfos* getSignerInfos() const;
  const SignerInfos* getSignerInfosRef() const { return signerInfos_; }

 private:
  uint8_t decodeImpl(Buffer* b, bool borrow);
  uint8_t decodeCertificates(Buffer* b);

  EncapsulatedContentInfo* encapContentInfo_ = nullptr;
  CertificateSet* certificates_ = nullptr;
  RevocationInfoChoices* crls_ = nullptr;
  SignerInfos* signerInfos_ = nullptr;
};
