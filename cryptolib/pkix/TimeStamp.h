// Time-stamp records (RFC 3161): the TSTInfo a time-stamp token signs, in
// the RFC layout (TSTInfo, Accuracy) and in a second layout with the policy
// as a PolicyInformation SEQUENCE and the accuracy's millis and micros under
// A0/A1 (AltTSTInfo, AltAccuracy); MessageImprint; the status of a reply
// (PKIStatusInfo with its PKIFreeText) and the reply itself (TimeStampResp,
// the status and, when granted, the token).
//
// A reader of a token's content tries AltTSTInfo first and, when that fails,
// TSTInfo on the same bytes: the policy's tag (30 or 06) tells them apart.
//
// Every decoder ends exactly at its element's end; optional members come
// only in their order. Unsigned values (versions, accuracies, status) are
// INTEGERs of 0 to 0xFFFFFFFF: negative ones are refused.
//
// Results: decoders give true or false and keep what they built before a
// failure for the destructor; getters return new copies (delete /
// delete[]), null when absent; ...Ref getters return the stored member.
#pragma once

#include <cstdint>
#include <optional>

#include "BigInteger.h"
#include "PointerArray.h"

class AlgorithmIdentifier;
class Buffer;
class ContentInfo;
class Extensions;
class GeneralName;
class ObjectIdentifier;
class PolicyInformation;
class TimeValue;

// SEQUENCE { hashAlgorithm AlgorithmIdentifier, hashedMessage OCTET STRING }.
// A bare OBJECT IDENTIFIER in place of the identifier is read and written
// back as an AlgorithmIdentifier.
class MessageImprint {
 public:
  MessageImprint() = default;
  ~MessageImprint();
  MessageImprint(const MessageImprint&) = delete;
  MessageImprint& operator=(const MessageImprint&) = delete;

  MessageImprint* clone() const;
  void setHashAlgorithm(const char* dotted);  // null clears
  void setHashAlgorithmId(const AlgorithmIdentifier* a);
  AlgorithmIdentifier* getHashAlgorithm() const;
  const AlgorithmIdentifier* getHashAlgorithmRef() const { return algorithm_; }
  void setHashedMessage(const uint8_t* bytes, uint32_t n);  // a copy; null clears
  uint8_t* getHashedMessage() const;
  const uint8_t* getHashedMessageRef() const { return hash_; }
  uint32_t getHashedMessageLength() const { return length_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  AlgorithmIdentifier* algorithm_ = nullptr;
  uint8_t* hash_ = nullptr;
  uint32_t length_ = 0;
};

// The three values of an accuracy, each present or absent as the field
// is: every value an INTEGER of 0 to 0xFFFFFFFF holds is a value.
class AccuracyValues {
 public:
  void setSeconds(std::optional<uint32_t> v) { seconds_ = v; }
  std::optional<uint32_t> getSeconds() const { return seconds_; }
  void setMillis(std::optional<uint32_t> v) { millis_ = v; }
  std::optional<uint32_t> getMillis() const { return millis_; }
  void setMicros(std::optional<uint32_t> v) { micros_ = v; }
  std::optional<uint32_t> getMicros() const { return micros_; }

