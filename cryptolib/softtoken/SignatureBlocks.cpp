/*
 * Checks signature blocks by building the block that the data should give and comparing it whole,
 * instead of parsing the one received. The ISO 9796 recovery does look for the message inside the
 * block, but then rebuilds the block from what it found before reporting an offset and a length.
 */
#include "SignatureBlocks.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "Pkcs1Core.h"
#include "SymmetricCore.h"

namespace softtoken {

namespace {

// 00 01, at least eight FF bytes and a 00 separator.
constexpr size_t kPkcs1Overhead = 11;
constexpr size_t kSha1Length = 20;
constexpr size_t k9796Overhead = 22;  // separator or marker, SHA-1, 0xBC

// A k-byte expected block, wiped when it goes.
struct Expected {
  std::vector<uint8_t> bytes;
  explicit Expected(size_t k) : bytes(k, 0) {}
  ~Expected() { orvo::core::wipe(bytes.data(), bytes.size()); }
  // The comparison takes the same time wherever the first difference lies.
  bool equals(const uint8_t* block) const {
    return CRYPTO_memcmp(bytes.data(), block, bytes.size()) == 0;
  }
};

}  // namespace

bool pkcs1BlockMatches(const uint8_t* block, size_t k, const uint8_t* data, size_t n) {
  // k is tested against the overhead before the subtraction, which would otherwise wrap around.
  if (!block || (n && !data) || k < kPkcs1Overhead || n > k - kPkcs1Overhead) return false;
  Expected expected(k);
  if (orvo::core::pkcs1PadType1(data, n, expected.bytes.data(), k) != orvo::core::Pkcs1Status::Ok)
    return false;
  return expected.equals(block);
}

bool digestInfoBlockMatches(const uint8_t* block, size_t k, const uint8_t* withNull,
                            size_t withNullLength, const uint8_t* withoutParameters,
                            size_t withoutParametersLength) {
  // Both are computed so that the time does not tell which one matched.
  const bool a = pkcs1BlockMatches(block, k, withNull, withNullLength);
  const bool b = pkcs1BlockMatches(block, k, withoutParameters, withoutParametersLength);
  return a | b;
}

bool rawBlockMatches(const uint8_t* block, size_t k, const uint8_t* data, size_t n) {
  if (!block || k == 0 || (n && !data) || n > k) return false;
  Expected expected(k);
  // Aligned to the right: AB CD in a 4-byte block gives 00 00 AB CD.
  if (n) std::memcpy(expected.bytes.data() + (k - n), data, n);
  return expected.equals(block);
}

bool iso9796Block(const uint8_t* data, size_t n, uint8_t* block, size_t k) {
  if (!block || (n && !data) || n > k / 2 || k < n + k9796Overhead) return false;
  std::memset(block, 0, k);
  block[k - 1] = 0xBC;
  uint8_t digest[kSha1Length];
  static const uint8_t kEmpty = 0;
  if (!SHA1(n ? data : &kEmpty, n, digest)) return false;
  std::memcpy(block + k - 21, digest, kSha1Length);
  // With k = 128 and n = 64 the message starts at 43, the digest at 107, and 0xBC is at 127; byte
  // 42 holds the 0x01 separator. When start is 1 there is no room for one, and 0x41 says so.
  const size_t start = k - 21 - n;
  if (n) std::memcpy(block + start, data, n);
  if (start == 1) {
    block[0] = 0x41;
  } else {
    block[0] = 0x40;
    block[start - 1] = 0x01;
  }
  return true;
}

bool iso9796BlockMatches(const uint8_t* block, size_t k, const uint8_t* data, size_t n) {
  if (!block || k == 0) return false;
  Expected expected(k);
  if (!iso9796Block(data, n, expected.bytes.data(), k)) return false;
  return expected.equals(block);
}

bool iso9796Recover(const uint8_t* block, size_t k, size_t* offset, size_t* length) {
  if (!block || !offset || !length || k < k9796Overhead + 1 || block[k - 1] != 0xBC) return false;
  size_t start = 0;
  if (block[0] == 0x41) {
    start = 1;
  } else if (block[0] == 0x40) {
    size_t sep = 1;
    while (sep < k - 21 && block[sep] != 0x01) ++sep;
    if (sep >= k - 21) return false;
    start = sep + 1;
  } else {
    return false;
  }
  if (start > k - 21) return false;
  const size_t n = k - 21 - start;
  // Also rejects what the scan passed over, such as padding bytes other than zero, a wrong digest
  // or a message longer than half the block.
  if (!iso9796BlockMatches(block, k, block + start, n)) return false;
  *offset = start;
  *length = n;
  return true;
}

}  // namespace softtoken
