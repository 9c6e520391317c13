// Certificate policies (RFC 5280): the certificatePolicies extension value
// and the policies of an ESS signing-certificate attribute.
//
// CertificatePolicies is a SEQUENCE OF PolicyInformation; each policy has an
// OID and optional PolicyQualifiers, a SEQUENCE OF PolicyQualifierInfo whose
// Qualifier is either a CPS URI (IA5String) or a UserNotice. A qualifier is
// told apart by its tag, not by its id.
//
// Every decoder ends exactly at the end of its element; anything left over,
// or an element it cannot read, fails the decode. What was decoded before a
// failure stays for the destructor. Getters named get... return new copies
// (delete / delete[]), null when absent; ...Ref getters return the stored
// member.
#pragma once

#include <cstdint>

#include "PointerArray.h"
#include "RecordList.h"

class Buffer;
class ObjectIdentifier;

// Notice numbers: owned 64-bit numbers in order.
class NoticeNumbers : public PointerArray {
 public:
  NoticeNumbers() = default;
  ~NoticeNumbers();
  NoticeNumbers(const NoticeNumbers&) = delete;
  NoticeNumbers& operator=(const NoticeNumbers&) = delete;

  NoticeNumbers* clone() const;
  void add(int64_t n) { PointerArray::append(new int64_t(n)); }
  // Takes ownership of a number made with new.
  void adopt(int64_t* n) {
    if (n) PointerArray::append(n);
  }
  // Number i, null when i is out of range.
  const int64_t* getRef(int32_t i) const {
    return static_cast<const int64_t*>(PointerArray::get(i));
  }
};

// SEQUENCE { organization DisplayText, noticeNumbers SEQUENCE OF INTEGER }.
// The organization keeps the string tag it was read or set with.
class NoticeReference {
 public:
  NoticeReference() = default;
  ~NoticeReference();
  NoticeReference(const NoticeReference&) = delete;
  NoticeReference& operator=(const NoticeReference&) = delete;

  NoticeReference* clone() const;
  // VisibleString from a text (stored without a terminating 0); null clears.
  void setOrganizationVisible(const char* text);
  void setOrganizationBmp(const uint8_t* bytes, uint32_t n);   // BMPString
  void setOrganizationUtf8(const uint8_t* bytes, uint32_t n);  // UTF8String
  uint8_t* getOrganization() const;
  const uint8_t* getOrganizationRef() const { return organization_; }
  uint8_t getOrganizationType() const { return organizationTag_; }
  uint32_t getOrganizationLength() const { return organizationLength_; }
  // A deep copy; null clears.
  void setNoticeNumbers(const NoticeNumbers* numbers);
  NoticeNumbers* getNoticeNumbers() const;
  // Appends a number made with new; the list owns it.
  void addNoticeNumber(int64_t* number);
  // The held number i, null when out of range.
  const int64_t* getNoticeNumber(int32_t i) const;
  int32_t getNoticeNumberCount() const { return numbers_ ? numbers_->getCount() : 0; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  void setOrganization(const uint8_t* bytes, uint32_t n, uint8_t tag);
  uint32_t numbersSize(Buffer* b) const;
  uint32_t contentSize(Buffer* b) const;

  uint8_t* organization_ = nullptr;
  uint32_t organizationLength_ = 0;
  uint8_t organizationTag_ = 0;
  NoticeNumbers* numbers_ = nullptr;
};

// SEQUENCE { noticeRef NoticeReference OPTIONAL, explicitText DisplayText
// OPTIONAL }. The explicit text keeps the tag it was read or set with
// (12 UTF8String, 22 IA5String, 26 VisibleString, 30 BMPString; any tag is
// read) and its bytes unchanged.
class UserNotice {
 public:
  UserNotice() = default;
  ~UserNotice();
  UserNotice(const UserNotice&) = delete;
  UserNotice& operator=(const UserNotice&) = delete;

  UserNotice* clone() const;
  void setNoticeRef(const NoticeReference* ref);  // a copy; null clears
  NoticeReference* getNoticeRef() const;
  const NoticeReference* getNoticeRefRef() const { return noticeRef_; }
  // From a text, stored without a terminating 0 ("abc" is 3 bytes); null
  // clears.
  void setExplicitTextVisible(const char* text);
  void setExplicitTextUtf8(const char* text);
  void setExplicitTextBmp(const uint8_t* bytes, uint32_t n);
  uint8_t* getExplicitText() const;
  const uint8_t* getExplicitTextRef() const { return text_; }
  uint8_t getExplicitTextType() const { return textTag_; }
  uint32_t getExplicitTextLength() const { return textLength_; }
  // 255 when neither notice has a reference and both texts have the same
  // tag and bytes; 0 otherwise.
  uint8_t equals(const UserNotice* other) const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  void setText(const uint8_t* bytes, uint32_t n, uint8_t tag);
  uint32_t contentSize(Buffer* b) const;

