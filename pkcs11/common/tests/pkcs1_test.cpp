/*
 * Checks the PKCS#1 v1.5 padding and unpadding functions byte by byte, at their length limits and
 * against OpenSSL. The helpers build predictable data and hand-made blocks, so a test can name the
 * exact index of a header, padding or separator byte. The interoperability test joins both halves:
 * a block padded here is unpadded by OpenSSL, and one padded by OpenSSL is unpadded here, with raw
 * RSA in between.
 */
#include "CKPkcs1.h"
#include "CKTrace.h"
#include "test_util.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Counts upwards from the seed, wrapping at 256, so a shifted or truncated copy shows up in a
// comparison. Data(3) is 30 31 32 in hex.
Bytes Data(std::size_t n, unsigned char seed = 0x30) {
  Bytes d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(seed + i);
  return d;
}

TEST(Pkcs1Padding, SignatureBlocks) {
  const CK_ULONG k = 128;
  Bytes block(k);
  // 125 is 128 - 3: the bytes 00 01 00 take the rest, so the block has no FF byte at all and is
  // still accepted.
  Bytes d = Data(125);
  ASSERT_EQ(SignaturePKCS1Padding(d.data(), 125, block.data(), k), CKR_OK);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x01);
  EXPECT_EQ(block[2], 0x00);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), block.begin() + 3));

  d = Data(20);
  ASSERT_EQ(SignaturePKCS1Padding(d.data(), 20, block.data(), k), CKR_OK);
  EXPECT_EQ(block[1], 0x01);
  // With 20 data bytes the separator sits at 128 - 21 = 107. Indexes 2 to 106 hold FF and the data
  // fills 108 to 127.
  for (CK_ULONG i = 2; i < k - 21; ++i) ASSERT_EQ(block[i], 0xFF) << i;
  EXPECT_EQ(block[k - 21], 0x00);

  // Data as long as the block is copied through without header or separator, unlike the lengths
  // just below it, which are refused.
  d = Data(128);
  ASSERT_EQ(SignaturePKCS1Padding(d.data(), 128, block.data(), k), CKR_OK);
  EXPECT_EQ(block, d);  // already a full block
}

