/*
 * Checks the DES, triple-DES, padding and MAC functions from DesMac.h against known vectors,
 * against the openssl command line and against their own inverses. The comparisons need an openssl
 * program on the PATH and a writable /tmp. Byte results are mostly compared as hex text, so a
 * failed check prints readable values. Encryption and decryption share one entry point, where a
 * last argument of 0 encrypts and 1 decrypts.
 */
#include "DesMac.h"
#include "Hex.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using orvo::testing::FromHex;
using orvo::testing::ToHex;

// Runs the openssl command line over data and returns its output.
Bytes OpenSsl(const std::string& args, const Bytes& in) {
  // mkstemp replaces the X characters in place, so the name has to be a writable array.
  char inName[] = "/tmp/p11des-in-XXXXXX";
  int fd = ::mkstemp(inName);
  EXPECT_GE(fd, 0);
  ::close(fd);
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(inName, std::ios::binary)
        .write(reinterpret_cast<const char*>(in.data()), in.size());
  }
  std::string outName = std::string(inName) + ".out";
  std::string cmd = "openssl " + args + " -in " + inName + " -out " + outName + " 2>/dev/null";
  int rc = std::system(cmd.c_str());
  // EXPECT is used because ASSERT macros need a function returning void; the command is printed
  // when it fails.
  EXPECT_EQ(rc, 0) << cmd;
  std::ifstream f(outName, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  std::remove(inName);
  std::remove(outName.c_str());
  return Bytes(s.begin(), s.end());
}

// Three different 8-byte keys in a row, so using them in the wrong order changes the results.
const std::string kKey = "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567";
const std::string kZeroIv = "0000000000000000";

// With three equal keys, encrypt-decrypt-encrypt collapses to one DES encryption, so single-DES
// vectors can check the triple-DES code.
TEST(Des, SingleDesThroughTheEdeScheduleMatchesFips81) {
  // FIPS 81 ECB example: key 0123456789ABCDEF, "Now is the time for all ".
  Bytes key = FromHex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
  DES3_KS ks;
  des3key(&ks, key.data(), 0);
  const std::string plain = "Now is the time for all ";
  const char* expected[] = {"3FA40E8A984D4815", "6A271787AB8883F9", "893D51EC4B563B53"};
  for (int i = 0; i < 3; ++i) {
    unsigned char block[8];
    // Copies block i without a terminator; i = 1 takes bytes 8 to 15, "he time ".
    std::memcpy(block, plain.data() + 8 * i, 8);
    des3(&ks, block);
    EXPECT_EQ(ToHex(block, 8), expected[i]);
    DES3_KS dk;
    des3key(&dk, key.data(), 1);
    // Works in place on the ciphertext just produced, so the block must return to the plaintext.
    des3(&dk, block);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 8), plain.substr(8 * i, 8));
  }
}

TEST(Des, TripleDesCbcMatchesOpenSsl) {
  Bytes key = FromHex(kKey);
  for (std::size_t n : {8u, 16u, 64u, 200u}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
    Bytes expected = OpenSsl("enc -des-ede3-cbc -nopad -K " + kKey + " -iv " + kZeroIv, data);
    // doencrypt overwrites its buffer, so data is kept for checking the round trip. It takes no
    // IV, and its output has to match openssl run with a zero one.
    Bytes buf = data;
    ASSERT_EQ(doencrypt(key.data(), buf.data(), buf.size(), 0), 0);
    EXPECT_EQ(ToHex(buf), ToHex(expected)) << n;
    ASSERT_EQ(doencrypt(key.data(), buf.data(), buf.size(), 1), 0);
    EXPECT_EQ(buf, data);
  }
  Bytes odd(12);
  // 12 is not a multiple of 8, and doencrypt adds no padding of its own, so it reports -1.
  EXPECT_EQ(doencrypt(key.data(), odd.data(), odd.size(), 0), -1);
}

