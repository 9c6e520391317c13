// RFC 5544 time-stamped data, the body of ".tsd" files (content type
// id-ct-timestampedData 1.2.840.113549.1.9.16.1.31), and its members:
//
//   TimeStampedData  SEQUENCE { version INTEGER, dataUri IA5String
//                    OPTIONAL, metaData MetaData OPTIONAL, content OCTET
//                    STRING OPTIONAL, temporalEvidence Evidence }
//   MetaData         SEQUENCE { hashProtected BOOLEAN, fileName UTF8String
//                    OPTIONAL, mediaType IA5String OPTIONAL, otherMetaData
//                    SET OF Attribute OPTIONAL }
//   Evidence         CHOICE { tstEvidence [0] TimeStampTokenEvidence,
//                    ersEvidence [1] EvidenceRecord, otherEvidence [2]
//                    OtherEvidence } (implicit tags)
//   TimeStampTokenEvidence SEQUENCE OF TimeStampAndCRL
//   TimeStampAndCRL  SEQUENCE { timeStamp TimeStampToken, crl
//                    CertificateList OPTIONAL }
//   OtherEvidence    SEQUENCE { oeType OBJECT IDENTIFIER, oeValue ANY }:
//                    the value is the bytes after the OID up to the
//                    element's end, kept unread and written back as they
//                    came (so only the definite form is read: an unread
//                    value has no end-of-contents to look for)
//   EvidenceRecord   RFC 4998: held as version and digest algorithms only;
//                    it is never read (its decodes fail without reading)
//                    and never written (size 0, nothing written)
//
// What a verifier hashes: with hashProtected set, the first token covers
// MetaData::encode followed by the content; every further token covers
// TimeStampAndCRL::encode of the item before it. Both write DER (the token
// in definite lengths), which is what the time-stamping authority hashed
// when the file is DER.
//
// Reading: the definite and the indefinite forms are both read; an element
// read in the indefinite form ends with its own end-of-contents octets, one
// read in the definite form exactly at its length, and an element that is
// left unread (an unknown tag, a member out of order) fails the decode.
// dataUri, fileName and mediaType are texts: a 00 byte inside them fails.
// The content may be a primitive or a segmented (constructed) OCTET STRING;
// the segments are joined. Any version is accepted.
//
// Results: TimeStampedData decodes give 1 or 0 (a token whose certificates
// are not X.509 conforming makes the evidence, hence the file, 0); the
// other decoders give 1 (true) or 0. Members decoded before a failure stay
// with the record for its destructor.
//
// Borrowing: after decodeBorrowing a primitive content points into the
// decoder's Buffer (which must outlive the record and stay unchanged); a
// segmented one is joined into an owned copy. Clones always own their
// bytes; ...Ref getters return the stored pointers.
//
// Getters named after a member return new copies the caller deletes (null
// when absent); setters store copies, null clears. Evidence setters do not
// clear the other alternatives: encode writes the first held in the order
// tst, ers, other, and the size counts that one only.
#pragma once

#include <cstdint>

#include "Attributes.h"
#include "CertificateSet.h"
#include "CmsContent.h"
#include "ContentInfo.h"
#include "Crl.h"
#include "RecordList.h"

class AlgorithmIdentifierList;
class Buffer;
class ObjectIdentifier;

class TimeStampAndCRL {
 public:
  TimeStampAndCRL() = default;
  ~TimeStampAndCRL();
  TimeStampAndCRL(const TimeStampAndCRL&) = delete;
  TimeStampAndCRL& operator=(const TimeStampAndCRL&) = delete;

  TimeStampAndCRL* clone() const;
  // Stores a copy of the token (type and content); null stores nothing.
  void setTimeStamp(const ContentInfo* token);
  TimeStampToken* getTimeStamp() const;
  const TimeStampToken* getTimeStampRef() const { return timeStamp_; }
  void setCrl(const CertificateList* crl);
  CertificateList* getCrl() const;
  const CertificateList* getCrlRef() const { return crl_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  // 1, or 0 when anything fails, the token included (whatever its decode
  // gave: a 2 inside the token is 0 here).
  uint8_t decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  TimeStampToken* timeStamp_ = nullptr;
  CertificateList* crl_ = nullptr;
};

// SEQUENCE OF TimeStampAndCRL, read in both length forms (the tst evidence
// under [0]).
class TimeStampTokenEvidence
    : public RecordList<TimeStampTokenEvidence, TimeStampAndCRL, 0x30, true> {
 public:
  using RecordList::RecordList;
};

class MetaData {
 public:
  MetaData() = default;
  ~MetaData();
  MetaData(const MetaData&) = delete;
  MetaData& operator=(const MetaData&) = delete;

  MetaData* clone() const;
  // Any non-zero flag is stored as FF (DER TRUE); a decode keeps the byte
  // it read.
  void setHashProtected(uint8_t flag) { hashProtected_ = flag ? 0xFF : 0; }
  uint8_t getHashProtected() const { return hashProtected_; }
  void setFileName(const char* text);
  char* getFileName() const;
  const char* getFileNameRef() const { return fileName_; }
  void setMediaType(const char* text);
  char* getMediaType() const;
  const char* getMediaTypeRef() const { return mediaType_; }
  void setOtherMetaData(const AttributeSet* attributes);
  AttributeSet* getOtherMetaData() const;
  const AttributeSet* getOtherMetaDataRef() const { return otherMetaData_; }

