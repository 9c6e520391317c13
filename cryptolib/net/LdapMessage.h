// LDAPv3 protocol data units (RFC 2251): the LDAPMessage envelope, one
// LDAPOperation subclass per request and response, and the value types they
// hold, each encoding and decoding itself through the DER Buffer.
//
// Every object owns what it holds; setters copy, getters give the held
// value. Texts are byte strings written as OCTET STRING contents. Decoding
// returns 255 on success and 0 at the first element whose tag or length does
// not fit: every element must lie inside the one that encloses it, lengths
// are definite and of at most four octets, and no bytes may be left over
// inside an element. Filters nested deeper than Filter::kMaxDepth are
// refused, so hostile input cannot buy unbounded recursion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LdapFilter.h"

class Buffer;

// Decoding cursor: the Buffer and the end of the element being read.
struct LdapReader {
  Buffer* b;
  uint32_t end;
};

// ------------------------------------------------------------ value types

// SEQUENCE OF T (or SET OF, or the same under an implicit tag): items
// written one after the other inside the list's element.
template <class T, uint8_t kTag = 0x30>
class LdapList {
 public:
  void add(const T& item) { items_.push_back(item); }
  size_t size() const { return items_.size(); }
  // Null past the end.
  const T* get(size_t i) const { return i < items_.size() ? &items_[i] : nullptr; }

  uint32_t getEncodedSize(uint8_t tag = kTag) const;
  void encode(Buffer* b, uint8_t tag = kTag) const;
  uint8_t decode(LdapReader& r, uint8_t tag = kTag);

 protected:
  uint32_t contentSize() const;
  std::vector<T> items_;
};

class LDAPAttributeValue {
 public:
  LDAPAttributeValue() = default;
  explicit LDAPAttributeValue(std::string bytes) : value_(std::move(bytes)) {}
  void setText(const char* text) { value_ = text ? text : ""; }
  void setBytes(const uint8_t* bytes, uint32_t n) {
    value_.assign(reinterpret_cast<const char*>(bytes), bytes ? n : 0);
  }
  const std::string& getValue() const { return value_; }
  uint32_t getLength() const { return static_cast<uint32_t>(value_.size()); }

  uint32_t getEncodedSize() const;
  void encode(Buffer* b) const;
  uint8_t decode(LdapReader& r);

 private:
  std::string value_;
};

// SET OF LDAPAttributeValue (tag 0x31).
class LDAPAttributeValueSet : public LdapList<LDAPAttributeValue, 0x31> {
 public:
  LDAPAttributeValueSet() = default;
  explicit LDAPAttributeValueSet(const LDAPAttributeValue& first) { add(first); }
  explicit LDAPAttributeValueSet(const char* firstText) { addText(firstText); }
  void addText(const char* text) { items_.emplace_back(std::string(text ? text : "")); }
  void addBytes(const uint8_t* bytes, uint32_t n) {
    items_.emplace_back(std::string(reinterpret_cast<const char*>(bytes), bytes ? n : 0));
  }
  const LDAPAttributeValue* getValue(size_t i) const { return get(i); }
};

// SEQUENCE {type, vals SET OF value}; also the modification of a change
// (AttributeTypeAndValues).
class PartialAttribute {
 public:
  void setType(const char* type) { type_ = type ? type : ""; }
  const std::string& getType() const { return type_; }
  void setValues(const LDAPAttributeValueSet& values) { values_ = values; }
  const LDAPAttributeValueSet& getValues() const { return values_; }
  void addTextValue(const char* text) { values_.addText(text); }
  void addValue(const uint8_t* bytes, uint32_t n) { values_.addBytes(bytes, n); }
  uint8_t isBinary() const { return type_.find(";binary") != std::string::npos ? 255 : 0; }

  uint32_t getEncodedSize() const;
  void encode(Buffer* b) const;
  uint8_t decode(LdapReader& r);

 private:
  uint32_t contentSize() const;
  std::string type_;
  LDAPAttributeValueSet values_;
};
using AttributeTypeAndValues = PartialAttribute;

class PartialAttributeList : public LdapList<PartialAttribute> {
 public:
  const PartialAttribute* getAttribute(size_t i) const { return get(i); }
  // The attribute whose type is exactly this (byte comparison), null when
  // none.
  const PartialAttribute* find(const char* type) const;
  // Add to the attribute of exactly this type, made when missing.
  void addTextValue(const char* type, const char* text);
  void addValue(const char* type, const uint8_t* bytes, uint32_t n);

 private:
  PartialAttribute& slot(const char* type);
};

