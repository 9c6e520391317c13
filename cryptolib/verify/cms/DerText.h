// Base64 text of a DER element, as a p7m or a time-stamp reply is sent
// as text: decoded strictly, so that no other text reads as the same
// bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace verify {

// Decodes text that holds nothing but the Base64 alphabet, CR and LF
// line breaks, and at most two '=' of padding at its end (line breaks
// after them allowed), into exactly one whole DER element. False for any
// other text (a byte outside the alphabet, padding inside, bytes after
// the element): *out is then empty.
bool decodeBase64Der(const uint8_t* text, uint32_t n, std::vector<uint8_t>* out);

}  // namespace verify
