// DES and RC2 against `openssl enc -nopad` both ways, the FIPS 81 and
// RFC 2268 vectors, the three-pass CFB-8 modes and PKCS#5 padding.
#include "Cipher.h"
#include "Key.h"
#include "KeyTestUtil.h"
#include "SymmetricCore.h"

#include <gtest/gtest.h>
#include <memory>

using keytest::Bytes;
using keytest::bytesOf;
using keytest::hexPlain;
using testutil::hex;
using testutil::unhex;

namespace {

// Checks the DES and RC2 ciphers and the PKCS#5 padding functions against independent results: the
// openssl command line, published vectors and hand-written cases. The helpers build a key object,
// make repeatable input, and run the same bytes through our cipher and through openssl. Most
// cipher tests initialise once with a key and a mode number, encrypt, then decrypt with the same
// object, since initEncrypt serves both directions. Refused input shows up as an empty byte
// vector, which the last cipher test relies on.
const std::string kLegacy = " -provider legacy -provider default";

// openssl enc -nopad over data; empty on failure.
Bytes opensslEnc(const std::string& cipher, bool encrypt, const Bytes& key, const Bytes* iv,
                 const Bytes& data) {
  // Calls share these two file names, so they must run one after another. Nested calls work
  // because an inner call has returned its bytes by value before the outer one writes enc.in.
  std::string in = testutil::path("enc.in"), out = testutil::path("enc.out");
  testutil::writeFile(in, data);
  // Without this, output left by an earlier call could be read as the result of this one.
  std::remove(out.c_str());
  // Naming any provider stops openssl from loading the default one by itself, so kLegacy names
  // both: legacy for single DES and RC2, default for triple DES. A null iv omits -iv, as ECB takes
  // none.
  std::string cmd = "openssl enc -" + cipher + (encrypt ? " -e" : " -d") + " -nopad -K " +
                    hexPlain(key) + (iv ? " -iv " + hexPlain(*iv) : "") + kLegacy + " -in '" + in +
                    "' -out '" + out + "'";
  if (testutil::run(cmd) != 0) {
    // The failure is recorded here because an empty result alone would satisfy a check for
    // inequality, such as the one in the three-pass test.
    ADD_FAILURE() << cmd;
    return {};
  }
  return testutil::readFile(out);
}

// Returns as many bytes as went in, not getOutputLength() bytes, so the tail of a rounded-up RC2
// buffer is cut off. A null result from the cipher becomes an empty vector.
Bytes run(Cipher& c, bool encrypt, const Bytes& data) {
  std::unique_ptr<uint8_t[]> out(encrypt
                                     ? c.encrypt(data.data(), static_cast<uint32_t>(data.size()))
                                     : c.decrypt(data.data(), static_cast<uint32_t>(data.size())));
  if (!out) return {};
  return Bytes(out.get(), out.get() + data.size());
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // Wraps modulo 256: seed 1 gives 7, 20, 33, and at index 20 the sum 267 becomes 11.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 7 + 13 * i);
  return b;
}

std::unique_ptr<Key> desKeyOf(const Bytes& key, const Bytes& iv) {
  switch (key.size()) {
    case 8: return std::make_unique<DESKey>(key.data(), iv.data());
    case 16: return std::make_unique<DES2Key>(key.data(), iv.data());
    // Every size other than 8 and 16 lands here. The constructor gets no length, so the key must
    // really hold 24 bytes.
    default: return std::make_unique<DES3Key>(key.data(), iv.data());
  }
}

// With bits left at 0 the tests expect the effective size to follow the key length, for example 40
// bits for 5 bytes. A null iv leaves setIV uncalled.
std::unique_ptr<RC2Key> rc2KeyOf(const Bytes& key, const Bytes* iv, uint32_t bits = 0) {
  auto k = std::make_unique<RC2Key>();
  k->setKey(key.data(), static_cast<uint32_t>(key.size()));
  k->setEffectiveBits(bits);
  if (iv) k->setIV(iv->data());
  return k;
}

}  // namespace