// SEQUENCE OF attribute names.
class AttributeDescriptionList {
 public:
  void add(const char* name) {
    if (name) names_.emplace_back(name);
  }
  void addBinary(const char* name) {
    if (name) names_.push_back(std::string(name) + ";binary");
  }
  // "1.1": no attributes, only the entry names.
  void addNoAttributes() { names_.emplace_back("1.1"); }
  size_t size() const { return names_.size(); }
  uint8_t isBinary(size_t i) const;
  // The name cut at ";binary"; empty past the end.
  std::string getName(size_t i) const;
  const std::string& getEntry(size_t i) const { return names_.at(i); }
  void remove(size_t i) {
    if (i < names_.size()) names_.erase(names_.begin() + static_cast<long>(i));
  }
  // Ignoring case.
  uint8_t contains(const char* name) const;

  uint32_t getEncodedSize() const;
  void encode(Buffer* b) const;
  uint8_t decode(LdapReader& r);

 private:
  std::vector<std::string> names_;
};

struct Control {
  std::string controlType;
  uint8_t criticality = 0;
  std::optional<std::string> controlValue;

  uint32_t getEncodedSize() const;
  void encode(Buffer* b) const;
  uint8_t decode(LdapReader& r);
};

// SEQUENCE OF Control, written under 0xA0 after the operation.
using Controls = LdapList<Control>;

struct SaslCredentials {
  std::string mechanism;
  std::optional<std::string> credentials;
};

// Simple: the password under 0x80 (or the tag it was read under); SASL:
// SaslCredentials under 0xA3.
class AuthenticationChoice {
 public:
  void setSimple(const uint8_t* password, uint32_t n);
  void setSasl(const SaslCredentials& sasl);
  uint8_t getTag() const { return tag_; }
  const std::string& getPassword() const { return password_; }
  const SaslCredentials& getSasl() const { return sasl_; }
  ~AuthenticationChoice();

  uint32_t getEncodedSize() const;
  void encode(Buffer* b) const;
  uint8_t decode(LdapReader& r);
  AuthenticationChoice() = default;
  AuthenticationChoice(const AuthenticationChoice&) = default;
  AuthenticationChoice& operator=(const AuthenticationChoice& o);

 private:
  uint32_t saslSize() const;
  // Wipes the password and the SASL credentials where they lie.
  void wipeSecrets();
  uint8_t tag_ = 0x80;
  std::string password_;  // wiped when replaced or freed
  SaslCredentials sasl_;  // credentials wiped when replaced or freed
};

// SEQUENCE OF URL texts.
using Referral = std::vector<std::string>;

// One change of a ModifyRequest: operation 0 add, 1 delete, 2 replace.
class LDAPModification {
 public:
  uint8_t getOperation() const { return operation_; }
  void setOperation(uint8_t op) { operation_ = op; }
  const AttributeTypeAndValues& getModification() const { return modification_; }
  void setModification(const AttributeTypeAndValues& m) { modification_ = m; }

  uint32_t getEncodedSize() const;
  void encode(Buffer* b) const;
  uint8_t decode(LdapReader& r);

 private:
  uint32_t contentSize() const;
  uint8_t operation_ = 0;
  AttributeTypeAndValues modification_;
};

// SEQUENCE OF LDAPModification, or the same under an implicit tag.
using LDAPModificationList = LdapList<LDAPModification>;

// ------------------------------------------------------------- operations

class LDAPOperation {
 public:
  explicit LDAPOperation(uint8_t tag = 255) : tag_(tag) {}
  virtual ~LDAPOperation() = default;
  virtual std::unique_ptr<LDAPOperation> clone() const { return nullptr; }
  virtual uint32_t getEncodedSize() const { return 0; }
  virtual void encode(Buffer*) const {}
  virtual uint8_t decode(LdapReader&) { return 255; }
  uint8_t getTag() const { return tag_; }
  void setTag(uint8_t tag) { tag_ = tag; }
  // The tag byte of the next element, the read position unchanged; 0 at
  // the end.
  static uint8_t peekTag(Buffer* b);

 protected:
  uint8_t tag_;
};

// Base of every response: resultCode, matchedDN, errorMessage and an
// optional referral (a list of URLs under 0x83).
class LDAPResult : public LDAPOperation {
 public:
  explicit LDAPResult(uint8_t tag) : LDAPOperation(tag) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  uint32_t getEncodedSize() const override;
  void encode(Buffer* b) const override;
  uint8_t decode(LdapReader& r) override;

