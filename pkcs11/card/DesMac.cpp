/*
 * Wraps the symmetric core in a C interface with raw buffers. The block and CBC functions work on
 * the caller's memory, and the padding and whole-buffer functions build on them and return new
 * arrays. Two padding schemes exist side by side: ISO padding for the IsoPadded pair and a length
 * trailer for the CBCDes3 pair, so data from one cannot be read back with the other. Failures show
 * as -1, null or kDesFail, depending on the return type.
 */
#include "DesMac.h"

#include "CardBytes.h"

#include <SymmetricCore.h>

#include <cstring>

namespace {

using orvo::core::BlockPadding;
using orvo::core::CipherDir;

// Any nonzero direction means decrypt.
CipherDir Dir(int direction) { return direction == 0 ? CipherDir::Encrypt : CipherDir::Decrypt; }

using oqp11::card::NewCopy;

// Null data counts as empty whatever the length says. On return the length is that of the padded
// copy.
unsigned char* Pad(const unsigned char* data, unsigned long* inOutLength, BlockPadding pad) {
  if (!inOutLength) return nullptr;
  std::vector<std::uint8_t> v = orvo::core::padBlock(data, data ? *inOutLength : 0, pad);
  unsigned char* p = NewCopy(v);
  *inOutLength = v.size();
  // The vector holds a second copy of the data, so it is wiped before it is freed.
  orvo::core::wipe(v.data(), v.size());
  return p;
}

}  // namespace

