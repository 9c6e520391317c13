// Byte handling shared by the card connection, the command sets and secure
// messaging: status words, file identifiers as bytes, the binary-file
// command headers, vectors wiped when they go, new[] copies for callers.
#pragma once

#include <SymmetricCore.h>

#include <array>
#include <cstring>
#include <vector>

namespace oqp11::card {

using Bytes = std::vector<unsigned char>;

// SW1 SW2 of a reply of at least 2 bytes.
inline long StatusWord(const unsigned char* reply, unsigned int len) {
  return (static_cast<long>(reply[len - 2]) << 8) | reply[len - 1];
}

// Bytes wiped when they go out of scope.
struct WipedBytes {
  Bytes v;
  WipedBytes() = default;
  explicit WipedBytes(std::size_t n) : v(n) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { orvo::core::wipe(v.data(), v.size()); }
};

// New[] copy for a caller that releases it with delete[] (one byte when
// empty, never null).
inline unsigned char* NewCopy(const Bytes& v) {
  auto* p = new unsigned char[v.empty() ? 1 : v.size()];
  if (!v.empty()) std::memcpy(p, v.data(), v.size());
  return p;
}

// 16-bit file identifiers as big-endian byte pairs.
inline Bytes FidBytes(const unsigned short* fids, unsigned long count) {
  Bytes bytes(2 * count);
  for (unsigned long i = 0; i < count; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(fids[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(fids[i] & 0xFF);
  }
  return bytes;
}

// READ BINARY of le bytes at offset (at most 7FFF: bit 8 of P1 would name a
// short file identifier).
inline std::array<unsigned char, 5> ReadBinaryCommand(unsigned int offset, unsigned int le) {
  return {0x00, 0xB0, static_cast<unsigned char>(offset >> 8),
          static_cast<unsigned char>(offset & 0xFF), static_cast<unsigned char>(le)};
}

// UPDATE BINARY of n data bytes at offset into cmd (room for 5 + n bytes).
inline void FillUpdateBinary(Bytes& cmd, unsigned long offset, const unsigned char* data,
                             unsigned long n) {
  cmd[0] = 0x00;
  cmd[1] = 0xD6;
  cmd[2] = static_cast<unsigned char>(offset >> 8);
  cmd[3] = static_cast<unsigned char>(offset & 0xFF);
  cmd[4] = static_cast<unsigned char>(n);
  std::memcpy(cmd.data() + 5, data, n);
}

}  // namespace oqp11::card
