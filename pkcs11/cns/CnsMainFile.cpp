/*
 * Holds a copy of the DS main file and answers questions about it; the card itself is not touched
 * here. The version byte decides how many slots exist, and both reading and writing a slot's three
 * status bytes first ask Serves, so an unserved slot reads as 02 02 02 and cannot be changed.
 */
#include "CnsMainFile.h"

#include <cstring>

CnsMainFile::CnsMainFile(const unsigned char* bytes, std::size_t length) {
  // Shorter input leaves the remaining bytes zero, which is not the present value 1; longer input
  // is cut at 41 bytes.
  if (bytes) std::memcpy(m_bytes, bytes, length < kSize ? length : kSize);
}

// Version 0x11 gives 4, 0x20 gives 6, 0x02 gives 3.
int CnsMainFile::GetObjectsMaxCount() const {
  const unsigned v = m_bytes[0];
  const unsigned low = v & 0x0F;
  if (low == 1 && v > 15) return 4;
  if (low != 0) return 3;
  if (v > 15) return 6;
  return 3;
}

// Which slots a version serves: 0 to 2 always; slot 3 too from version x1
// (x >= 1); any slot from version x0 (x >= 2). Never a slot past the file
// or past the slot count.
bool CnsMainFile::Serves(int n) const {
  if (n < 0 || n >= kMaxEntries || n >= GetObjectsMaxCount()) return false;
  const unsigned low = m_bytes[0] & 0x0F, high = m_bytes[0] >> 4;
  if (n < 3) return true;
  if (low == 1 && high >= 1 && n < 4) return true;
  if (low == 0 && high >= 2) return true;
  return false;
}

std::uint32_t CnsMainFile::GetObjectStatus(int n) const {
  if (!Serves(n)) return kAbsent;
  // Slot 2 starts at 3 + 3 * 2 = 9.
  const unsigned char* e = m_bytes + kStatusOffset + 3 * static_cast<std::size_t>(n);
  return (static_cast<std::uint32_t>(e[2]) << 16) | (static_cast<std::uint32_t>(e[1]) << 8) | e[0];
}

_CNS_PrivKeyStatus CnsMainFile::GetSlotStatus(int n) const {
  const std::uint32_t s = GetObjectStatus(n);
  _CNS_PrivKeyStatus out;
  out.privateKey = static_cast<unsigned char>(s & 0xFF);
  out.publicKey = static_cast<unsigned char>((s >> 8) & 0xFF);
  out.certificate = static_cast<unsigned char>((s >> 16) & 0xFF);
  return out;
}

bool CnsMainFile::SetObjectStatus(int n, const _CNS_PrivKeyStatus& status) {
  if (!Serves(n)) return false;
  unsigned char* e = m_bytes + kStatusOffset + 3 * static_cast<std::size_t>(n);
  e[0] = status.privateKey;
  e[1] = status.publicKey;
  e[2] = status.certificate;
  return true;
}