TEST(Ciphers, DesModesEqualOpensslEnc) {
  const Bytes iv = unhex("1234567890ABCDEF");
  const Bytes k24 = unhex("0123456789ABCDEF FEDCBA9876543210 89ABCDEF01234567");
  struct Case {
    uint8_t mode;
    const char* cipher;
    size_t keyLen;
    bool iv;
  } cases[] = {{1, "des-ecb", 8, false},     {2, "des-cbc", 8, true},
               {3, "des-cfb8", 8, true},     {5, "des-ede", 16, false},
               {6, "des-ede-cbc", 16, true}, {8, "des-ede3", 24, false},
               {9, "des-ede3-cbc", 24, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    // Shorter keys are prefixes of the 24 bytes: K1 alone, or K1 K2.
    Bytes key(k24.begin(), k24.begin() + c.keyLen);
    auto k = desKeyOf(key, iv);
    DES des;
    ASSERT_TRUE(des.initEncrypt(k.get(), c.mode));
    // CFB-8 works byte by byte, so mode 3 also gets a length that is not a whole number of blocks.
    for (size_t n : {8u, 64u, c.mode == 3 ? 5u : 16u}) {
      Bytes plain = pattern(n, c.mode);
      Bytes ours = run(des, true, plain);
      Bytes theirs = opensslEnc(c.cipher, true, key, c.iv ? &iv : nullptr, plain);
      EXPECT_EQ(hex(ours), hex(theirs));
      // Each side decrypts the other's output, so an error that cancels itself out in our own
      // round trip is still caught.
      EXPECT_EQ(hex(run(des, false, theirs)), hex(plain));
      EXPECT_EQ(hex(opensslEnc(c.cipher, false, key, c.iv ? &iv : nullptr, ours)), hex(plain));
    }
  }
}

TEST(Ciphers, ThreePassCfb8ModesAreSingleDesPasses) {
  const Bytes iv = unhex("FEDCBA9876543210");
  const Bytes k24 = unhex("0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123");
  for (uint8_t mode : {7, 10}) {
    const size_t keyLen = mode == 7 ? 16 : 24;
    Bytes key(k24.begin(), k24.begin() + keyLen);
    Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.begin() + 16);
    // The two-key mode uses K1 again for the third pass.
    Bytes k3 = mode == 10 ? Bytes(key.begin() + 16, key.end()) : k1;
    auto k = desKeyOf(key, iv);
    DES des;
    ASSERT_TRUE(des.initEncrypt(k.get(), mode));
    for (size_t n : {5u, 8u, 29u}) {
      SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(n));
      Bytes plain = pattern(n, mode);
      // Read from the inside out: encrypt under K1, decrypt under K2, encrypt under K3. Each is a
      // complete CFB-8 pass over the data that starts again from the same IV.
      Bytes expect = opensslEnc(
          "des-cfb8", true, k3, &iv,
          opensslEnc("des-cfb8", false, k2, &iv, opensslEnc("des-cfb8", true, k1, &iv, plain)));
      Bytes ours = run(des, true, plain);
      EXPECT_EQ(hex(ours), hex(expect));
      EXPECT_EQ(hex(run(des, false, ours)), hex(plain));
      if (mode == 10) {
        // Standard des-ede3-cfb8 keeps one feedback register and runs triple DES for each byte, so
        // it must give different bytes. Replacing the three passes with it would break
        // compatibility with data already enciphered.
        EXPECT_NE(hex(ours), hex(opensslEnc("des-ede3-cfb8", true, key, &iv, plain)));
      }
    }
  }
}

