// LZW decoder over arbitrary code streams into an output of arbitrary
// capacity (never written past it), and decode(encode(x)) == x for both
// early-change settings.
#include "Compressor.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 1 << 14) return 0;
  const uint32_t capacity = (uint32_t(data[0]) << 8 | data[1]) & 0x7FFF;
  const bool early = data[2] & 1;
  data += 3;
  size -= 3;

  static LZW coder;  // used again, as callers may
  LZW& lzw = coder;
  lzw.setEarlyChange(early);
  std::vector<uint8_t> out(capacity + 64, 0xA5);
  uint32_t n = capacity;
  const int rc = lzw.expandBuffer(out.data(), &n, data, static_cast<uint32_t>(size));
  if (n > capacity) __builtin_trap();
  for (size_t i = capacity; i < out.size(); ++i)
    if (out[i] != 0xA5) __builtin_trap();
  if (rc < 0 || rc > Compressor::kOutputFull) __builtin_trap();

  // Worst case: 12 bits a byte, plus the clear and end codes, the clear
  // codes every 3838 codes, and the padding.
  std::vector<uint8_t> packed(size * 2 + 16);
  uint32_t packedLength = static_cast<uint32_t>(packed.size());
  if (lzw.compressBuffer(packed.data(), &packedLength, data, static_cast<uint32_t>(size)) != 0)
    __builtin_trap();
  std::vector<uint8_t> back(size + 1);
  uint32_t backLength = static_cast<uint32_t>(size);
  if (lzw.expandBuffer(back.data(), &backLength, packed.data(), packedLength) != 0)
    __builtin_trap();
  if (backLength != size || (size && std::memcmp(back.data(), data, size) != 0)) __builtin_trap();
  return 0;
}
