// The small DER builder: blobs of bytes put together into tag-length-value
// elements. Every builder takes ownership of the blobs it is given (null
// counts as empty) and returns a new one, or null when memory runs out or a
// size does not fit.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

struct DerBlob {
  std::vector<unsigned char> bytes;
  uint64_t length() const { return bytes.size(); }
};

// A zeroed blob of `capacity` bytes, the first `n` copied from `bytes`.
// Null when n > capacity.
DerBlob* DerBlobNew(const unsigned char* bytes, size_t capacity, size_t n);
void DerBlobFree(DerBlob* blob);

// a followed by b; a and b freed.
DerBlob* derConcat(DerBlob* a, DerBlob* b);
// tag, DER length, then the blobs in order; the list ends with null.
DerBlob* derTag(uint8_t tag, DerBlob* first, ...);
DerBlob* derTagList(uint8_t tag, DerBlob* first, va_list rest);
DerBlob* derSequence(DerBlob* first, ...);
DerBlob* derSet(DerBlob* first, ...);
// INTEGER of big-endian bytes: a 00 byte is put first when the top bit of
// the first byte is set; nothing is ever stripped.
DerBlob* derInteger(const unsigned char* bytes, size_t length);
// The same under tag 0x01.
DerBlob* derTaggedInteger1(const unsigned char* bytes, size_t length);
