// BER-TLV walking for the data fields the card receives.
#pragma once

#include <vector>

#include "bytes.h"

namespace cardsim {

struct Tlv {
  uint32_t tag = 0;  // up to 3 tag bytes
  Bytes value;
};

// Parses a run of BER-TLV objects covering exactly [p, p+n). 00 and FF
// bytes between objects are padding. Returns false on any overrun or on
// lengths longer than 3 bytes.
bool parseTlvs(const uint8_t* p, size_t n, std::vector<Tlv>& out);
const Tlv* findTlv(const std::vector<Tlv>& list, uint32_t tag);

}  // namespace cardsim
