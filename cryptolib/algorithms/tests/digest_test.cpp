// Message digests against `openssl dgst` at block-boundary lengths, and the
// SHA-1 digest() chain against an independent computation.
#include "AlgorithmIdentifier.h"
#include "DigestInfo.h"
#include "MessageDigest.h"
#include "TestUtil.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

using testutil::Bytes;

namespace {
// A null digest becomes "(null)", which matches no hex string, so a missing result shows up as a
// failed comparison and not as a crash.
std::string hexOf(const DigestInfo* d) {
  if (!d) return "(null)";
  std::string s;
  char t[3];
  for (uint32_t i = 0; i < d->getDigestLength(); ++i) {
    std::snprintf(t, sizeof t, "%02x", d->getDigestRef()[i]);
    s += t;
  }
  return s;
}

std::string opensslDigest(const std::string& alg, const Bytes& data) {
  std::string f = testutil::path("dgst.in");
  testutil::writeFile(f, data);
  std::string out;
  EXPECT_EQ(testutil::run("openssl dgst -" + alg + " -r '" + f + "'", &out), 0) << alg;
  // With -r openssl prints the hex digest, a space and then the file name, so cutting at the first
  // space leaves the digest alone.
  return out.substr(0, out.find(' '));
}

struct Algo {
  const char* name;
  const char* oid;
  uint32_t length;
  std::function<MessageDigest*()> make;
};

// Writing "new class SHA1()" names the type even where a function of the same name is in scope and
// would hide it.
const Algo kAlgos[] = {
    {"md5", "1.2.840.113549.2.5", 16, [] { return new MD5(); }},
    {"sha1", "1.3.14.3.2.26", 20, [] { return new class SHA1(); }},
    {"ripemd160", "1.3.36.3.2.1", 20, [] { return new class RIPEMD160(); }},
    {"sha256", "2.16.840.1.101.3.4.2.1", 32, [] { return new class SHA256(); }},
    {"sha384", "2.16.840.1.101.3.4.2.2", 48, [] { return new class SHA384(); }},
    {"sha512", "2.16.840.1.101.3.4.2.3", 64, [] { return new class SHA512(); }},
};

// Independent SHA-1 compression used to check the digest() chain.
struct RefSha1 {
  // n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined; the calls
  // here use 1, 5 and 30.
  static uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
  static void compress(uint32_t h[5], const uint8_t* block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
             (uint32_t(block[4 * i + 2]) << 8) | block[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20)
        f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40)
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60)
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else
        f = b ^ c ^ d, k = 0xCA62C1D6;
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    // Adding the result of the rounds to the incoming h makes h the chaining value for a following
    // block.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  // Digest of a short message (< 56 bytes) starting from chaining value h.
  static std::string fromState(uint32_t h[5], const Bytes& m) {
    // The 0x80 marker and the 8 length bytes take 9 of the 64 bytes, hence at most 55 bytes of
    // message; the zero fill supplies the padding between them.
    uint8_t block[64] = {};
    std::memcpy(block, m.data(), m.size());
    block[m.size()] = 0x80;
    // Counts this message alone, not the blocks that led to h: "abc" gives 24, stored big-endian,
    // so the last byte of the block is 0x18.
    uint64_t bits = m.size() * 8;
    for (int i = 0; i < 8; ++i) block[63 - i] = static_cast<uint8_t>(bits >> (8 * i));
    compress(h, block);
    char t[9];
    std::string s;
    for (int i = 0; i < 5; ++i) {
      std::snprintf(t, sizeof t, "%08x", h[i]);
      s += t;
    }
    return s;
  }
};
}  // namespace

