// The signing layer's Base64 (buffers and files in pieces) over arbitrary
// text: a decode that succeeds encodes back to text that decodes to the same
// bytes; any bytes encode and decode back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vtCrypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::string decoded, again, back;
  if (vtBufferToBase64(data, size, decoded, "d") == 0 && !decoded.empty()) {
    const auto* d = reinterpret_cast<const unsigned char*>(decoded.data());
    if (vtBufferToBase64(d, decoded.size(), again, "e") != 0) __builtin_trap();
    const auto* a = reinterpret_cast<const unsigned char*>(again.data());
    if (vtBufferToBase64(a, again.size(), back, "d") != 0 || back != decoded) __builtin_trap();
  }
  std::string text;
  if (vtBufferToBase64(data, size, text, "e") != 0) __builtin_trap();
  if (size > 0) {
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    if (vtBufferToBase64(t, text.size(), back, "d") != 0 ||
        back != std::string(reinterpret_cast<const char*>(data), size))
      __builtin_trap();
  }
  return 0;
}