  uint32_t getEncodedSize(Buffer* b) const;
  // hashProtected (always written), fileName, mediaType, otherMetaData.
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  uint8_t hashProtected_ = 0;
  char* fileName_ = nullptr;
  char* mediaType_ = nullptr;
  AttributeSet* otherMetaData_ = nullptr;
};

class EvidenceRecord {
 public:
  EvidenceRecord() = default;
  ~EvidenceRecord();
  EvidenceRecord(const EvidenceRecord&) = delete;
  EvidenceRecord& operator=(const EvidenceRecord&) = delete;

  EvidenceRecord* clone() const;
  void setVersion(uint32_t version) { version_ = version; }
  uint32_t getVersion() const { return version_; }
  void setDigestAlgorithms(const AlgorithmIdentifierList* algorithms);
  AlgorithmIdentifierList* getDigestAlgorithms() const;

  uint32_t getEncodedSize(Buffer*) const { return 0; }
  void encode(Buffer*) const {}
  void encodeTagged(uint8_t, Buffer*) const {}
  uint8_t decode(Buffer*) { return 0; }
  uint8_t decodeTagged(uint8_t, Buffer*) { return 0; }

 private:
  uint32_t version_ = 1;
  AlgorithmIdentifierList* digestAlgorithms_ = nullptr;
};

class OtherEvidence : public pkix::OtherFormat<OtherEvidence> {
 public:
  void setOeType(const char* dotted) { setFormat(dotted); }  // null clears
  char* getOeType() const { return getFormatText(); }
  bool isOeType(const char* dotted) const;
  bool equals(const ObjectIdentifier* oid) const;
  // A copy of n bytes: whole DER elements as they follow the OID.
  void setOeValue(const uint8_t* bytes, uint32_t n) { setValue(bytes, n); }
  uint8_t* getOeValue() const;
  const uint8_t* getOeValueRef() const { return getValueRef(); }
  uint32_t getOeValueLength() const { return getValueLength(); }
};

class Evidence {
 public:
  Evidence() = default;
  ~Evidence();
  Evidence(const Evidence&) = delete;
  Evidence& operator=(const Evidence&) = delete;

  Evidence* clone() const;
  void setTstEvidence(const TimeStampTokenEvidence* tst);
  TimeStampTokenEvidence* getTstEvidence() const;
  const TimeStampTokenEvidence* getTstEvidenceRef() const { return tst_; }
  void setErsEvidence(const EvidenceRecord* ers);
  EvidenceRecord* getErsEvidence() const;
  const EvidenceRecord* getErsEvidenceRef() const { return ers_; }
  void setOtherEvidence(const OtherEvidence* other);
  OtherEvidence* getOtherEvidence() const;
  const OtherEvidence* getOtherEvidenceRef() const { return other_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  // Sets exactly one alternative (the others are cleared): [0] with at
  // least one token and [2] decode; an empty [0], [1] and any other tag
  // fail.
  uint8_t decode(Buffer* b);

 private:
  void clear();

  TimeStampTokenEvidence* tst_ = nullptr;
  EvidenceRecord* ers_ = nullptr;
  OtherEvidence* other_ = nullptr;
};

class TimeStampedData : public Content {
 public:
  TimeStampedData() = default;
  ~TimeStampedData() override;

  TimeStampedData* clone() const override;
  uint32_t getEncodedSize(Buffer* b) const override;
  void encode(Buffer* b) const override;
  uint8_t decode(Buffer* b) override { return decodeImpl(b, false); }
  uint8_t decodeBorrowing(Buffer* b) override { return decodeImpl(b, true); }

  void setVersion(uint32_t version) { version_ = version; }
  uint32_t getVersion() const { return version_; }
  void setDataUri(const char* text);
  char* getDataUri() const;
  const char* getDataUriRef() const { return dataUri_; }
  void setMetaData(const MetaData* metaData);
  MetaData* getMetaData() const;
  const MetaData* getMetaDataRef() const { return metaData_; }
  // A copy of n bytes (owned again); null: no content (detached data).
  void setContent(const uint8_t* bytes, uint32_t n);
  uint8_t* getContent() const;
  const uint8_t* getContentRef() const { return content_.bytes(); }
  uint32_t getContentLength() const { return content_.length; }
  bool hasContent() const { return content_.present(); }
  // The content where the decoder found it, segments not joined.
  OctetRuns getContentRuns() const { return content_.view(); }
  // 0xFF while the content points into a decoder's storage.
  uint8_t isBorrowed() const { return content_.borrowed; }
  void setTemporalEvidence(const Evidence* evidence);
  Evidence* getTemporalEvidence() const;
  const Evidence* getTemporalEvidenceRef() const { return temporalEvidence_; }

 private:
  uint32_t contentSize(Buffer* b) const;
  uint8_t decodeImpl(Buffer* b, bool borrow);

  uint32_t version_ = 1;
  char* dataUri_ = nullptr;
  MetaData* metaData_ = nullptr;
  pkix::Octets content_;
  Evidence* temporalEvidence_ = nullptr;
};
