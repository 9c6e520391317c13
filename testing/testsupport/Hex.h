// Hex text of bytes and back, for the card tests (upper case, no spaces).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo::testing {

// Spaces and colons are skipped; anything else that is not hex, or an odd
// count of digits, throws.
inline std::vector<unsigned char> FromHex(const std::string& s) {
  std::vector<unsigned char> out;
  auto nib = [&s](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::runtime_error("bad hex: " + s);
  };
  std::string t;
  for (char c : s)
    if (c != ' ' && c != ':') t += c;
  if (t.size() % 2) throw std::runtime_error("odd number of hex digits: " + s);
  for (std::size_t i = 0; i < t.size(); i += 2)
    out.push_back(static_cast<unsigned char>(nib(t[i]) * 16 + nib(t[i + 1])));
  return out;
}

inline std::string ToHex(const unsigned char* p, std::size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

inline std::string ToHex(const std::vector<unsigned char>& b) { return ToHex(b.data(), b.size()); }

}  // namespace orvo::testing
