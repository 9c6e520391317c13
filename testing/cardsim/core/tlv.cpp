/*
 * Splits a byte run into a flat list of tags with their values and finds a tag in such a list.
 * Nested objects stay raw in the value, to be parsed by another call.
 */
#include "tlv.h"

namespace cardsim {

bool parseTlvs(const uint8_t* p, size_t n, std::vector<Tlv>& out) {
  size_t i = 0;
  while (i < n) {
    if (p[i] == 0x00 || p[i] == 0xFF) {
      ++i;
      continue;
    }
    Tlv t;
    t.tag = p[i++];
    if ((t.tag & 0x1F) == 0x1F) {  // multi-byte tag
      int extra = 0;
      do {
        if (i >= n || ++extra > 2) return false;
        t.tag = (t.tag << 8) | p[i];
      } while (p[i++] & 0x80);
    }
    if (i >= n) return false;
    size_t len = p[i++];
    if (len & 0x80) {
      const size_t count = len & 0x7F;
      // Long lengths take 1 to 3 bytes, so 82 01 00 means 256; the indefinite form 80 is refused.
      if (count == 0 || count > 3 || n - i < count) return false;
      len = 0;
      for (size_t k = 0; k < count; ++k) len = (len << 8) | p[i++];
    }
    if (len > n - i) return false;
    t.value.assign(p + i, p + i + len);
    i += len;
    out.push_back(std::move(t));
  }
  return true;
}

// The first match wins; the pointer lives only as long as the list stays unchanged.
const Tlv* findTlv(const std::vector<Tlv>& list, uint32_t tag) {
  for (const auto& t : list)
    if (t.tag == tag) return &t;
  return nullptr;
}

}  // namespace cardsim
