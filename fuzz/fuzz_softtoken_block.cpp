// The software token's checks of recovered RSA blocks (PKCS#1 type 1,
// DigestInfo, ISO 9796, raw). Input: one selector byte, then the block
// (k = the remaining length). Whatever a check accepts must be exactly the
// block that a short reference builder here makes of the same data, so
// nothing but what C_Sign would produce (and a DigestInfo without
// parameters) passes; the checks never read outside their buffers (ASan).
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "SignatureBlocks.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 00 01 FF..FF 00 payload, with at least 8 FF bytes.
Bytes type1(const uint8_t* payload, size_t n, size_t k) {
  if (k < 11 || n > k - 11) return {};
  Bytes b(k, 0xFF);
  b[0] = 0x00;
  b[1] = 0x01;
  b[k - n - 1] = 0x00;
  if (n) std::memcpy(b.data() + k - n, payload, n);
  return b;
}

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1025) return 0;
  const uint8_t selector = data[0];
  const Bytes block(data + 1, data + size);
  const size_t k = block.size();
  // The data a caller claims: the last (selector) bytes of the block.
  const size_t n = std::min<size_t>(selector, k);
  const Bytes claimed(block.end() - n, block.end());

  if (softtoken::pkcs1BlockMatches(block.data(), k, claimed.data(), n))
    require(type1(claimed.data(), n, k) == block);
  if (softtoken::rawBlockMatches(block.data(), k, claimed.data(), n)) {
    Bytes want(k, 0);
    if (n) std::memcpy(want.data() + k - n, claimed.data(), n);
    require(want == block);
  }

  // DigestInfo of SHA-256 over the claimed data, with and without NULL.
  uint8_t h[32];
  static const uint8_t kNothing = 0;
  SHA256(n ? claimed.data() : &kNothing, n, h);
  static const uint8_t kWithNull[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  static const uint8_t kNoParameters[] = {0x30, 0x2f, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                                          0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x04, 0x20};
  Bytes a(kWithNull, kWithNull + sizeof kWithNull),
      b(kNoParameters, kNoParameters + sizeof kNoParameters);
  a.insert(a.end(), h, h + 32);
  b.insert(b.end(), h, h + 32);
  if (softtoken::digestInfoBlockMatches(block.data(), k, a.data(), a.size(), b.data(), b.size()))
    require(type1(a.data(), a.size(), k) == block || type1(b.data(), b.size(), k) == block);

  // ISO 9796: a recovered block is rebuilt from its data byte for byte.
  size_t offset = 0, length = 0;
  if (softtoken::iso9796Recover(block.data(), k, &offset, &length)) {
    require(offset + length + 21 == k && length <= k / 2);
    Bytes rebuilt(k);
    require(softtoken::iso9796Block(block.data() + offset, length, rebuilt.data(), k));
    require(rebuilt == block && (block[0] == 0x40 || block[0] == 0x41) && block[k - 1] == 0xBC);
    uint8_t sha1[20];
    SHA1(length ? block.data() + offset : &kNothing, length, sha1);
    require(std::memcmp(sha1, block.data() + k - 21, 20) == 0);
  }
  if (softtoken::iso9796BlockMatches(block.data(), k, claimed.data(), n)) {
    Bytes rebuilt(k);
    require(softtoken::iso9796Block(claimed.data(), n, rebuilt.data(), k) && rebuilt == block);
  }
  return 0;
}
