// Object identifier value: up to 64 arcs of any size X.690 §8.19 allows
// (bounded by kMaxArcOctets), with dotted-text parsing and printing that
// are exact for every arc, and the DER content (the subidentifiers) that
// every reader and writer of an OBJECT IDENTIFIER goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ObjectIdentifier {
 public:
  static constexpr int kMaxArcs = 64;
  // Largest arc held, in octets of its value (1024 bits, some 300 decimal
  // digits; a UUID arc under 2.25 takes 16): a larger one is refused rather
  // than cut, and keeps the dotted text of hostile input linear in time.
  static constexpr size_t kMaxArcOctets = 128;

  ObjectIdentifier() = default;
  explicit ObjectIdentifier(const char* text);

  // Replaces the arcs from dotted text; false (flag set) beyond 64 arcs or
  // for an arc that is not a decimal number of at most kMaxArcOctets. Such
  // a text never equals an OID nor is a prefix of one.
  bool setText(const char* text);
  // New dotted text, every arc in full; the caller releases it with delete[].
  char* toString() const;
  void print() const;
  // The arc's value when it fits in 32 bits; 0 beyond the count and for a
  // larger arc (arcFits tells them apart).
  uint32_t getArc(int i) const;
  bool arcFits(int i) const;
  bool setArc(int i, uint32_t v);
  int getArcCount() const { return arcCount_; }
  bool setArcCount(int n);
  bool hasError() const { return error_ != 0; }
  ObjectIdentifier* clone() const { return new ObjectIdentifier(*this); }

  // The DER content of the value: the subidentifiers, the first two arcs
  // joined as X.690 §8.19.4 says. An OID of no arcs gives the single 0.
  std::string contentBytes() const;
  // Replaces the arcs from DER content: false (nothing changed) when a
  // subidentifier starts with 0x80 or runs past the end; an arc beyond
  // kMaxArcOctets, or arcs beyond 64 (the first 64 kept), set the flag so
  // that the OID equals nothing. An empty content is the OID of one arc, 0.
  bool setContent(const uint8_t* content, size_t n);

  uint8_t equalsText(const char* text) const;
  uint8_t equals(const ObjectIdentifier* other) const;
  uint8_t equals(const ObjectIdentifier& other) const { return equals(&other); }
  uint8_t hasPrefixText(const char* text) const;
  uint8_t hasPrefix(const ObjectIdentifier* other) const;

 private:
  // Each arc's value: big-endian octets without a leading zero ("" is 0).
  using Arc = std::string;
  // Parses into arcs; returns false when text was left over (more than 64
  // arcs) or an arc is no decimal number of at most kMaxArcOctets.
  static bool parse(const char* text, std::vector<Arc>* arcs);

  std::vector<Arc> arcs_;
  int arcCount_ = 0;
  uint8_t error_ = 0;
};