 protected:
  std::optional<uint32_t> seconds_, millis_, micros_;
};

// SEQUENCE { seconds INTEGER OPTIONAL, millis [0] IMPLICIT INTEGER OPTIONAL,
// micros [1] IMPLICIT INTEGER OPTIONAL }; the values present are written.
class Accuracy : public AccuracyValues {
 public:
  Accuracy* clone() const { return new Accuracy(*this); }
  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;
};

// SEQUENCE { seconds INTEGER, millis A0 OPTIONAL, micros A1 OPTIONAL }, the
// INTEGER content bytes standing directly under A0/A1. Seconds are always
// written (0 when unset); millis and micros when present.
class AltAccuracy : public AccuracyValues {
 public:
  AltAccuracy* clone() const { return new AltAccuracy(*this); }
  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;
};

// What both layouts of the token content share: SEQUENCE { version, policy,
// messageImprint, serialNumber, genTime, accuracy OPTIONAL, ordering BOOLEAN
// OPTIONAL, nonce INTEGER OPTIONAL, tsa [0] EXPLICIT GeneralName OPTIONAL,
// extensions [1] IMPLICIT Extensions OPTIONAL }. genTime may be either time
// type and keeps its text as received. ordering is written only when not 0,
// with the byte held. With kNonceFlag the nonce is written when one was set
// or decoded (even 0); without it, when it is not 0.
template <typename PolicyT, typename AccuracyT, bool kNonceFlag>
class TimeStampInfo {
 public:
  ~TimeStampInfo();
  TimeStampInfo(const TimeStampInfo&) = delete;
  TimeStampInfo& operator=(const TimeStampInfo&) = delete;

  void setVersion(uint32_t v) { version_ = v; }
  uint32_t getVersion() const { return version_; }
  void setMessageImprint(const MessageImprint* m);  // a copy; null clears
  MessageImprint* getMessageImprint() const;
  const MessageImprint* getMessageImprintRef() const { return imprint_; }
  void setSerialNumber(const BigInteger& serial) { serial_ = serial; }
  void setSerialNumberWord(unsigned long word) { serial_.setWord(word); }
  BigInteger getSerialNumber() const { return serial_; }
  const BigInteger& getSerialNumberRef() const { return serial_; }
  char* getSerialNumberText(int radix) const;  // radix 10 or 16, else null
  void setGenTime(const TimeValue* t);         // a copy; null clears
  TimeValue* getGenTime() const;
  const TimeValue* getGenTimeRef() const { return genTime_; }
  void setAccuracy(const AccuracyT* a);
  AccuracyT* getAccuracy() const;
  const AccuracyT* getAccuracyRef() const { return accuracy_; }
  void setOrdering(uint8_t ordering) { ordering_ = ordering; }
  uint8_t getOrdering() const { return ordering_; }
  void setNonce(const BigInteger& nonce);
  void setNonceWord(unsigned long word);
  BigInteger getNonce() const { return nonce_; }
  const BigInteger& getNonceRef() const { return nonce_; }
  char* getNonceText(int radix) const;  // radix 10 or 16, else null
  void setTsa(const GeneralName* name);
  GeneralName* getTsa() const;
  const GeneralName* getTsaRef() const { return tsa_; }
  void setExtensions(const Extensions* e);
  Extensions* getExtensions() const;
  const Extensions* getExtensionsRef() const { return extensions_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 protected:
  explicit TimeStampInfo(uint32_t version) : version_(version) {}
  void copyInto(TimeStampInfo* c) const;
  bool nonceWritten() const { return kNonceFlag ? noncePresent_ != 0 : !nonce_.isZero(); }
  uint32_t contentSize(Buffer* b) const;

  uint32_t version_;
  PolicyT* policy_ = nullptr;
  MessageImprint* imprint_ = nullptr;
  BigInteger serial_;
  TimeValue* genTime_ = nullptr;
  AccuracyT* accuracy_ = nullptr;
  uint8_t ordering_ = 0;
  BigInteger nonce_;
  GeneralName* tsa_ = nullptr;
  Extensions* extensions_ = nullptr;
  uint8_t noncePresent_ = 0;
};

// The RFC 3161 layout: the policy is an OBJECT IDENTIFIER.
class TSTInfo : public TimeStampInfo<ObjectIdentifier, Accuracy, true> {
 public:
  TSTInfo() : TimeStampInfo(1) {}
  explicit TSTInfo(uint32_t version) : TimeStampInfo(version) {}
  TSTInfo* clone() const;
  void setPolicy(const char* dotted);  // null clears
  void setPolicyOid(const ObjectIdentifier* oid);
  char* getPolicyText() const;  // new dotted text or null
  const ObjectIdentifier* getPolicyRef() const { return policy_; }
  // 255 once a nonce was set or decoded (a nonce of 0 included).
  uint8_t hasNonce() const { return noncePresent_; }
};

// The second layout: the policy is a PolicyInformation.
class AltTSTInfo : public TimeStampInfo<PolicyInformation, AltAccuracy, false> {
 public:
  AltTSTInfo() : TimeStampInfo(1) {}
  explicit AltTSTInfo(uint32_t version) : TimeStampInfo(version) {}
  AltTSTInfo* clone() const;
  void setPolicy(const PolicyInformation* policy);  // a copy; null clears
  PolicyInformation* getPolicy() const;
  const PolicyInformation* getPolicyRef() const { return policy_; }
};

// SEQUENCE OF UTF8String: texts held as NUL-terminated UTF-8. A text with
// a NUL inside fails the decode.
class PKIFreeText : public PointerArray {
 public:
  PKIFreeText() = default;
  explicit PKIFreeText(const char* first) { addText(first); }
  ~PKIFreeText();
  PKIFreeText(const PKIFreeText&) = delete;
  PKIFreeText& operator=(const PKIFreeText&) = delete;

