// Checks of recovered RSA blocks, as pure functions over (pointer, length).
//
// A block is the k bytes that the public-key operation gives from a
// signature under a modulus of k bytes. Each check accepts exactly the
// block that signing the same data would have made, and compares the whole
// block in constant time; none reads outside the given buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace softtoken {

// 00 01 FF..FF 00 data with at least 8 FF bytes (data of at most k - 11
// bytes).
bool pkcs1BlockMatches(const uint8_t* block, size_t k, const uint8_t* data, size_t n);

// A PKCS#1 block around a DigestInfo: either of the two encodings (with NULL
// parameters or without parameters) of the expected digest.
bool digestInfoBlockMatches(const uint8_t* block, size_t k, const uint8_t* withNull,
                            size_t withNullLength, const uint8_t* withoutParameters,
                            size_t withoutParametersLength);

// The data right-aligned in k bytes, zeros before it (data of at most k
// bytes).
bool rawBlockMatches(const uint8_t* block, size_t k, const uint8_t* data, size_t n);

// ISO 9796 style block of k bytes for data of n bytes (n at most k / 2 and
// k at least n + 22): 0xBC last, the SHA-1 of the data at k-21..k-2, the
// data before it; byte 0 is 0x40 with a 0x01 separator before the data, or
// 0x41 when the data start at byte 1. False when n or k do not fit.
bool iso9796Block(const uint8_t* data, size_t n, uint8_t* block, size_t k);
bool iso9796BlockMatches(const uint8_t* block, size_t k, const uint8_t* data, size_t n);
// The data inside an ISO 9796 block: true, with their place in the block,
// only when the block is exactly what iso9796Block makes of them.
bool iso9796Recover(const uint8_t* block, size_t k, size_t* offset, size_t* length);

}  // namespace softtoken