  uint8_t getResultCode() const { return resultCode_; }
  void setResultCode(uint8_t code) { resultCode_ = code; }
  const std::string& getMatchedDN() const { return matchedDN_; }
  void setMatchedDN(const char* dn) { matchedDN_ = dn ? dn : ""; }
  const std::string& getErrorMessage() const { return errorMessage_; }
  void setErrorMessage(const char* text) { errorMessage_ = text ? text : ""; }
  const std::optional<Referral>& getReferral() const { return referral_; }
  void setReferral(const Referral* r) {
    referral_ = r ? std::optional<Referral>(*r) : std::nullopt;
  }

 protected:
  // Size of the result components and of what a subclass adds after them.
  uint32_t resultContentSize() const;
  virtual uint32_t extraSize() const { return 0; }
  virtual void encodeExtra(Buffer*) const {}
  virtual uint8_t decodeExtra(LdapReader&) { return 255; }

 private:
  uint8_t resultCode_ = 0;
  std::string matchedDN_;
  std::string errorMessage_;
  std::optional<Referral> referral_;
};

#define ORVO_LDAP_RESULT(Name, Tag)                         \
  class Name : public LDAPResult {                          \
   public:                                                  \
    Name() : LDAPResult(Tag) {}                             \
    std::unique_ptr<LDAPOperation> clone() const override { \
      return std::make_unique<Name>(*this);                 \
    }                                                       \
  };
ORVO_LDAP_RESULT(SearchResultDone, 0x65)
ORVO_LDAP_RESULT(ModifyResponse, 0x67)
ORVO_LDAP_RESULT(AddResponse, 0x69)
ORVO_LDAP_RESULT(DelResponse, 0x6B)
ORVO_LDAP_RESULT(ModifyDNResponse, 0x6D)
ORVO_LDAP_RESULT(CompareResponse, 0x6F)
#undef ORVO_LDAP_RESULT

class BindResponse : public LDAPResult {
 public:
  BindResponse() : LDAPResult(0x61) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  const std::optional<std::string>& getServerSaslCreds() const { return saslCreds_; }
  void setServerSaslCreds(const std::optional<std::string>& c) { saslCreds_ = c; }

 protected:
  uint32_t extraSize() const override;
  void encodeExtra(Buffer* b) const override;
  uint8_t decodeExtra(LdapReader& r) override;

 private:
  std::optional<std::string> saslCreds_;
};

class ExtendedResponse : public LDAPResult {
 public:
  ExtendedResponse() : LDAPResult(0x78) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  const std::optional<std::string>& getResponseName() const { return name_; }
  void setResponseName(const std::optional<std::string>& n) { name_ = n; }
  const std::optional<std::string>& getResponse() const { return value_; }
  void setResponse(const std::optional<std::string>& v) { value_ = v; }

 protected:
  uint32_t extraSize() const override;
  void encodeExtra(Buffer* b) const override;
  uint8_t decodeExtra(LdapReader& r) override;

 private:
  std::optional<std::string> name_, value_;
};

class BindRequest : public LDAPOperation {
 public:
  BindRequest() : LDAPOperation(0x60) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  uint32_t getEncodedSize() const override;
  void encode(Buffer* b) const override;
  uint8_t decode(LdapReader& r) override;

  uint8_t getVersion() const { return version_; }
  void setVersion(uint8_t v) { version_ = v; }
  const std::string& getName() const { return name_; }
  void setName(const char* dn) { name_ = dn ? dn : ""; }
  void setSimpleAuthentication(const char* password) {
    auth_.setSimple(reinterpret_cast<const uint8_t*>(password ? password : ""),
                    password ? static_cast<uint32_t>(std::char_traits<char>::length(password)) : 0);
  }
  void setAuthentication(const AuthenticationChoice& a) { auth_ = a; }
  const AuthenticationChoice& getAuthentication() const { return auth_; }

 private:
  uint32_t contentSize() const;
  uint8_t version_ = 2;
  std::string name_;
  AuthenticationChoice auth_;
};

class UnbindRequest : public LDAPOperation {
 public:
  UnbindRequest() : LDAPOperation(0x42) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  uint32_t getEncodedSize() const override { return 2; }
  void encode(Buffer* b) const override;
  uint8_t decode(LdapReader& r) override;
};

class SearchRequest : public LDAPOperation {
 public:
  SearchRequest() : LDAPOperation(0x63) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  uint32_t getEncodedSize() const override;
  void encode(Buffer* b) const override;
  uint8_t decode(LdapReader& r) override;

