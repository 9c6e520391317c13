// New[] copies that the value classes hand to their callers (released with
// delete[]).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace foundation {

// Null for null bytes; a one-byte array for an empty value.
inline uint8_t* copyBytes(const uint8_t* p, uint32_t n) {
  if (!p) return nullptr;
  uint8_t* out = new uint8_t[n ? n : 1];
  if (n) std::memcpy(out, p, n);
  return out;
}

// A 0-terminated copy of a text (null for null).
inline char* copyText(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text);
  char* s = new char[n + 1];
  std::memcpy(s, text, n + 1);
  return s;
}

// A 0-terminated copy of a string's characters.
inline char* copyText(const std::string& text) {
  char* s = new char[text.size() + 1];
  std::memcpy(s, text.c_str(), text.size() + 1);
  return s;
}

}  // namespace foundation
