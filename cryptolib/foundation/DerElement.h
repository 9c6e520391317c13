// Measuring and capturing one complete BER/DER element (tag, length,
// content) as it stands in the input: attribute values kept whole.
#pragma once

#include <cstdint>

class Buffer;

namespace der {

// Indefinite-length elements nested deeper than this are refused.
constexpr int kMaxIndefiniteDepth = 64;

// Size of the element that starts at p, within n bytes: definite lengths (up
// to four length octets) and indefinite ones (constructed only, ended by
// 00 00, at most kMaxIndefiniteDepth deep). False when the element is
// malformed, uses a multi-byte tag or does not end within the n bytes.
// Runs in time linear in the element's size; the pages of a mapped input
// (MappedFile) go back behind a long walk.
bool measureElement(const uint8_t* p, uint32_t n, uint32_t* size);

// Copies the next complete element of b into a new array (delete[]) and
// moves the read position past it; false (position unchanged) otherwise.
bool captureElement(Buffer* b, uint8_t** out, uint32_t* n);

}  // namespace der