TEST(Des, ChainingAcrossCallsEqualsOneCall) {
  Bytes key = FromHex(kKey);
  Bytes data(32, 0x5A);
  Bytes whole = data;
  doencrypt(key.data(), whole.data(), whole.size(), 0);
  DES3_KS ks;
  des3key(&ks, key.data(), 0);
  // Carries the CBC state from one call to the next. It starts at zero to match doencrypt and must
  // not be reset between the two calls. All input bytes are equal, so a lost chain would make the
  // second half repeat the first.
  unsigned char chain[8] = {};
  Bytes parts(32);
  ASSERT_EQ(doCryptEx(&ks, chain, data.data(), parts.data(), 16, 0), 0);
  ASSERT_EQ(doCryptEx(&ks, chain, data.data() + 16, parts.data() + 16, 16, 0), 0);
  EXPECT_EQ(parts, whole);
}

TEST(Des, RetailMacMatchesOpenSslSteps) {
  // ISO/IEC 9797-1 MAC algorithm 3 computed with the command line: single-DES
  // CBC under K1, last block decrypted under K2 and encrypted under K3.
  const std::string k1 = kKey.substr(0, 16), k2 = kKey.substr(16, 16), k3 = kKey.substr(32, 16);
  Bytes key = FromHex(kKey);
  // Single DES lives in OpenSSL's legacy provider. Naming a provider explicitly stops the default
  // one from loading by itself, so both are listed.
  const std::string legacy = " -provider legacy -provider default";
  for (std::size_t n : {3u, 8u, 21u, 64u}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(0xA0 + i);
    Bytes padded = data;
    // Rounds up to whole blocks with zeros: 3 becomes 8 and 21 becomes 24, while 8 stays 8 and
    // gains no extra block.
    padded.resize((n + 7) / 8 * 8, 0);
    Bytes cbc = OpenSsl("enc -des-cbc -nopad -K " + k1 + " -iv " + kZeroIv + legacy, padded);
    Bytes last(cbc.end() - 8, cbc.end());
    Bytes step2 = OpenSsl("enc -d -des-ecb -nopad -K " + k2 + legacy, last);
    Bytes expected = OpenSsl("enc -des-ecb -nopad -K " + k3 + legacy, step2);
    unsigned char mac[8] = {};
    MAC3_AnsiPadded(key.data(), data.data(), n, mac);
    EXPECT_EQ(ToHex(mac, 8), ToHex(expected)) << n;
  }
}

// Zero padding does not record the original length, so data that differs only in trailing zeros
// within the block gets the same MAC.
TEST(Des, RetailMacOfShortDataEqualsZeroPaddedData) {
  Bytes key = FromHex(kKey);
  const unsigned char three[] = {1, 2, 3};
  const unsigned char eight[] = {1, 2, 3, 0, 0, 0, 0, 0};
  unsigned char m1[8], m2[8];
  MAC3_AnsiPadded(key.data(), three, 3, m1);
  MAC3_AnsiPadded(key.data(), eight, 8, m2);
  EXPECT_EQ(ToHex(m1, 8), ToHex(m2, 8));
  unsigned char untouched[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // With length 0 the MAC buffer is left alone, so callers can't expect a result there; the preset
  // 9 shows it.
  MAC3_AnsiPadded(key.data(), three, 0, untouched);
  EXPECT_EQ(untouched[0], 9);
}

TEST(Des, SingleDesStaysOutOfTheApplicationsDefaultContext) {
  Bytes key = FromHex(kKey);
  const unsigned char data[] = {1, 2, 3};
  unsigned char mac[8];
  // Has to run before the checks below, so that whatever it loads would be visible to them.
  MAC3_AnsiPadded(key.data(), data, 3, mac);  // uses single DES
  // A null context means the process-wide default one, which an application shares.
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
  EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
  EXPECT_EQ(des, nullptr);
  EVP_CIPHER_free(des);
}

// IsoPad adds an 0x80 marker even to full blocks, so 8 bytes grow to 16 and empty input becomes 8.
// AnsiPad only fills up with zeros, so 8 bytes stay 8.
TEST(Des, Padding) {
  const unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    unsigned char* (*pad)(const unsigned char*, unsigned long*);
    const unsigned char* data;
    unsigned long length;
    const char* padded;
  } cases[] = {
      {IsoPad, eight, 8, "01020304050607088000000000000000"},
      {IsoPad, nullptr, 0, "8000000000000000"},
      {AnsiPad, eight, 8, "0102030405060708"},
      {AnsiPad, eight, 3, "0102030000000000"},
  };
  for (const auto& c : cases) {
    // The length goes in as the data size and comes back as the padded size, so each case needs a
    // writable copy.
    unsigned long len = c.length;
    unsigned char* p = c.pad(c.data, &len);
    EXPECT_EQ(len, std::strlen(c.padded) / 2) << c.padded;
    EXPECT_EQ(ToHex(p, len), c.padded);
    delete[] p;
  }

  Bytes noMarker(16, 0x11);
  EXPECT_EQ(IsoPadded_GetUnpaddedLen(noMarker.data(), 16), kDesFail);
  Bytes two = FromHex("1122800000000000");
  // The marker sits at index 2, which is also the unpadded length.
  EXPECT_EQ(IsoPadded_GetUnpaddedLen(two.data(), 8), 2u);
  // 7 is not a whole number of blocks, so it is refused although the marker lies within those
  // bytes.
  EXPECT_EQ(IsoPadded_GetUnpaddedLen(two.data(), 7), kDesFail);
  EXPECT_EQ(IsoPadded_GetUnpaddedLen(two.data(), 0), kDesFail);

  unsigned char x[3] = {0xF0, 0x0F, 0xFF};
  const unsigned char y[3] = {0xFF, 0xFF, 0x0F};
  // The result replaces the first argument: F0^FF = 0F, 0F^FF = F0, FF^0F = F0.
  memxor(x, y, 3);
  EXPECT_EQ(ToHex(x, 3), "0FF0F0");
}