TEST(Ciphers, Fips81Vectors) {
  const Bytes key = unhex("0123456789ABCDEF"), iv = unhex("1234567890ABCDEF");
  const Bytes plain =
      unhex("4E6F772069732074 68652074696D6520 666F7220616C6C20");  // "Now is the time for all "
  DESKey k(key.data(), iv.data());
  struct Case {
    uint8_t mode;
    size_t n;
    const char* cipher;
  } cases[] = {{1, 24, "3FA40E8A984D4815 6A271787AB8883F9 893D51EC4B563B53"},
               {2, 24, "E5C7CDDE872BF27C 43E934008C389C0F 683788499A7C05F6"},
               {3, 10, "F31FDA07011462EE187F"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    DES des;
    ASSERT_TRUE(des.initEncrypt(&k, c.mode));
    // The CFB-8 vector covers just the first 10 bytes of the text; the other two use all 24.
    Bytes p(plain.begin(), plain.begin() + c.n);
    // Passing the vector through unhex and hex gives both sides the same spacing.
    EXPECT_EQ(hex(run(des, true, p)), hex(unhex(c.cipher)));
    EXPECT_EQ(hex(run(des, false, unhex(c.cipher))), hex(p));
  }
}

TEST(Ciphers, Rfc2268Vectors) {
  struct Case {
    const char* key;
    uint32_t bits;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"0000000000000000", 63, "0000000000000000", "EBB773F993278EFF"},
      {"FFFFFFFFFFFFFFFF", 64, "FFFFFFFFFFFFFFFF", "278B27E42E2F0D49"},
      {"3000000000000000", 64, "1000000000000001", "30649EDF9BE7D2C2"},
      {"88", 64, "0000000000000000", "61A8A244ADACCCF0"},
      {"88BCA90E90875A", 64, "0000000000000000", "6CCF4308974C267F"},
      {"88BCA90E90875A7F0F79C384627BAFB2", 64, "0000000000000000", "1A807D272BBE5DB1"},
      {"88BCA90E90875A7F0F79C384627BAFB2", 128, "0000000000000000", "2269552AB0F85CA6"},
      {"88BCA90E90875A7F0F79C384627BAFB216F80A6F85920584C42FCEB0BE255DAF1E", 129,
       "0000000000000000", "5B78D3A43DFFF1F1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Effective bits are independent of key length: the same 16-byte key appears with 64 and 128
    // bits and gives different results. The values 63 and 129 cover sizes that are not whole
    // bytes.
    auto k = rc2KeyOf(unhex(c.key), nullptr, c.bits);
    RC2 rc2;
    ASSERT_TRUE(rc2.initEncrypt(k.get(), 1));
    EXPECT_EQ(hex(run(rc2, true, unhex(c.plain))), hex(unhex(c.cipher)));
    EXPECT_EQ(hex(run(rc2, false, unhex(c.cipher))), hex(unhex(c.plain)));
  }
}

TEST(Ciphers, Rc2ModesEqualOpensslEnc) {
  const Bytes iv = unhex("0011223344556677");
  const Bytes k16 = unhex("00112233445566778899AABBCCDDEEFF");
  struct Case {
    const char* cipher;
    uint8_t mode;
    size_t keyLen;
  } cases[] = {{"rc2-ecb", 1, 16}, {"rc2-cbc", 2, 16}, {"rc2-40-cbc", 2, 5}, {"rc2-64-cbc", 2, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    Bytes key(k16.begin(), k16.begin() + c.keyLen);
    // No effective size is passed, so the 5-byte and 8-byte keys must match openssl's 40-bit and
    // 64-bit variants.
    auto k = rc2KeyOf(key, c.mode == 2 ? &iv : nullptr);
    RC2 rc2;
    ASSERT_TRUE(rc2.initEncrypt(k.get(), c.mode));
    Bytes plain = pattern(40, 3);
    Bytes ours = run(rc2, true, plain);
    EXPECT_EQ(hex(ours), hex(opensslEnc(c.cipher, true, key, c.mode == 2 ? &iv : nullptr, plain)));
    EXPECT_EQ(hex(run(rc2, false, ours)), hex(plain));
    EXPECT_EQ(hex(opensslEnc(c.cipher, false, key, c.mode == 2 ? &iv : nullptr, ours)), hex(plain));
  }
}

TEST(Ciphers, FramesAndRefusals) {
  const Bytes iv = unhex("1234567890ABCDEF"), k8 = unhex("0123456789ABCDEF");
  // All key parts are equal, so decrypting under K2 undoes the encryption under K1 and triple DES
  // reduces to single DES.
  Bytes k16 = k8, k24 = k8;
  k16.insert(k16.end(), k8.begin(), k8.end());
  k24.insert(k24.end(), k16.begin(), k16.end());
  DESKey single(k8.data(), iv.data());
  DES2Key two(k16.data(), iv.data());
  DES3Key three(k24.data(), iv.data());
  Bytes plain = pattern(24, 1);

  DES a, b, c;
  ASSERT_TRUE(a.initEncrypt(&single, 2));
  ASSERT_TRUE(b.initEncrypt(&two, 6));
  ASSERT_TRUE(c.initEncrypt(&three, 9));
  Bytes once = run(a, true, plain);
  EXPECT_EQ(hex(run(a, true, plain)), hex(once));  // no chaining across calls
  EXPECT_EQ(hex(run(b, true, plain)), hex(once));  // equal parts: single DES
  EXPECT_EQ(hex(run(c, true, plain)), hex(once));
  EXPECT_TRUE(run(a, true, pattern(12, 1)).empty());  // CBC: whole blocks only
  // The length query does not refuse a partial block, although the encryption above does.
  EXPECT_EQ(a.getOutputLength(12), 12u);

  DES none;
  EXPECT_FALSE(none.initEncrypt(&single, 4));
  // A refused mode is still recorded and reported by getMode().
  EXPECT_EQ(none.getMode(), 4);
  EXPECT_TRUE(run(none, true, plain).empty());
  EXPECT_FALSE(none.initEncrypt(&single, 11));

  // The key must be the mode's class; a failed init leaves no key.
  DES d;
  // Starts from a working state, so the empty result after the next, refused call shows that the
  // earlier key is gone.
  ASSERT_TRUE(d.initEncrypt(&single, 1));
  EXPECT_FALSE(d.initEncrypt(&two, 1));
  EXPECT_TRUE(run(d, true, plain).empty());
  EXPECT_FALSE(d.initEncrypt(&single, 9));
  RC2Key rc2Key;
  EXPECT_FALSE(d.initEncrypt(&rc2Key, 1));
  DESKey empty;
  EXPECT_FALSE(d.initEncrypt(&empty, 1));
  EXPECT_FALSE(d.initEncrypt(nullptr, 1));

  RC2 r;
  EXPECT_FALSE(r.initEncrypt(&single, 1));
  EXPECT_FALSE(r.initEncrypt(&rc2Key, 1));  // no key bytes
  auto withIv = rc2KeyOf(k8, &iv);
  const Bytes zeroIv(8, 0);
  auto noIv = rc2KeyOf(k8, nullptr), zeroIvKey = rc2KeyOf(k8, &zeroIv);
  RC2 zeroCbc;
  ASSERT_TRUE(r.initEncrypt(noIv.get(), 2));  // no IV: zero
  ASSERT_TRUE(zeroCbc.initEncrypt(zeroIvKey.get(), 2));
  EXPECT_EQ(hex(run(r, true, plain)), hex(run(zeroCbc, true, plain)));
  ASSERT_TRUE(r.initEncrypt(withIv.get(), 2));
  // RC2 rounds up to whole blocks, 12 to 16, where DES above returned 12 unchanged.
  EXPECT_EQ(r.getOutputLength(12), 16u);
  Bytes twelve = pattern(12, 5);
  Bytes out = run(r, true, twelve);
  // Must stop the test on a short result, because the slices below would run past its end.
  ASSERT_EQ(out.size(), 12u);
  Bytes first(twelve.begin(), twelve.begin() + 8);
  Bytes firstOut = run(r, true, first);
  EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + 8)), hex(firstOut));
  // In CBC the 4 bytes after the last whole block are not enciphered; their output places hold
  // zero.
  EXPECT_EQ(hex(Bytes(out.begin() + 8, out.end())), "00 00 00 00");
  ASSERT_TRUE(r.initEncrypt(withIv.get(), 1));
  EXPECT_TRUE(run(r, true, twelve).empty());  // ECB: whole blocks only
}