TEST(MessageDigestTest, MatchesOpensslAtBlockBoundaries) {
  for (const auto& a : kAlgos) {
    // SHA-384 and SHA-512 use 128-byte blocks with a 16-byte length field, so 111 + 1 + 16 just
    // fills one block and 112 needs a second. With 64-byte blocks the same step falls between 55
    // and 56, since 55 + 1 + 8 = 64.
    bool wide = a.length >= 48;
    std::vector<uint32_t> lengths = {0, 1, 3};
    for (uint32_t n : wide ? std::vector<uint32_t>{111, 112, 127, 128, 129, 255, 256, 1000}
                           : std::vector<uint32_t>{55, 56, 63, 64, 65, 119, 120, 1000})
      lengths.push_back(n);
    for (uint32_t n : lengths) {
      Bytes data(n);
      for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
      std::string ref = opensslDigest(a.name, data);
      std::unique_ptr<MessageDigest> md(a.make());
      // streamed in uneven pieces
      uint32_t off = 0, step = 1;
      // The pieces grow as 1, 4, 13, 40, 121 and so on, so they straddle block edges; for n = 1000
      // the seventh is cut from 1093 to the remaining 457. With n = 0 no update is made and
      // final() runs on a new object.
      while (off < n) {
        uint32_t take = std::min(step, n - off);
        md->update(data.data() + off, take);
        off += take;
        step = step * 3 + 1;
      }
      std::unique_ptr<DigestInfo> f(md->final());
      EXPECT_EQ(hexOf(f.get()), ref) << a.name << " update/final " << n;
      std::unique_ptr<MessageDigest> fresh(a.make());
      std::unique_ptr<DigestInfo> d(fresh->digest(data.data(), n));
      EXPECT_EQ(hexOf(d.get()), ref) << a.name << " digest " << n;
      ASSERT_TRUE(d);
      EXPECT_EQ(d->getDigestLength(), a.length);
      EXPECT_EQ(d->getDigestAlgorithmRef()->isAlgorithm(a.oid), 255) << a.name;
      EXPECT_EQ(d->getParametersPresent(), 255);
    }
    std::unique_ptr<MessageDigest> md(a.make());
    EXPECT_EQ(md->getDigestLength(), a.length);
    std::unique_ptr<AlgorithmIdentifier> id(md->getAlgorithmIdentifier());
    // The identifier is destroyed before the object is used again, so a digest() that still
    // depended on it would show up here.
    id.reset();
    std::unique_ptr<DigestInfo> still(md->digest(reinterpret_cast<const uint8_t*>("abc"), 3));
    EXPECT_TRUE(still);
  }
}

TEST(MessageDigestTest, Sha1DigestChainsWithoutReset) {
  class SHA1 sha;
  const Bytes abc = {'a', 'b', 'c'};
  std::unique_ptr<DigestInfo> first(sha.digest(abc.data(), 3));
  EXPECT_EQ(hexOf(first.get()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  std::unique_ptr<DigestInfo> second(sha.digest(abc.data(), 3));
  // The first digest read as five big-endian words, which is the state the second call continues
  // from.
  uint32_t h[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
  EXPECT_EQ(hexOf(second.get()), RefSha1::fromState(h, abc));
  std::unique_ptr<DigestInfo> third(sha.digest(abc.data(), 3));
  EXPECT_EQ(hexOf(third.get()), RefSha1::fromState(h, abc));  // h now holds the second value
  sha.reset();
  std::unique_ptr<DigestInfo> again(sha.digest(abc.data(), 3));
  EXPECT_EQ(hexOf(again.get()), "a9993e364706816aba3e25717850c26c9cd0d89d");

  class SHA256 s256;
  // The declarators are initialised from left to right, so a1 holds the digest from the initial
  // state and a2 the chained one.
  std::unique_ptr<DigestInfo> a1(s256.digest(abc.data(), 3)), a2(s256.digest(abc.data(), 3));
  EXPECT_NE(hexOf(a1.get()), hexOf(a2.get()));
  s256.reset();
  std::unique_ptr<DigestInfo> a3(s256.digest(abc.data(), 3));
  EXPECT_EQ(hexOf(a1.get()), hexOf(a3.get()));
}

TEST(MessageDigestTest, FinishedObjectsNeedReset) {
  MD5 md5;
  const Bytes x = {'x'}, y = {'y'};
  md5.update(x.data(), 1);
  std::unique_ptr<DigestInfo> fx(md5.final());
  // There is no reset() after final(), so this byte is added to leftover state and the result is
  // not the MD5 of "y".
  md5.update(y.data(), 1);
  std::unique_ptr<DigestInfo> bad(md5.final());
  std::unique_ptr<DigestInfo> ref(MD5().digest(y.data(), 1));
  EXPECT_NE(hexOf(bad.get()), hexOf(ref.get()));
  md5.reset();
  md5.update(y.data(), 1);
  std::unique_ptr<DigestInfo> good(md5.final());
  EXPECT_EQ(hexOf(good.get()), hexOf(ref.get()));
  // A null pointer is accepted with length 0 and must give the same digest as final() without an
  // update.
  std::unique_ptr<DigestInfo> e1(MD5().digest(nullptr, 0));
  MD5 e;
  std::unique_ptr<DigestInfo> e2(e.final());
  EXPECT_EQ(hexOf(e1.get()), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hexOf(e2.get()), hexOf(e1.get()));
  EXPECT_EQ(MessageDigest::digestLengthForOid("2.16.840.1.101.3.4.2.1"), 32u);
  EXPECT_EQ(MessageDigest::digestLengthForId(3), 20u);
  EXPECT_EQ(MessageDigest::digestLengthForId(20), 0u);
}
