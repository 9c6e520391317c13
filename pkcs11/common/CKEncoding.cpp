/*
 * Walks flat tag-length-value data with one-byte tags, computes a table-driven CRC-16, writes hex
 * text, reverses bytes, strips leading zeros from big-endian integers and fills blank-padded
 * fields. TLV_Validate and TLV_Get share ReadItem, which bounds one item, and step to the next by
 * adding the value's length to its offset. The functions keep no state besides constant tables.
 */
#include "CKEncoding.h"

#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace {

constexpr std::array<unsigned, 256> MakeCrcTable() {
  std::array<unsigned, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    // Bits above the sixteenth pile up during the shifts and are masked off afterwards. For i = 1,
    // 0x0100 becomes 0x8000 after seven shifts, and the eighth gives 0x11021, stored as 0x1021.
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    t[i] = crc & 0xFFFF;
  }
  return t;
}
constexpr std::array<unsigned, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x1021);

// One TLV item at pos: false when it does not fit the buffer.
bool ReadItem(const unsigned char* buf, CK_ULONG len, CK_ULONG pos, CK_ULONG* valuePos,
              CK_ULONG* valueLen) {
  CK_ULONG p = pos + 1;  // past the tag
  if (p >= len) return false;
  CK_ULONG l = buf[p++];
  // Long length forms count only in buffers of 256 bytes or more. In a shorter one 0x81 is a plain
  // length of 129.
  if (len >= 256) {
    if (l == 0x81) {
      if (p + 1 > len) return false;
      l = buf[p++];
    } else if (l == 0x82) {
      if (p + 2 > len) return false;
      l = (static_cast<CK_ULONG>(buf[p]) << 8) | buf[p + 1];
      p += 2;
    }
  }
  // p is at most len here, so the subtraction cannot wrap below zero.
  if (l > len - p) return false;
  *valuePos = p;
  *valueLen = l;
  return true;
}

}  // namespace

extern "C" {

// ---- TLV and encodings ----------------------------------------------------------

CK_BBOOL TLV_Validate(const unsigned char* buffer, CK_ULONG length) {
  if (!buffer || length < 2) return CK_FALSE;
  CK_ULONG pos = 0;
  while (pos < length) {
    CK_ULONG vp = 0, vl = 0;
    if (!ReadItem(buffer, length, pos, &vp, &vl)) return CK_FALSE;
    pos = vp + vl;
  }
  return CK_TRUE;
}

CK_BBOOL TLV_Get(unsigned short tag, const unsigned char* buffer, CK_ULONG length,
                 const unsigned char** value, CK_ULONG* valueLength) {
  if (value) *value = nullptr;
  if (valueLength) *valueLength = 0;
  if (!buffer || !value || !valueLength) return CK_FALSE;
  CK_ULONG pos = 0;
  while (pos < length) {
    CK_ULONG vp = 0, vl = 0;
    bool fits = ReadItem(buffer, length, pos, &vp, &vl);
    if (!fits) return CK_FALSE;  // this item (the wanted one or one before it) is broken
    if (buffer[pos] == tag) {
      *value = buffer + vp;
      *valueLength = vl;
      return CK_TRUE;
    }
    pos = vp + vl;
  }
  return CK_FALSE;
}

unsigned short Crc16(const unsigned char* data, CK_ULONG length) {
  unsigned crc = 0xFFFF;
  if (!data) return 0xFFFF;
  for (CK_ULONG i = 0; i < length; ++i)
    crc = (kCrcTable[((crc >> 8) ^ data[i]) & 0xFF] ^ (crc << 8)) & 0xFFFF;
  return static_cast<unsigned short>(crc);
}

// Writes exactly 2 * count characters and no terminator, so the caller must add one if needed;
// 0x4F becomes '4', 'F'.
void BCD2ASC(char* out, const unsigned char* bytes, unsigned int count) {
  static const char digits[] = "0123456789ABCDEF";
  if (!out || !bytes) return;
  for (unsigned int i = 0; i < count; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
}

void MemInvert(unsigned char* buffer, unsigned int length) {
  if (!buffer || length < 2) return;
  for (unsigned int i = 0, j = length - 1; i < j; ++i, --j) {
    unsigned char t = buffer[i];
    buffer[i] = buffer[j];
    buffer[j] = t;
  }
}

unsigned char* NormalizeASN1Integer(const unsigned char* value, CK_ULONG* inOutLen) {
  if (!value || !inOutLen || *inOutLen == 0 || *inOutLen > INT_MAX) return nullptr;
  BIGNUM* bn = BN_bin2bn(value, static_cast<int>(*inOutLen), nullptr);
  if (!bn) return nullptr;
  int n = BN_num_bytes(bn);
  // A value of zero has no significant bytes: the caller gets a one-byte array but a length of 0.
  // For 00 00 01 02 the length becomes 2.
  auto* out = new unsigned char[n > 0 ? n : 1]();
  if (n > 0) BN_bn2bin(bn, out);
  BN_free(bn);
  *inOutLen = static_cast<CK_ULONG>(n);
  return out;
}

}  // extern "C"

void BlankPad(CK_UTF8CHAR* out, std::size_t size, std::string_view text) {
  std::memset(out, ' ', size);
  std::memcpy(out, text.data(), std::min(size, text.size()));
}