TEST(Pkcs1Padding, TooLongDataIsRefusedWithTheTraceLine) {
  Bytes block(128), d = Data(127);
  {
    p11test::EnvVar lvl("CK_DEBUG_LEVEL", "1");
    p11test::EnvVar file("CK_DEBUG_FILE", nullptr);
    // The trace settings must be read again after the variables change, or the expected line would
    // depend on what was loaded earlier. The same call after the scope keeps this level from
    // reaching later tests.
    oqp11::trace::ReloadSettings();
    testing::internal::CaptureStderr();
    EXPECT_EQ(SignaturePKCS1Padding(d.data(), 126, block.data(), 128), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SignaturePKCS1Padding: Len=126, len+3=129, ulBlockSize=0x00000080\n");
  }
  oqp11::trace::ReloadSettings();
  // A negative length is a bad argument, not a range error, so the two failures stay
  // distinguishable.
  EXPECT_EQ(SignaturePKCS1Padding(d.data(), -1, block.data(), 128), CKR_ARGUMENTS_BAD);
  // 118 bytes would leave 128 - 3 - 118 = 7 padding bytes, one fewer than encryption needs. The
  // signature function has no such minimum.
  EXPECT_EQ(EncryptionPKCS1Padding(d.data(), 118, block.data(), 128), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(EncryptionPKCS1Padding(d.data(), 126, block.data(), 128), CKR_DATA_LEN_RANGE);
}

TEST(Pkcs1Padding, EncryptionBlocksHaveRandomNonZeroPadding) {
  const CK_ULONG k = 128;
  Bytes d = Data(117);  // the longest data: exactly 8 padding bytes
  Bytes b1(k), b2(k);
  ASSERT_EQ(EncryptionPKCS1Padding(d.data(), 117, b1.data(), k), CKR_OK);
  ASSERT_EQ(EncryptionPKCS1Padding(d.data(), 117, b2.data(), k), CKR_OK);
  EXPECT_EQ(b1[0], 0x00);
  EXPECT_EQ(b1[1], 0x02);
  for (int i = 2; i < 10; ++i) EXPECT_NE(b1[i], 0x00);
  EXPECT_EQ(b1[10], 0x00);
  // The same data padded twice must differ in its padding; a constant filler would pass the
  // non-zero checks above but fail here.
  EXPECT_NE(Bytes(b1.begin() + 2, b1.begin() + 10), Bytes(b2.begin() + 2, b2.begin() + 10));

  // Short data: every one of the many padding bytes is non-zero.
  Bytes d1 = Data(1);
  // Each round checks 124 padding bytes, 6200 in all. Unfiltered random bytes would contain about
  // 24 zeros among them, so a missing filter is very unlikely to slip through.
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(EncryptionPKCS1Padding(d1.data(), 1, b1.data(), k), CKR_OK);
    for (CK_ULONG i = 2; i < k - 2; ++i) ASSERT_NE(b1[i], 0x00);
    ASSERT_EQ(b1[k - 2], 0x00);
  }
}

// These deleters release the OpenSSL objects even when a failed ASSERT leaves the test early.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Raw RSA with OpenSSL against our padding, both directions.
TEST(Pkcs1Padding, InteroperatesWithOpenSsl) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(orvo::testing::seededPrivateKey("pkcs1", "rsa:1024"));
  ASSERT_TRUE(key);
  // The block size must equal the modulus size: 1024 bits are 128 bytes. Raw RSA takes exactly
  // that many, and the leading 00 of the block keeps its number below the modulus.
  const std::size_t k = 128;
  Bytes msg = Data(40, 0x41);

  // Our type-2 block, raw RSA, OpenSSL removes the PKCS#1 padding.
  Bytes block(k), ct(k), pt(k);
  ASSERT_EQ(EncryptionPKCS1Padding(msg.data(), 40, block.data(), k), CKR_OK);
  std::size_t len = k;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> enc(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_NO_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), ct.data(), &len, block.data(), k), 1);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> dec(EVP_PKEY_CTX_new(key.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_decrypt_init(dec.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(dec.get(), RSA_PKCS1_PADDING), 1);
  // The length goes in as buffer capacity and comes out as bytes written, so it is set again
  // before each OpenSSL call. Here it drops from 128 to 40.
  len = k;
  ASSERT_EQ(EVP_PKEY_decrypt(dec.get(), pt.data(), &len, ct.data(), k), 1);
  EXPECT_EQ(Bytes(pt.begin(), pt.begin() + len), msg);

  // OpenSSL pads, raw RSA decryption, our unpad.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_PADDING), 1);
  len = k;
  ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), ct.data(), &len, msg.data(), msg.size()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(dec.get(), RSA_NO_PADDING), 1);
  len = k;
  ASSERT_EQ(EVP_PKEY_decrypt(dec.get(), block.data(), &len, ct.data(), k), 1);
  // Raw decryption keeps the leading 00, which PKCS1UnPad expects as its first byte.
  ASSERT_EQ(len, k);
  Bytes out(k);
  int outLen = static_cast<int>(out.size());
  ASSERT_EQ(PKCS1UnPad(block.data(), static_cast<int>(k), out.data(), &outLen), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), msg);
}

