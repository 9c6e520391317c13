// Byte strings and hex text for the card simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cardsim {

using Bytes = std::vector<uint8_t>;

// Upper-case hex without blanks.
std::string toHex(const uint8_t* data, size_t len);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// Hex text to bytes; blanks, tabs and ':' between digit pairs are ignored.
// Returns nothing for an odd digit count or any other character.
std::optional<Bytes> fromHex(std::string_view text);

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void putBe16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

}  // namespace cardsim
