// Strict decoding of the Base64 text of a DER element.
#include "DerText.h"

#include "Base64.h"
#include "DerElement.h"

namespace verify {

namespace {

bool isAlphabet(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool isLineBreak(uint8_t c) { return c == '\r' || c == '\n'; }

// Only the alphabet and line breaks, then at most two '=' and line breaks.
bool isStrictText(const uint8_t* text, uint32_t n) {
  uint32_t i = 0;
  while (i < n && (isAlphabet(text[i]) || isLineBreak(text[i]))) ++i;
  uint32_t pads = 0;
  while (i < n && (text[i] == '=' || isLineBreak(text[i]))) {
    if (text[i] == '=' && ++pads > 2) return false;
    ++i;
  }
  return i == n;
}

}  // namespace

bool decodeBase64Der(const uint8_t* text, uint32_t n, std::vector<uint8_t>* out) {
  out->clear();
  if (!text || n == 0 || !isStrictText(text, n)) return false;
  out->resize(n / 4 * 3 + 3);
  uint32_t length = n;
  if (!base64DecodeInto(reinterpret_cast<const char*>(text), out->data(),
                        static_cast<uint32_t>(out->size()), &length)) {
    out->clear();
    return false;
  }
  out->resize(length);
  uint32_t element = 0;
  if (length == 0 || !der::measureElement(out->data(), length, &element) || element != length) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace verify