// Joins the head bytes, psLen copies of ps, a 00 separator and dataLen counting bytes. Block({0,
// 1}, 8, 0xFF, 5) is 2 + 8 + 1 + 5 = 16 bytes long.
Bytes Block(std::initializer_list<int> head, std::size_t psLen, unsigned char ps,
            std::size_t dataLen) {
  Bytes b;
  for (int h : head) b.push_back(static_cast<unsigned char>(h));
  b.insert(b.end(), psLen, ps);
  b.push_back(0x00);
  Bytes d = Data(dataLen);
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

TEST(Pkcs1Unpad, Table) {
  struct Case {
    const char* name;
    Bytes block;
    CK_RV rv;
    int dataLen;
  };
  // The accepted rows show that type 1 needs no padding bytes while type 2 passes with eight and
  // fails with seven. Type 2 padding may hold other non-zero values, but a single kind of byte,
  // FF, is valid for type 1.
  const Case cases[] = {
      {"type 1", Block({0, 1}, 8, 0xFF, 5), CKR_OK, 5},
      {"type 1 without padding bytes", Block({0, 1}, 0, 0xFF, 9), CKR_OK, 9},
      {"type 2", Block({0, 2}, 8, 0x5A, 5), CKR_OK, 5},
      {"type 2 empty data", Block({0, 2}, 9, 0x5A, 0), CKR_OK, 0},
      {"10 bytes", Bytes(10, 0), CKR_ENCRYPTED_DATA_INVALID, 0},
      {"first byte", Block({1, 2}, 8, 0x5A, 5), CKR_ENCRYPTED_DATA_INVALID, 0},
      {"type 3", Block({0, 3}, 8, 0x5A, 5), CKR_ENCRYPTED_DATA_INVALID, 0},
      {"type 2 with 7 padding bytes", Block({0, 2}, 7, 0x5A, 5), CKR_ENCRYPTED_DATA_INVALID, 0},
      {"type 2 without separator", Bytes{0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       CKR_ENCRYPTED_DATA_INVALID, 0},
      {"type 1 with a non-FF byte", Block({0, 1}, 8, 0xFE, 5), CKR_ENCRYPTED_DATA_INVALID, 0},
  };
  for (const auto& c : cases) {
    Bytes out(64);
    int len = static_cast<int>(out.size());
    EXPECT_EQ(PKCS1UnPad(c.block.data(), static_cast<int>(c.block.size()), out.data(), &len), c.rv)
        << c.name;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(len, c.dataLen) << c.name;
      EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Data(c.dataLen)) << c.name;
    }
  }
}

TEST(Pkcs1Unpad, LengthQueryAndShortBuffer) {
  Bytes b = Block({0, 2}, 10, 0x11, 6);
  int len = 0;
  EXPECT_EQ(PKCS1UnPad(b.data(), static_cast<int>(b.size()), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 6);
  unsigned char small[5] = {};
  // The data needs six bytes, so a capacity of five is refused and the needed length is reported
  // for a second call.
  len = 5;
  EXPECT_EQ(PKCS1UnPad(b.data(), static_cast<int>(b.size()), small, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(PKCS1UnPad(nullptr, 20, small, &len), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(PKCS1UnPad(b.data(), static_cast<int>(b.size()), small, nullptr), CKR_ARGUMENTS_BAD);
}

TEST(Pkcs1Unpad, TwoK48VariantSkipsTheLeadingBytes) {
  Bytes b = Block({0x13, 0x37}, 9, 0x22, 4);
  Bytes out(16);
  int len = static_cast<int>(out.size());
  ASSERT_EQ(PKCS1UnPad2K48(b.data(), static_cast<int>(b.size()), out.data(), &len), CKR_OK);
  EXPECT_EQ(len, 4);
  // The length is still 4 from the call above, enough for the data, so the refusal comes from the
  // first two bytes and not from the buffer size.
  EXPECT_EQ(PKCS1UnPad(b.data(), static_cast<int>(b.size()), out.data(), &len),
            CKR_ENCRYPTED_DATA_INVALID);
  Bytes ten(10, 0);
  EXPECT_EQ(PKCS1UnPad2K48(ten.data(), 10, out.data(), &len), CKR_ENCRYPTED_DATA_INVALID);
}

}  // namespace