  NoticeReference* noticeRef_ = nullptr;
  uint8_t* text_ = nullptr;
  uint32_t textLength_ = 0;
  uint8_t textTag_ = 0;
};

// The qualifier value: a CPS URI (IA5String, tag 22) or a UserNotice.
class Qualifier {
 public:
  Qualifier() = default;
  ~Qualifier();
  Qualifier(const Qualifier&) = delete;
  Qualifier& operator=(const Qualifier&) = delete;

  Qualifier* clone() const;
  void setCpsUri(const char* uri);  // drops a user notice; null clears
  char* getCpsUri() const;
  const char* getCpsUriRef() const { return cpsUri_; }
  void setUserNotice(const UserNotice* notice);  // drops a CPS URI; null clears
  UserNotice* getUserNotice() const;
  const UserNotice* getUserNoticeRef() const { return userNotice_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  void clear();

  char* cpsUri_ = nullptr;
  UserNotice* userNotice_ = nullptr;
};

// SEQUENCE { policyQualifierId OBJECT IDENTIFIER, qualifier }.
class PolicyQualifierInfo {
 public:
  static constexpr const char* kCps = "1.3.6.1.5.5.7.2.1";
  static constexpr const char* kUserNotice = "1.3.6.1.5.5.7.2.2";

  PolicyQualifierInfo() = default;
  ~PolicyQualifierInfo();
  PolicyQualifierInfo(const PolicyQualifierInfo&) = delete;
  PolicyQualifierInfo& operator=(const PolicyQualifierInfo&) = delete;

  PolicyQualifierInfo* clone() const;
  void setPolicyQualifierId(const char* dotted);  // null clears
  char* getPolicyQualifierId() const;
  uint8_t isPolicyQualifierId(const char* dotted) const;
  uint8_t equals(const ObjectIdentifier* oid) const;
  void setQualifier(const Qualifier* q);  // a copy; null clears
  Qualifier* getQualifier() const;
  const Qualifier* getQualifierRef() const { return qualifier_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  ObjectIdentifier* id_ = nullptr;
  Qualifier* qualifier_ = nullptr;
};

class PolicyQualifiers : public RecordList<PolicyQualifiers, PolicyQualifierInfo, 0x30> {
 public:
  using RecordList::RecordList;
  void add(const PolicyQualifierInfo* item) { append(item); }
  // Forwarders to item i; 0 (and nothing changed) when i is out of range.
  uint8_t isPolicyQualifierId(int32_t i, const char* dotted) const;
  uint8_t equals(int32_t i, const ObjectIdentifier* oid) const;
  uint8_t setPolicyQualifierId(int32_t i, const char* dotted);
};

// SEQUENCE { policyIdentifier OBJECT IDENTIFIER, policyQualifiers OPTIONAL }.
class PolicyInformation {
 public:
  PolicyInformation() = default;
  explicit PolicyInformation(const char* dotted);  // null gives no OID
  ~PolicyInformation();
  PolicyInformation(const PolicyInformation&) = delete;
  PolicyInformation& operator=(const PolicyInformation&) = delete;

  PolicyInformation* clone() const;
  void setPolicyIdentifier(const char* dotted);  // null clears
  char* getPolicyIdentifier() const;
  const ObjectIdentifier* getPolicyIdentifierRef() const { return id_; }
  uint8_t isPolicyIdentifier(const char* dotted) const;
  uint8_t equals(const ObjectIdentifier* oid) const;
  void setPolicyQualifiers(const PolicyQualifiers* q);  // a copy; null clears
  PolicyQualifiers* getPolicyQualifiers() const;
  const PolicyQualifiers* getPolicyQualifiersRef() const { return qualifiers_; }
  // Replaces the id of qualifier i; 0 (nothing changed) when there is none.
  uint8_t setQualifierId(int32_t i, const char* dotted);

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  uint32_t contentSize(Buffer* b) const;

  ObjectIdentifier* id_ = nullptr;
  PolicyQualifiers* qualifiers_ = nullptr;
};

class CertificatePolicies : public RecordList<CertificatePolicies, PolicyInformation, 0x30> {
 public:
  using RecordList::RecordList;
  void add(const PolicyInformation* item) { append(item); }
  // Whether item i's policy is that OID; 0 when i is out of range or the
  // item has no OID.
  uint8_t isPolicyIdentifier(int32_t i, const char* dotted) const;
  uint8_t isPolicyIdentifier(int32_t i, const ObjectIdentifier* oid) const;
  uint8_t isPolicyIdentifier(int32_t i, const PolicyInformation* other) const;
  // Replaces the id of qualifier j of item i; 0 when either is out of range.
  uint8_t setQualifierText(int32_t i, int32_t j, const char* dotted);
};