  PKIFreeText* clone() const;
  void addText(const char* text);  // a copy; null adds nothing
  char* getText(int32_t i) const;  // null when out of range
  const char* getTextRef(int32_t i) const { return static_cast<const char*>(get(i)); }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;
};

// SEQUENCE { status INTEGER, statusString PKIFreeText OPTIONAL, failInfo
// BIT STRING OPTIONAL }. failInfo is written without trailing zero bytes,
// with the trailing zero bits of its last byte as unused bits (an empty
// value as 03 01 00).
class PKIStatusInfo {
 public:
  PKIStatusInfo() = default;
  ~PKIStatusInfo();
  PKIStatusInfo(const PKIStatusInfo&) = delete;
  PKIStatusInfo& operator=(const PKIStatusInfo&) = delete;

  PKIStatusInfo* clone() const;
  void setStatus(uint32_t status) { status_ = status; }
  uint32_t getStatus() const { return status_; }
  void setStatusString(const PKIFreeText* text);  // a copy; null clears
  PKIFreeText* getStatusString() const;
  const PKIFreeText* getStatusStringRef() const { return text_; }
  void setFailInfo(const uint8_t* bytes, uint32_t n);  // a copy; null clears
  uint8_t* getFailInfo() const;
  const uint8_t* getFailInfoRef() const { return failInfo_; }
  uint32_t getFailInfoLength() const { return failInfoLength_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t writtenFailInfoLength() const;
  uint32_t contentSize(Buffer* b) const;

  uint32_t status_ = 0;
  PKIFreeText* text_ = nullptr;
  uint8_t* failInfo_ = nullptr;
  uint32_t failInfoLength_ = 0;
};

// SEQUENCE { status PKIStatusInfo, timeStampToken ContentInfo OPTIONAL }: a
// rejected request carries no token. The token is read as a ContentInfo
// (either length form) and written in DER; the reply ends exactly after it.
// A token whose ContentInfo stops at non-conforming certificates fails the
// reply. Whether the token is signed data over a TSTInfo is the caller's
// check.
class TimeStampResp {
 public:
  TimeStampResp() = default;
  ~TimeStampResp();
  TimeStampResp(const TimeStampResp&) = delete;
  TimeStampResp& operator=(const TimeStampResp&) = delete;

  TimeStampResp* clone() const;
  void setStatus(const PKIStatusInfo* status);  // a copy; null clears
  PKIStatusInfo* getStatus() const;
  const PKIStatusInfo* getStatusRef() const { return status_; }
  // Stores the token's clone; null clears.
  void setTimeStampToken(const ContentInfo* token);
  // A clone of the token, null when there is none.
  ContentInfo* getTimeStampToken() const;
  const ContentInfo* getTimeStampTokenRef() const { return token_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  PKIStatusInfo* status_ = nullptr;
  ContentInfo* token_ = nullptr;
};