  const std::string& getBaseObject() const { return baseObject_; }
  void setBaseObject(const char* dn) { baseObject_ = dn ? dn : ""; }
  uint8_t getScope() const { return scope_; }
  void setScope(uint8_t s) { scope_ = s; }
  uint8_t getDerefAliases() const { return deref_; }
  void setDerefAliases(uint8_t d) { deref_ = d; }
  uint32_t getSizeLimit() const { return sizeLimit_; }
  void setSizeLimit(uint32_t n) { sizeLimit_ = n; }
  uint32_t getTimeLimit() const { return timeLimit_; }
  void setTimeLimit(uint32_t n) { timeLimit_ = n; }
  uint8_t getTypesOnly() const { return typesOnly_; }
  void setTypesOnly(uint8_t t) { typesOnly_ = t; }
  // Null when none was set (encoded as a present filter on objectclass).
  const Filter* getFilter() const { return filter_.get(); }
  void setFilter(const Filter* f) { filter_ = f ? f->clone() : nullptr; }
  const AttributeDescriptionList& getAttributes() const { return attributes_; }
  void setAttributes(const AttributeDescriptionList& a) { attributes_ = a; }

  SearchRequest(const SearchRequest& o);
  SearchRequest& operator=(const SearchRequest&) = delete;

 private:
  uint32_t contentSize() const;
  const Filter& filterOrDefault() const;
  std::string baseObject_;
  uint8_t scope_ = 2, deref_ = 0, typesOnly_ = 0;
  uint32_t sizeLimit_ = 0, timeLimit_ = 0;
  std::unique_ptr<Filter> filter_;
  AttributeDescriptionList attributes_;
};

// A DN and its attributes: SearchResultEntry (objectName) and AddRequest
// (entry).
class EntryOperation : public LDAPOperation {
 public:
  explicit EntryOperation(uint8_t tag) : LDAPOperation(tag) {}
  uint32_t getEncodedSize() const override;
  void encode(Buffer* b) const override;
  uint8_t decode(LdapReader& r) override;

  const PartialAttributeList& getAttributes() const { return attributes_; }
  PartialAttributeList& attributes() { return attributes_; }
  void setAttributes(const PartialAttributeList& a) { attributes_ = a; }

 protected:
  uint32_t contentSize() const;
  std::string name_;
  PartialAttributeList attributes_;
};

class SearchResultEntry : public EntryOperation {
 public:
  SearchResultEntry() : EntryOperation(0x64) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  const std::string& getObjectName() const { return name_; }
  void setObjectName(const char* dn) { name_ = dn ? dn : ""; }
};

class AddRequest : public EntryOperation {
 public:
  AddRequest() : EntryOperation(0x68) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  const std::string& getEntry() const { return name_; }
  void setEntry(const char* dn) { name_ = dn ? dn : ""; }
};

class SearchResultReference : public LDAPOperation {
 public:
  SearchResultReference() : LDAPOperation(0x73) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  uint32_t getEncodedSize() const override;
  void encode(Buffer* b) const override;
  uint8_t decode(LdapReader& r) override;
  const Referral& getUrls() const { return urls_; }
  void addUrl(const char* url) { urls_.emplace_back(url ? url : ""); }

 private:
  Referral urls_;
};

class ModifyRequest : public LDAPOperation {
 public:
  ModifyRequest() : LDAPOperation(0x66) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  uint32_t getEncodedSize() const override;
  void encode(Buffer* b) const override;
  uint8_t decode(LdapReader& r) override;

  const std::string& getObject() const { return object_; }
  void setObject(const char* dn) { object_ = dn ? dn : ""; }
  // The held list itself: changes are added to it in place.
  LDAPModificationList& getChanges() { return changes_; }
  void setChanges(const LDAPModificationList* c) { changes_ = c ? *c : LDAPModificationList(); }

 private:
  uint32_t contentSize() const;
  std::string object_;
  LDAPModificationList changes_;
};

// The DN itself as the content of 0x4A.
class DelRequest : public LDAPOperation {
 public:
  DelRequest() : LDAPOperation(0x4A) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  uint32_t getEncodedSize() const override;
  void encode(Buffer* b) const override;
  uint8_t decode(LdapReader& r) override;
  const std::string& getEntry() const { return entry_; }
  void setEntry(const char* dn) { entry_ = dn ? dn : ""; }

 private:
  std::string entry_;
};

class ModifyDNRequest : public LDAPOperation {
 public:
  ModifyDNRequest() : LDAPOperation(0x6C) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  uint32_t getEncodedSize() const override;
  void encode(Buffer* b) const override;
  uint8_t decode(LdapReader& r) override;

