/*
 * Builds, extends and compares file paths held in a fixed array. Only the first count entries are
 * meaningful, and comparisons ignore the label and flags.
 */
#include "DFEF_Path.h"

#include <cstring>

DFEF_Path::DFEF_Path() : label{}, fid{}, count(0), isDF(0), pinVerified(0), pinRef(0), exists(0) {}

DFEF_Path::DFEF_Path(const unsigned char* path, unsigned long n, short df) : DFEF_Path() {
  isDF = static_cast<std::uint8_t>(df & 0xFF);
  // The bound is checked before any copy; a byte path must hold 2 * n bytes. An empty path with n
  // = 0 is accepted and exists.
  if (n > kMaxFids || (n && !path)) return;  // refused: empty, does not exist
  exists = 1;
  count = n;
  for (unsigned long i = 0; i < n; ++i)
    fid[i] = static_cast<unsigned short>((path[2 * i] << 8) | path[2 * i + 1]);
}

DFEF_Path::DFEF_Path(const unsigned short* fids, unsigned long n, short df) : DFEF_Path() {
  isDF = static_cast<std::uint8_t>(df & 0xFF);
  if (n > kMaxFids || (n && !fids)) return;
  exists = 1;
  count = n;
  if (n) std::memcpy(fid, fids, n * sizeof(unsigned short));
}

bool DFEF_Path::AddFid(unsigned short f) {
  if (count >= kMaxFids) return false;
  fid[count++] = f;
  return true;
}

bool DFEF_Path::isEqual(const unsigned short* fids, unsigned long n) const {
  if (count != n) return false;
  if (n == 0) return true;
  return fids && std::memcmp(fid, fids, n * sizeof(unsigned short)) == 0;
}

bool DFEF_Path::BeginWithOrEqual(const unsigned short* fids, unsigned long n) const {
  if (!fids || n > count) return false;
  return n == 0 || std::memcmp(fid, fids, n * sizeof(unsigned short)) == 0;
}

// Length decides first, so {3F00} sorts before {0001, 0002}; identifiers only break ties between
// paths of equal length.
bool DFEF_Path::operator<(const DFEF_Path& other) const {
  if (count != other.count) return count < other.count;
  for (std::uint64_t i = 0; i < count; ++i)
    if (fid[i] != other.fid[i]) return fid[i] < other.fid[i];
  return false;
}