extern "C" {

void deskey(DES_KS* ks, const unsigned char key[8], int direction) {
  if (!ks || !key) return;
  std::memcpy(ks->key, key, 8);
  ks->direction = direction;
}

void des3key(DES3_KS* ks, const unsigned char key[24], int direction) {
  if (!ks || !key) return;
  std::memcpy(ks->key, key, 24);
  ks->direction = direction;
}

void des3(DES3_KS* ks, unsigned char block[8]) {
  if (!ks || !block) return;
  unsigned char out[8];
  orvo::core::desEcbBlock(ks->key, 24, block, out, Dir(ks->direction));
  std::memcpy(block, out, 8);
  orvo::core::wipe(out, sizeof out);
}

int doCryptEx(DES3_KS* ks, unsigned char chain[8], const unsigned char* in, unsigned char* out,
              unsigned long length, int direction) {
  // Null buffers are accepted when length is 0, which lets callers with less than one whole block
  // pass through.
  if (!ks || !chain || length % 8 || (length && (!in || !out))) return -1;
  // chain is both the starting value and the place for the new one, so consecutive calls continue
  // one CBC stream.
  return orvo::core::desCbc(ks->key, 24, chain, in, out, length, Dir(direction), chain) ? 0 : -1;
}

int doCryptExFinal(DES3_KS* ks, unsigned char chain[8], const unsigned char* in, unsigned char* out,
                   unsigned long* inOutLength, int direction) {
  if (!ks || !chain || !out || !inOutLength) return -1;
  unsigned char block[8] = {};
  int rc = -1;
  if (direction == 0) {
    unsigned long r = *inOutLength;
    // Five remaining bytes become b0 to b4, 00, 00, 05. With r at most 7, the last byte stays free
    // for the count.
    if (r > 7 || (r && !in)) return -1;
    if (r) std::memcpy(block, in, r);
    block[7] = static_cast<unsigned char>(r);
    if (orvo::core::desCbc(ks->key, 24, chain, block, out, 8, CipherDir::Encrypt, chain)) {
      *inOutLength = 8;
      rc = 0;
    }
  } else {
    if (*inOutLength != 8 || !in) return -1;
    if (orvo::core::desCbc(ks->key, 24, chain, in, block, 8, CipherDir::Decrypt, chain)) {
      unsigned c = block[7];
      // A count above 7 cannot come from the encrypting side, so the block is refused with out and
      // the length untouched.
      if (c <= 7) {
        std::memcpy(out, block, c);
        *inOutLength = c;
        rc = 0;
      }
    }
  }
  orvo::core::wipe(block, sizeof block);
  return rc;
}

int doencrypt(const unsigned char key[24], unsigned char* buffer, unsigned long length,
              int direction) {
  if (!key || length % 8 || (length && !buffer)) return -1;
  // The null chaining value stands for eight zero bytes, and input and output are the same buffer.
  return orvo::core::desCbc(key, 24, nullptr, buffer, buffer, length, Dir(direction)) ? 0 : -1;
}

void memxor(unsigned char* dst, const unsigned char* src, int count) {
  if (!dst || !src) return;
  for (int i = 0; i < count; ++i) dst[i] ^= src[i];
}

unsigned char* AnsiPad(const unsigned char* data, unsigned long* inOutLength) {
  return Pad(data, inOutLength, BlockPadding::Zero);
}

unsigned char* IsoPad(const unsigned char* data, unsigned long* inOutLength) {
  return Pad(data, inOutLength, BlockPadding::Iso);
}

unsigned long IsoPadded_GetUnpaddedLen(const unsigned char* buffer, unsigned long length) {
  long n = orvo::core::isoUnpaddedLength(buffer, length, /*strict=*/false);
  return n < 0 ? kDesFail : static_cast<unsigned long>(n);
}

void MAC3_AnsiPadded(const unsigned char key[24], const unsigned char* data, unsigned long length,
                     unsigned char mac[8]) {
  // On a bad argument or empty data mac is left as it was, and the caller gets no sign of it.
  if (!key || !data || !mac || length == 0) return;
  orvo::core::retailMac(key, 24, data, length, BlockPadding::Zero, mac);
}

unsigned char* DES3_IsoPadded(const unsigned char key[24], const unsigned char* data,
                              unsigned long* inOutLength) {
  if (!key || !inOutLength) return nullptr;
  unsigned char* p = IsoPad(data, inOutLength);
  if (doencrypt(key, p, *inOutLength, 0) != 0) {
    // The copy may still hold plaintext, so it is wiped before release.
    orvo::core::wipe(p, *inOutLength);
    delete[] p;
    *inOutLength = kDesFail;
    return nullptr;
  }
  return p;
}

unsigned char* UNDES3_IsoPadded(const unsigned char key[24], const unsigned char* data,
                                unsigned long* inOutLength) {
  if (!key || !data || !inOutLength || *inOutLength == 0 || *inOutLength % 8) {
    if (inOutLength) *inOutLength = kDesFail;
    return nullptr;
  }
  // The buffer keeps the full encrypted length; the plaintext is its first *inOutLength bytes,
  // with the padding still behind it.
  unsigned long len = *inOutLength;
  auto* p = new unsigned char[len];
  std::memcpy(p, data, len);
  unsigned long plain = kDesFail;
  if (doencrypt(key, p, len, 1) == 0) plain = IsoPadded_GetUnpaddedLen(p, len);
  if (plain == kDesFail) {
    orvo::core::wipe(p, len);
    delete[] p;
    *inOutLength = kDesFail;
    return nullptr;
  }
  *inOutLength = plain;
  return p;
}

unsigned long CBCDes3EncryptData(const unsigned char key[24], const unsigned char* data,
                                 unsigned long length, unsigned char** out) {
  if (!key || !data || !length || !out) return kDesFail;
  // Keeps whole + 8 below from wrapping around.
  if (length > ~0UL - 16) return kDesFail;
  DES3_KS ks;
  des3key(&ks, key, 0);
  unsigned char chain[8] = {};
  // 13 bytes split into whole = 8 and last = 5 and give 16 bytes. 16 bytes give 24, since the
  // trailer block is added even when nothing remains.
  unsigned long whole = length - length % 8;
  auto* buf = new unsigned char[whole + 8];
  unsigned long last = length - whole;
  bool ok = doCryptEx(&ks, chain, data, buf, whole, 0) == 0 &&
            doCryptExFinal(&ks, chain, data + whole, buf + whole, &last, 0) == 0;
  orvo::core::wipe(&ks, sizeof ks);
  orvo::core::wipe(chain, sizeof chain);
  if (!ok) {
    delete[] buf;
    *out = nullptr;
    return kDesFail;
  }
  *out = buf;
  return whole + 8;
}

unsigned long CBCDes3DecryptData(const unsigned char key[24], const unsigned char* data,
                                 unsigned long length, unsigned char** out) {
  if (!key || !data || !out || length == 0 || length % 8) return kDesFail;
  DES3_KS ks;
  des3key(&ks, key, 1);
  unsigned char chain[8] = {};
  auto* buf = new unsigned char[length];
  unsigned long last = 8;
  // The final block is decrypted apart because its last byte says how much of it is data; last
  // goes in as 8 and comes back as that count.
  bool ok = doCryptEx(&ks, chain, data, buf, length - 8, 1) == 0 &&
            doCryptExFinal(&ks, chain, data + length - 8, buf + length - 8, &last, 1) == 0;
  orvo::core::wipe(&ks, sizeof ks);
  orvo::core::wipe(chain, sizeof chain);
  *out = buf;  // allocated in both cases, released with CBCDes3Free
  if (!ok) {
    // Earlier blocks may already be decrypted when the final one fails, so the caller gets a
    // zeroed buffer to release.
    orvo::core::wipe(buf, length);
    return kDesFail;
  }
  // For 16 encrypted bytes with a count of 5 this is 8 + 5 = 13.
  return length - 8 + last;
}

void CBCDes3Free(unsigned char* buffer) { delete[] buffer; }

}  // extern "C"
