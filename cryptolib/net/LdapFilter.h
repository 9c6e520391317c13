// LDAP search filters (RFC 2251 Filter CHOICE) and their operands: DER
// encoding and decoding through Buffer, and a text form for logs.
// Decoding returns 0 at the first misfit (255 on success) and refuses
// filters nested deeper than kMaxDepth, so a hostile message cannot buy
// unbounded recursion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Buffer;

class AttributeValueAssertion {
 public:
  void setAttributeDesc(const char* text) { desc_ = text ? text : ""; }
  // The description with ";binary" appended.
  void setAttributeDescBinary(const char* text) {
    desc_ = std::string(text ? text : "") + ";binary";
  }
  const std::string& getAttributeDesc() const { return desc_; }
  uint8_t isBinary() const { return desc_.find(";binary") != std::string::npos ? 255 : 0; }
  void setAssertionValue(const char* text) { value_ = text ? text : ""; }
  void setAssertionValueBytes(const uint8_t* bytes, uint32_t n) {
    value_.assign(reinterpret_cast<const char*>(bytes), bytes ? n : 0);
  }
  const std::string& getAssertionValue() const { return value_; }
  uint32_t getAssertionValueLength() const { return static_cast<uint32_t>(value_.size()); }

  // SEQUENCE (tag 0x30) or an implicit tag of the filter.
  uint32_t getEncodedSize(uint8_t tag = 0x30) const;
  void encode(Buffer* b, uint8_t tag = 0x30) const;
  uint8_t decode(Buffer* b, uint8_t tag = 0x30);

 private:
  uint32_t contentSize() const;
  std::string desc_, value_;
};

struct Substring {
  uint8_t tag = 0x80;  // 0x80 initial, 0x81 any, 0x82 final
  std::string text;
  void setInitial(const char* t) { tag = 0x80, text = t ? t : ""; }
  void setAny(const char* t) { tag = 0x81, text = t ? t : ""; }
  void setFinal(const char* t) { tag = 0x82, text = t ? t : ""; }
};

struct SubstringFilter {
  std::string type;
  std::vector<Substring> substrings;
};

struct MatchingRuleAssertion {
  std::string matchingRule;  // empty: absent
  std::string type;          // empty: absent
  std::string matchValue;
  int dnAttributes = -1;  // -1 absent, else 0 or 1
};

class Filter {
 public:
  static constexpr int kMaxDepth = 32;

  Filter() = default;
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  Filter(Filter&&) = default;
  Filter& operator=(Filter&&) = default;
  std::unique_ptr<Filter> clone() const;

  void setTag(uint8_t tag) { tag_ = tag; }
  uint8_t getTag() const { return tag_; }
  void setAttributeValueAssertion(const AttributeValueAssertion& a);
  const AttributeValueAssertion* getAttributeValueAssertion() const { return ava_.get(); }
  void setNot(const Filter& inner);
  const Filter* getNot() const { return not_.get(); }
  // Appends a copy to the and/or operands.
  void addOperand(const Filter& operand);
  const std::vector<std::unique_ptr<Filter>>& getOperands() const { return operands_; }
  void setSubstrings(const SubstringFilter& s);
  const SubstringFilter* getSubstrings() const { return substrings_.get(); }
  void setPresent(const char* description);
  const std::string& getPresent() const { return present_; }
  void setExtensibleMatch(const MatchingRuleAssertion& m);
  const MatchingRuleAssertion* getExtensibleMatch() const { return extensible_.get(); }
  uint8_t hasExtensibleMatch() const { return extensible_ ? 255 : 0; }

  uint32_t getEncodedSize() const;
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b) { return decodeAt(b, 1); }
  // The log text; empty for an extensible or unset filter.
  std::string toString() const;

 private:
  void reset();
  uint32_t contentSize() const;
  uint8_t decodeAt(Buffer* b, int depth);

  uint8_t tag_ = 255;
  std::unique_ptr<Filter> not_;
  std::vector<std::unique_ptr<Filter>> operands_;
  std::unique_ptr<AttributeValueAssertion> ava_;
  std::unique_ptr<SubstringFilter> substrings_;
  std::string present_;
  std::unique_ptr<MatchingRuleAssertion> extensible_;
};
