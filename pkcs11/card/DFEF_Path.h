// A card file named by its list of 16-bit file identifiers from the master
// file down (host byte order: 3F00 is the value 0x3F00), with state flags.
#pragma once

#include <cstddef>
#include <cstdint>

class DFEF_Path {
 public:
  static constexpr std::size_t kMaxFids = 256;

  DFEF_Path();
  // From big-endian byte pairs. More than kMaxFids identifiers, or a null
  // path with a nonzero count, give an empty path with exists = 0.
  DFEF_Path(const unsigned char* path, unsigned long count, short isDF);
  // From 16-bit identifiers as they are (same refusal).
  DFEF_Path(const unsigned short* fids, unsigned long count, short isDF);

  // Appends an identifier; false (path unchanged) when the path is full.
  bool AddFid(unsigned short fid);
  bool isEqual(const unsigned short* fids, unsigned long count) const;
  bool isEqual(const DFEF_Path& other) const { return isEqual(other.fid, other.count); }
  bool BeginWithOrEqual(const unsigned short* fids, unsigned long count) const;
  bool operator<(const DFEF_Path& other) const;

  char label[256];
  unsigned short fid[kMaxFids];
  std::uint64_t count;
  std::uint8_t isDF;
  std::uint8_t pinVerified;
  std::uint8_t pinRef;
  std::uint8_t exists;
};
