// The one writer of shown text over any bytes: the result is valid UTF-8
// and holds no control, no quote, no line or paragraph separator, no bidi
// or zero-width character; a cut result is never longer than its mark
// allows.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ShownText.h"

namespace {

// The code points of well-formed UTF-8 text; false when it is not.
bool eachCodePoint(const std::string& s, bool (*ok)(char32_t)) {
  for (size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    size_t n = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    if (!ok(c)) return false;
    i += n;
  }
  return true;
}

bool shownCharacter(char32_t c) { return c != '"' && !text::isEscapedCodePoint(c); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string whole = text::shownText(in);
  if (!eachCodePoint(whole, shownCharacter)) __builtin_trap();
  const std::string cut = text::shownText(in, 16);
  if (!eachCodePoint(cut, shownCharacter)) __builtin_trap();
  if (cut.size() > 16 * 10 + 32) __builtin_trap();  // 16 escapes of at most 10 bytes and the mark
  return 0;
}
