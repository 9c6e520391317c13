/*
 * Converts bytes to hex text and back, where fromHex holds the first digit of a pair in high until
 * the second arrives, with -1 meaning that none is waiting.
 */
#include "bytes.h"

namespace cardsim {

std::string toHex(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0F]);
  }
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "4a:F0" gives 4A F0, while "4 A" and "4AF" give nothing. Empty text gives an empty byte string,
// not a failure.
std::optional<Bytes> fromHex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ':' || c == '\n' || c == '\r') {
      if (high >= 0) return std::nullopt;  // a separator inside a digit pair
      continue;
    }
    int v = hexValue(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

}  // namespace cardsim