TEST(Pkcs5Padding, PadAndCheckedUnpad) {
  Bytes sixteen = pattern(16, 1);
  Bytes padded = orvo::core::pkcs5Pad(sixteen.data(), sixteen.size());
  EXPECT_EQ(hex(Bytes(padded.begin() + 16, padded.end())), "08 08 08 08 08 08 08 08");
  EXPECT_EQ(orvo::core::pkcs5Pad(nullptr, 0).size(), 8u);
  // 13 mod 8 is 5, so 3 bytes are added.
  EXPECT_EQ(orvo::core::pkcs5Pad(sixteen.data(), 13).size(), 16u);

  // The last byte p is checked first for range, then against the p bytes at the end. In "55 06 03
  // 03" p is 3, but the third byte from the end is 06, so the result is -1.
  struct Case {
    const char* data;
    long length;
  } cases[] = {
      {"11 22 33 44 55 03 03 03", 5},  {"08 08 08 08 08 08 08 08", 0},
      {"11 22 33 44 55 66 77 01", 7},  {"11 22 33 44 55 66 02 03", -1},
      {"11 22 33 44 55 66 77 00", -1}, {"09 09 09 09 09 09 09 09", -1},
      {"11 22 33 44 55 06 03 03", -1}, {"11 22 33 44 05 04 04 04", -1},
      {"11 22 33 44 55 66 77", -1},    {"", -1},
  };
  for (const auto& c : cases) {
    Bytes d = unhex(c.data);
    // Empty input is passed as a null pointer with length 0 and must give -1, since valid padding
    // has at least one byte.
    EXPECT_EQ(orvo::core::pkcs5UnpaddedLength(d.empty() ? nullptr : d.data(), d.size()), c.length)
        << c.data;
  }
}
