// Base64 decoders over arbitrary text; encoding then decoding any bytes
// gives them back.
#include "Base64.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  uint32_t n = 0;
  delete[] base64Decode(text, static_cast<uint32_t>(size), &n);
  // The copy ends in a NUL, which the raw input need not. The string decoders get the text only up
  // to its first NUL, hence strlen rather than size below.
  std::string s(text, size);
  delete[] base64DecodeString(s.c_str(), &n);
  uint8_t small[8];
  uint32_t len = static_cast<uint32_t>(std::strlen(s.c_str()));
  // len goes in as the text's length and comes out as the decoded count, so it is set again before
  // the next call.
  base64DecodeInto(s.c_str(), small, sizeof small, &len);
  uint8_t* big = new uint8_t[size + 1];
  len = static_cast<uint32_t>(std::strlen(s.c_str()));
  if (base64DecodeInto(s.c_str(), big, static_cast<uint32_t>(size + 1), &len) && len > size)
    __builtin_trap();
  delete[] big;

  char* enc = base64Encode(data, static_cast<uint32_t>(size));
  if (!enc) __builtin_trap();
  uint32_t back = 0;
  uint8_t* dec = base64DecodeString(enc, &back);
  // Empty input may decode to null here, yet the decode into a caller's buffer below must succeed
  // for it with length 0.
  if (size > 0 && (!dec || back != size || std::memcmp(dec, data, size) != 0)) __builtin_trap();
  uint32_t strictLen = static_cast<uint32_t>(std::strlen(enc));
  uint8_t* strict = new uint8_t[size + 1];
  if (!base64DecodeInto(enc, strict, static_cast<uint32_t>(size + 1), &strictLen) ||
      strictLen != size || std::memcmp(strict, data, size) != 0)
    __builtin_trap();
  delete[] strict;
  delete[] dec;
  delete[] enc;
  return 0;
}
