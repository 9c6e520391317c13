#include "DerElement.h"

#include <algorithm>
#include <cstring>

#include "Buffer.h"
#include "MappedFile.h"

namespace der {

namespace {
// Reads one header at p[i]; false when malformed or past the end.
// left: the bytes from p[0] to the input's end (n when all of them lie at
// p), which a definite length must fit in.
bool readHeader(const uint8_t* p, uint32_t n, uint32_t* i, bool* indefinite, uint32_t* length,
                uint32_t left) {
  if (*i >= n) return false;
  uint8_t tag = p[*i];
  if ((tag & 0x1F) == 0x1F) return false;
  if (++*i >= n) return false;
  uint8_t first = p[(*i)++];
  *indefinite = false;
  *length = 0;
  if (first < 0x80) {
    *length = first;
  } else if (first == 0x80) {
    if ((tag & 0x20) == 0) return false;
    *indefinite = true;
    return true;
  } else {
    uint32_t count = first & 0x7F;
    if (count > 4 || n - *i < count) return false;
    uint32_t v = 0;
    for (uint32_t k = 0; k < count; ++k) v = (v << 8) | p[(*i)++];
    *length = v;
  }
  return *length <= left - *i;
}
bool readHeader(const uint8_t* p, uint32_t n, uint32_t* i, bool* indefinite, uint32_t* length) {
  return readHeader(p, n, i, indefinite, length, n);
}
}  // namespace

bool measureElement(const uint8_t* p, uint32_t n, uint32_t* size) {
  if (!p || n < 2 || p[0] == 0) return false;
  uint32_t i = 0;
  bool indefinite = false;
  uint32_t length = 0;
  if (!readHeader(p, n, &i, &indefinite, &length)) return false;
  if (!indefinite) {
    *size = i + length;
    return true;
  }
  // The walk over a long indefinite element (a BER content's segments)
  // reads the headers through a window: from a mapped input's file in
  // large blocks, no page of the mapping touched; in place else, a
  // mapping's pages given back behind it a block at a time.
  constexpr uint32_t kHeaderBytes = 6;  // tag, length octet, four more
  constexpr uint32_t kLongSkip = 64 * 1024;
  constexpr uint32_t kReleaseBlock = 1u << 20;
  MappedFile::Window window(p, n);
  uint32_t releasedTo = 0;
  bool brief = false;
  int depth = 1;
  while (depth > 0) {
    if (window.inPlace() && i - releasedTo >= kReleaseBlock) {
      // from a block behind: pages mapped again around a later fault too
      const uint32_t from = releasedTo > kReleaseBlock ? releasedTo - kReleaseBlock : 0;
      MappedFile::release(p + from, i - from);
      releasedTo = i;
    }
    size_t have = 0;
    const uint8_t* h = window.at(i, kHeaderBytes, &have, brief);
    if (have >= 2 && h[0] == 0 && h[1] == 0) {
      i += 2;
      --depth;
      brief = false;
      continue;
    }
    if (have == 0 || h[0] == 0) return false;
    // The header's bytes lie at h; its length is checked against the
    // whole of what is left.
    uint32_t used = 0;
    if (!readHeader(h, static_cast<uint32_t>(std::min<size_t>(have, kHeaderBytes)), &used, &indefinite,
                    &length, n - i))
      return false;
    i += used;
    if (indefinite) {
      if (++depth > kMaxIndefiniteDepth) return false;
      brief = false;
    } else {
      i += length;
      brief = length >= kLongSkip;
    }
  }
  *size = i;
  return true;
}

bool captureElement(Buffer* b, uint8_t** out, uint32_t* n) {
  *out = nullptr;
  *n = 0;
  uint32_t size = 0;
  const uint8_t* data = b->getData();
  if (!data || !measureElement(data + b->getPosition(), b->remaining(), &size)) return false;
  uint32_t copied = 0;
  *out = b->getBytesCopy(size, &copied);
  *n = copied;
  return copied == size;
}

}  // namespace der