  // 3 (the default) writes deleteoldrdn and newSuperior; others do not.
  uint8_t getVersion() const { return version_; }
  void setVersion(uint8_t v) { version_ = v; }
  const std::string& getEntry() const { return entry_; }
  void setEntry(const char* dn) { entry_ = dn ? dn : ""; }
  const std::string& getNewRdn() const { return newRdn_; }
  void setNewRdn(const char* rdn) { newRdn_ = rdn ? rdn : ""; }
  uint8_t getDeleteOldRdn() const { return deleteOldRdn_; }
  void setDeleteOldRdn(uint8_t d) { deleteOldRdn_ = d; }
  const std::optional<std::string>& getNewSuperior() const { return newSuperior_; }
  void setNewSuperior(const char* dn) {
    newSuperior_ = dn ? std::optional<std::string>(dn) : std::nullopt;
  }

 private:
  uint32_t contentSize() const;
  uint8_t version_ = 3;
  std::string entry_, newRdn_;
  uint8_t deleteOldRdn_ = 255;
  std::optional<std::string> newSuperior_;
};

class CompareRequest : public LDAPOperation {
 public:
  CompareRequest() : LDAPOperation(0x6E) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  uint32_t getEncodedSize() const override;
  void encode(Buffer* b) const override;
  uint8_t decode(LdapReader& r) override;
  const std::string& getEntry() const { return entry_; }
  void setEntry(const char* dn) { entry_ = dn ? dn : ""; }
  const AttributeValueAssertion& getAva() const { return ava_; }
  void setAva(const AttributeValueAssertion& a) { ava_ = a; }

 private:
  uint32_t contentSize() const;
  std::string entry_;
  AttributeValueAssertion ava_;
};

// The message ID to abandon, as INTEGER content directly under 0x50.
class AbandonRequest : public LDAPOperation {
 public:
  AbandonRequest() : LDAPOperation(0x50) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  uint32_t getEncodedSize() const override;
  void encode(Buffer* b) const override;
  uint8_t decode(LdapReader& r) override;
  uint32_t getMessageID() const { return id_; }
  void setMessageID(uint32_t id) { id_ = id; }

 private:
  uint32_t id_ = 0;
};

class ExtendedRequest : public LDAPOperation {
 public:
  ExtendedRequest() : LDAPOperation(0x77) {}
  std::unique_ptr<LDAPOperation> clone() const override;
  uint32_t getEncodedSize() const override;
  void encode(Buffer* b) const override;
  uint8_t decode(LdapReader& r) override;
  const std::string& getRequestName() const { return name_; }
  void setRequestName(const char* oid) { name_ = oid ? oid : ""; }
  const std::optional<std::string>& getRequestValue() const { return value_; }
  void setRequestValue(const std::optional<std::string>& v) { value_ = v; }

 private:
  uint32_t contentSize() const;
  std::string name_;
  std::optional<std::string> value_;
};

// ---------------------------------------------------------------- message

class LDAPMessage {
 public:
  // Messages (and Buffers grown to hold one) are refused above this.
  static constexpr uint32_t kMaxMessage = 256u << 20;

  LDAPMessage() = default;
  LDAPMessage(const LDAPMessage& o);
  LDAPMessage& operator=(const LDAPMessage&) = delete;
  std::unique_ptr<LDAPMessage> clone() const { return std::make_unique<LDAPMessage>(*this); }

  uint32_t getMessageID() const { return id_; }
  void setMessageID(uint32_t id) { id_ = id; }
  // Stores a clone; null clears.
  void setProtocolOp(const LDAPOperation* op) { op_ = op ? op->clone() : nullptr; }
  const LDAPOperation* getProtocolOp() const { return op_.get(); }
  void setControls(const Controls* c) { controls_ = c ? std::make_unique<Controls>(*c) : nullptr; }
  const Controls* getControls() const { return controls_.get(); }
  uint8_t hasControls() const { return controls_ ? 255 : 0; }

  uint32_t getEncodedSize() const;
  void encode(Buffer* b) const;
  // One whole message from the read position (its SEQUENCE must fit in
  // what the Buffer holds); the position moves past it on success.
  uint8_t decode(Buffer* b);

  // Framing of a received message. Given the first n bytes of a message,
  // *total is its whole size: 1 when it is known (tag 0x30, definite
  // length of at most four octets, total within kMaxMessage), 0 when more
  // header bytes are needed, -1 when the bytes cannot start a message.
  static int frameLength(const uint8_t* bytes, size_t n, uint32_t* total);
  // Bytes still to read to complete the message whose first n bytes are at
  // the Buffer's read position (position unchanged); 0 when the header is
  // not whole or not valid.
  static uint32_t remainingLength(Buffer* b, uint32_t n);

 private:
  uint32_t contentSize() const;
  uint32_t id_ = 0;
  std::unique_ptr<LDAPOperation> op_;
  std::unique_ptr<Controls> controls_;
};
