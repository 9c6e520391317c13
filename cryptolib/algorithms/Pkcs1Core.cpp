/*
 * Builds PKCS#1 v1.5 blocks around a message and finds the message again inside such a block. Both
 * pad routines lay the data at the end of the caller's block and fill the front around it; type 2
 * takes its filler from a RandomFill source through randomNonZero, by default OpenSSL's generator.
 * Unpadding copies nothing and only reports an offset and a length. Its type-2 path combines masks
 * from the ct helpers into a single verdict. Nothing is kept between calls.
 */
#include "Pkcs1Core.h"

#include <openssl/rand.h>

#include <cstring>

namespace orvo::core {
namespace {

// Constant-time helpers: masks are all ones (true) or all zeros (false).
inline std::size_t ctIsZero(std::size_t a) {
  // Only zero sets the top bit of ~a & (a - 1): for 0 the term is all ones, for 1 it is 0.
  // Subtracting that bit from 0 spreads it over the whole word without a branch.
  return static_cast<std::size_t>(0) - (((~a & (a - 1)) >> (sizeof(std::size_t) * 8 - 1)) & 1);
}
inline std::size_t ctEq(std::size_t a, std::size_t b) { return ctIsZero(a ^ b); }
inline std::size_t ctLt(std::size_t a, std::size_t b) {
  // a < b for values far below 2^(w-1)
  return static_cast<std::size_t>(0) - (((a - b) >> (sizeof(std::size_t) * 8 - 1)) & 1);
}
inline std::size_t ctSelect(std::size_t mask, std::size_t a, std::size_t b) {
  return (mask & a) | (~mask & b);
}

// Draws without a non-zero byte tolerated before the source is given up.
constexpr int kMaxBarrenDraws = 64;

bool osRandom(void*, std::uint8_t* out, std::size_t n) {
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

bool randomNonZero(std::uint8_t* out, std::size_t n, RandomFill fill, void* ctx) {
  std::size_t filled = 0;
  std::uint8_t buf[64];
  int barren = 0;
  bool ok = true;
  while (ok && filled < n) {
    std::size_t want = n - filled < sizeof buf ? n - filled : sizeof buf;
    if (!fill(ctx, buf, want)) {
      ok = false;
      break;
    }
    std::size_t before = filled;
    for (std::size_t i = 0; i < want && filled < n; ++i)
      if (buf[i] != 0) out[filled++] = buf[i];
    // Counted over the whole call and not reset by a good draw, so the 65th barren draw ends it.
    if (filled == before && ++barren > kMaxBarrenDraws) ok = false;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return ok;
}

}  // namespace

Pkcs1Status pkcs1PadType1(const std::uint8_t* data, std::size_t n, std::uint8_t* block,
                          std::size_t k) {
  if (!block || (n && !data)) return Pkcs1Status::BadArguments;
  if (n == k) {
    if (n) std::memmove(block, data, n);
    return Pkcs1Status::Ok;
  }
  if (n + 3 > k) return Pkcs1Status::DataTooLong;
  std::size_t ps = k - n - 3;
  // The data moves first, and by memmove, so it may already lie inside block; writing the front
  // first could overwrite it.
  if (n) std::memmove(block + k - n, data, n);
  block[0] = 0x00;
  block[1] = 0x01;
  std::memset(block + 2, 0xFF, ps);
  block[2 + ps] = 0x00;
  return Pkcs1Status::Ok;
}

Pkcs1Status pkcs1PadType2(const std::uint8_t* data, std::size_t n, std::uint8_t* block,
                          std::size_t k) {
  return pkcs1PadType2(data, n, block, k, osRandom, nullptr);
}

Pkcs1Status pkcs1PadType2(const std::uint8_t* data, std::size_t n, std::uint8_t* block,
                          std::size_t k, RandomFill fill, void* ctx) {
  if (!fill || !block || (n && !data)) return Pkcs1Status::BadArguments;
  if (n == k) {
    if (n) std::memmove(block, data, n);
    return Pkcs1Status::Ok;
  }
  if (n + 11 > k) return Pkcs1Status::DataTooLong;
  // For k = 16 and n = 5 this gives ps = 8, the least allowed: padding at 2..9, the separator at
  // 10, data from 11.
  std::size_t ps = k - n - 3;
  if (n) std::memmove(block + k - n, data, n);
  block[0] = 0x00;
  block[1] = 0x02;
  if (!randomNonZero(block + 2, ps, fill, ctx)) {
    // The message is already in the block, so a failed draw must not leave it there.
    OPENSSL_cleanse(block, k);
    return Pkcs1Status::RandomFailure;
  }
  block[2 + ps] = 0x00;
  return Pkcs1Status::Ok;
}

Pkcs1Status pkcs1Unpad(const std::uint8_t* block, std::size_t len, Pkcs1Type type,
                       std::size_t* dataOffset, std::size_t* dataLen) {
  if (!block || !dataOffset || !dataLen) return Pkcs1Status::BadArguments;
  if (len < 11) return Pkcs1Status::BadBlock;
  bool isType1 = block[1] == 0x01;
  if (type == Pkcs1Type::Type1 || (type == Pkcs1Type::Either && isType1)) {
    // Signature blocks carry no secret: a plain check.
    if (block[0] != 0x00 || block[1] != 0x01) return Pkcs1Status::BadBlock;
    std::size_t i = 2;
    while (i < len && block[i] == 0xFF) ++i;
    if (i >= len || block[i] != 0x00) return Pkcs1Status::BadBlock;
    *dataOffset = i + 1;
    *dataLen = len - i - 1;
    return Pkcs1Status::Ok;
  }
  // Type 2, constant time over the whole block.
  std::size_t good = ctIsZero(block[0]) & ctEq(block[1], 0x02);
  std::size_t zeroIndex = 0;  // index of the first zero byte from offset 2
  std::size_t found = 0;      // mask: a zero byte was found
  for (std::size_t i = 2; i < len; ++i) {
    std::size_t isZero = ctIsZero(block[i]);
    // ~found lets only the first zero byte set the index; later zeros belong to the data, and the
    // loop still runs to the end.
    zeroIndex = ctSelect(~found & isZero, i, zeroIndex);
    found |= isZero;
  }
  good &= found;
  good &= ~ctLt(zeroIndex, 10);  // at least 8 padding bytes (indices 2..9)
  if (!(good & 1)) return Pkcs1Status::BadBlock;
  *dataOffset = zeroIndex + 1;
  *dataLen = len - zeroIndex - 1;
  return Pkcs1Status::Ok;
}

}  // namespace orvo::core
