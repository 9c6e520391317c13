#include "ObjectIdentifier.h"

#include "HeapCopy.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int ObjectIdentifier::parse(const char* text, uint32_t* arcs, bool* overflow, bool* tooLarge) {
  *overflow = false;
  *tooLarge = false;
  if (!text) return 0;
  int count = 0;
  const char* p = text;
  while (*p) {
    while (*p == '.') ++p;
    if (!*p) break;
    const char* fieldEnd = std::strchr(p, '.');
    std::string field = fieldEnd ? std::string(p, fieldEnd) : std::string(p);
    if (count == kMaxArcs) {
      *overflow = true;
      break;
    }
    // Leading digits as before; a value beyond 32 bits (a minus sign reads
    // as one) is refused rather than cut to another arc.
    errno = 0;
    const unsigned long long v = std::strtoull(field.c_str(), nullptr, 10);
    if (errno == ERANGE || v > 0xFFFFFFFFull) *tooLarge = true;
    arcs[count++] = static_cast<uint32_t>(v);
    if (!fieldEnd) break;
    p = fieldEnd;
  }
  return count;
}

ObjectIdentifier::ObjectIdentifier(const char* text) { setText(text); }

bool ObjectIdentifier::setText(const char* text) {
  bool overflow = false, tooLarge = false;
  arcCount_ = parse(text, arcs_, &overflow, &tooLarge);
  if (overflow || tooLarge) error_ = 255;
  return !overflow && !tooLarge;
}

char* ObjectIdentifier::toString() const {
  if (arcCount_ == 0) {
    const char kEmpty[] = "0.0.0.0.0.0.0.0";
    char* s = new char[sizeof(kEmpty)];
    std::memcpy(s, kEmpty, sizeof(kEmpty));
    return s;
  }
  std::string out;
  char tmp[16];
  for (int i = 0; i < arcCount_; ++i) {
    std::snprintf(tmp, sizeof tmp, "%u.", arcs_[i]);
    out += tmp;
  }
  out.pop_back();
  return foundation::copyText(out);
}

void ObjectIdentifier::print() const {
  for (int i = 0; i < arcCount_; ++i) std::printf(i ? ".%u" : "%u", arcs_[i]);
}

bool ObjectIdentifier::setArc(int i, uint32_t v) {
  if (i < 0 || i >= kMaxArcs) {
    error_ = 255;
    return false;
  }
  arcs_[i] = v;
  return true;
}

bool ObjectIdentifier::setArcCount(int n) {
  if (n < 0) n = 0;
  if (n > kMaxArcs) {
    arcCount_ = kMaxArcs;
    error_ = 255;
    return false;
  }
  arcCount_ = n;
  return true;
}

uint8_t ObjectIdentifier::equalsText(const char* text) const {
  if (error_) return 0;
  uint32_t arcs[kMaxArcs];
  bool overflow = false, tooLarge = false;
  int count = parse(text, arcs, &overflow, &tooLarge);
  if (overflow || tooLarge || count != arcCount_) return 0;
  return std::memcmp(arcs, arcs_, sizeof(uint32_t) * static_cast<size_t>(count)) == 0 ? 255 : 0;
}

uint8_t ObjectIdentifier::equals(const ObjectIdentifier* other) const {
  if (error_ || !other || other->error_ || other->arcCount_ != arcCount_) return 0;
  return std::memcmp(other->arcs_, arcs_, sizeof(uint32_t) * static_cast<size_t>(arcCount_)) == 0
             ? 255
             : 0;
}

uint8_t ObjectIdentifier::hasPrefixText(const char* text) const {
  uint32_t arcs[kMaxArcs];
  bool overflow = false, tooLarge = false;
  int count = parse(text, arcs, &overflow, &tooLarge);
  if (tooLarge || count > arcCount_) return 0;
  return std::memcmp(arcs, arcs_, sizeof(uint32_t) * static_cast<size_t>(count)) == 0 ? 255 : 0;
}

uint8_t ObjectIdentifier::hasPrefix(const ObjectIdentifier* other) const {
  if (!other || other->arcCount_ > arcCount_) return 0;
  return std::memcmp(other->arcs_, arcs_,
                     sizeof(uint32_t) * static_cast<size_t>(other->arcCount_)) == 0
             ? 255
             : 0;
}
