// Object identifier value: up to 64 arcs with dotted-text parsing/printing.
#pragma once

#include <cstdint>

class ObjectIdentifier {
 public:
  static constexpr int kMaxArcs = 64;

  ObjectIdentifier() = default;
  explicit ObjectIdentifier(const char* text);

  // Replaces the arcs from dotted text; false (flag set) beyond 64 arcs or
  // for an arc that a 32-bit arc cannot hold. Such a text never equals an
  // OID nor is a prefix of one.
  bool setText(const char* text);
  // New dotted text; the caller releases it with delete[].
  char* toString() const;
  void print() const;
  uint32_t getArc(int i) const { return i >= 0 && i < kMaxArcs ? arcs_[i] : 0; }
  bool setArc(int i, uint32_t v);
  int getArcCount() const { return arcCount_; }
  bool setArcCount(int n);
  bool hasError() const { return error_ != 0; }
  ObjectIdentifier* clone() const { return new ObjectIdentifier(*this); }

  uint8_t equalsText(const char* text) const;
  uint8_t equals(const ObjectIdentifier* other) const;
  uint8_t equals(const ObjectIdentifier& other) const { return equals(&other); }
  uint8_t hasPrefixText(const char* text) const;
  uint8_t hasPrefix(const ObjectIdentifier* other) const;

 private:
  // Parses into arcs; returns the count taken and whether text was left over
  // or an arc was too large (a different value would stand in for it).
  static int parse(const char* text, uint32_t* arcs, bool* overflow, bool* tooLarge);

  uint32_t arcs_[kMaxArcs] = {};
  int arcCount_ = 0;
  uint8_t error_ = 0;
};