TEST(Des, IsoPaddedRoundTrip) {
  Bytes key = FromHex(kKey);
  const std::string text = "personal data";
  unsigned long len = text.size();
  unsigned char* enc =
      DES3_IsoPadded(key.data(), reinterpret_cast<const unsigned char*>(text.data()), &len);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(len, 16u);
  Bytes padded(text.begin(), text.end());
  padded.push_back(0x80);
  padded.resize(16, 0);
  EXPECT_EQ(ToHex(enc, len),
            ToHex(OpenSsl("enc -des-ede3-cbc -nopad -K " + kKey + " -iv " + kZeroIv, padded)));
  unsigned char* dec = UNDES3_IsoPadded(key.data(), enc, &len);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), len), text);
  delete[] dec;
  // A wrong key leaves no padding marker in most cases; garbage never crashes.
  Bytes junk(16, 0x00);
  // The earlier decryption left 13 in len, so it is set again to the ciphertext size.
  len = 16;
  unsigned char* none = UNDES3_IsoPadded(key.data(), junk.data(), &len);
  // Either outcome is accepted, but a null result must come with kDesFail in len.
  if (!none) {
    EXPECT_EQ(len, kDesFail);
  }
  delete[] none;
  delete[] enc;
}

TEST(Des, WholeBufferWithLengthTrailer) {
  Bytes key = FromHex(kKey);
  for (unsigned long n : {16ul, 13ul, 1ul}) {
    Bytes data(n);
    for (unsigned long i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i + 1);
    unsigned char* enc = nullptr;
    unsigned long encLen = CBCDes3EncryptData(key.data(), data.data(), n, &enc);
    // The trailer always adds to the size: 16 gives 24, 13 gives 16 and 1 gives 8.
    ASSERT_EQ(encLen, n - n % 8 + 8) << n;
    unsigned char* dec = nullptr;
    unsigned long decLen = CBCDes3DecryptData(key.data(), enc, encLen, &dec);
    ASSERT_EQ(decLen, n);
    EXPECT_EQ(Bytes(dec, dec + decLen), data);
    CBCDes3Free(enc);
    CBCDes3Free(dec);
  }
  unsigned char* out = nullptr;
  Bytes twelve(12, 1);
  EXPECT_EQ(CBCDes3DecryptData(key.data(), twelve.data(), 12, &out), kDesFail);
  EXPECT_EQ(CBCDes3EncryptData(key.data(), nullptr, 12, &out), kDesFail);
  // A last block whose count byte is not 0..7 is refused.
  Bytes bad(8, 0);
  // The count is the last byte of the block; 0x20 is 32, outside the range.
  bad[7] = 0x20;
  doencrypt(key.data(), bad.data(), 8, 0);
  out = nullptr;
  EXPECT_EQ(CBCDes3DecryptData(key.data(), bad.data(), 8, &out), kDesFail);
  CBCDes3Free(out);
  // Freeing null is allowed, so callers may release an output that was never set.
  CBCDes3Free(nullptr);
}

}  // namespace
