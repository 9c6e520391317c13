// HMAC against RFC 2202 / RFC 4231 and `openssl mac`, one-shot and
// streamed; the RFC 4211 password key against a chain of `openssl dgst`;
// CipherMac as the last CBC block of zero-padded data.
#include "AlgorithmIdentifier.h"
#include "AlgorithmParameter.h"
#include "Cipher.h"
#include "DigestInfo.h"
#include "Key.h"
#include "KeyTestUtil.h"
#include "Mac.h"
#include "MessageDigest.h"

#include <gtest/gtest.h>
#include <memory>

using keytest::Bytes;
using keytest::bytesOf;
using keytest::hexPlain;
using testutil::hex;
using testutil::unhex;

namespace {

// Takes ownership of the result and copies its bytes out before it is freed. A null result becomes
// an empty Bytes, so the tests can write "no MAC was produced" as empty() without handling a null
// pointer.
Bytes info(DigestInfo* d) {
  std::unique_ptr<DigestInfo> owned(d);
  if (!d) return {};
  return Bytes(d->getDigestRef(), d->getDigestRef() + d->getDigestLength());
}

// openssl mac over data with a hex key.
Bytes opensslMac(const char* digest, const Bytes& key, const Bytes& data) {
  // Both file names are the same on each call, so the input is rewritten and the output read back
  // before the function returns.
  std::string in = testutil::path("mac.in"), out = testutil::path("mac.out");
  testutil::writeFile(in, data);
  std::string cmd = std::string("openssl mac -digest ") + digest +
                    " -macopt hexkey:" + hexPlain(key) + " -binary -in '" + in + "' -out '" + out +
                    "' HMAC";
  // ASSERT macros return void and cannot be used in a function that returns a value, so the
  // failure is recorded with the command line and an empty result goes back.
  if (testutil::run(cmd) != 0) {
    ADD_FAILURE() << cmd;
    return {};
  }
  return testutil::readFile(out);
}

// The same string picks the class here and the -digest option of openssl. Any name not listed ends
// up as SHA512, so a new digest in the table below also needs a line here. The "class" keyword
// makes the name mean the type even where a function of the same name is visible.
std::unique_ptr<MessageDigest> digestNamed(const std::string& name) {
  if (name == "MD5") return std::make_unique<MD5>();
  if (name == "SHA1") return std::make_unique<class SHA1>();
  if (name == "RIPEMD160") return std::make_unique<class RIPEMD160>();
  if (name == "SHA256") return std::make_unique<class SHA256>();
  if (name == "SHA384") return std::make_unique<class SHA384>();
  return std::make_unique<class SHA512>();
}

}  // namespace

TEST(Hmac, RfcVectorsOneShotAndStreamed) {
  const Bytes large = bytesOf("Test Using Larger Than Block-Size Key - Hash Key First");
  // Key lengths are chosen around the block size. Keys of 16 and 20 bytes fit a 64-byte block; 80
  // bytes exceed it for MD5, SHA1 and RIPEMD160, so the key is hashed first; 131 bytes exceed the
  // 128-byte block of SHA384 and SHA512. A 100-byte key still fits 128 bytes, so code that assumed
  // 64 for those two would hash it and get another MAC.
  struct Case {
    const char* digest;
    Bytes key, data;
    const char* mac;  // from the RFC; "" when only openssl is the reference
  } cases[] = {
      {"MD5", Bytes(16, 0x0B), bytesOf("Hi There"), "9294727A3638BB1C13F48EF8158BFC9D"},
      {"MD5", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "750C783E6AB0B503EAA86E310A5DB738"},
      {"MD5", Bytes(80, 0xAA), large, "6B1AB7FE4BD7BF8F0B62E6CE61B9D0CD"},
      {"SHA1", Bytes(20, 0x0B), bytesOf("Hi There"), "B617318655057264E28BC0B6FB378C8EF146BE00"},
      {"SHA1", Bytes(80, 0xAA), large, "AA4AE5E15272D00E95705637CE8A3B55ED402112"},
      {"SHA1", Bytes(20, 0xAA), Bytes(50, 0xDD), "125D7342B9AC11CD91A39AF48AA17B4F63F175D3"},
      {"SHA256", Bytes(20, 0x0B), bytesOf("Hi There"),
       "B0344C61D8DB38535CA8AFCEAF0BF12B881DC200C9833DA726E9376C2E32CFF7"},
      {"SHA256", Bytes(131, 0xAA), large,
       "60E431591EE0B67F0D8A26AACBF5B77F8E0BC6213728C5140546040F0EE37F54"},
      {"SHA384", Bytes(131, 0xAA), large,
       "4ECE084485813E9088D2C63A041BC5B44F9EF1012A2B588F3CD11F05033AC4C60C2EF6AB4030FE8296248DF163F"
       "44952"},
      {"SHA512", Bytes(131, 0xAA), large,
       "80B24263C7C1A3EBB71493C1DD7BE8B49B46D1F41B4AEEC1121B013783F8F3526B56D037E05F2598BD0FD2215D6"
       "A1E5295E64F"
       "73F63F0AEC8B915A985D786598"},
      {"SHA384", Bytes(100, 0x17), Bytes(300, 0x42), ""},  // key between 64 and 128 bytes
      {"SHA512", Bytes(100, 0x17), Bytes(300, 0x42), ""},
      {"RIPEMD160", Bytes(80, 0x33), Bytes(200, 0x99), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.digest) + "/" + std::to_string(c.key.size()));
    // Declared before hmac, which is given only the raw pointer, so the digest is destroyed after
    // it.
    auto digest = digestNamed(c.digest);
    HMAC hmac;
    hmac.setMessageDigest(digest.get());
    hmac.setSecret(c.key.data(), static_cast<uint32_t>(c.key.size()));
    EXPECT_EQ(hmac.getMacLength(), digest->getDigestLength());
    Bytes expected = *c.mac ? unhex(c.mac) : opensslMac(c.digest, c.key, c.data);
    // For rows with an RFC value this checks the typed vector itself against openssl, so a typing
    // error shows up apart from an HMAC error.
    EXPECT_EQ(hex(expected), hex(opensslMac(c.digest, c.key, c.data)));
    EXPECT_EQ(hex(info(hmac.mac(c.data.data(), static_cast<uint32_t>(c.data.size())))),
              hex(expected));

    for (int round = 0; round < 2; ++round) {  // the second after reset gives it again
      hmac.reset();
      // Splitting in half makes update carry state between calls: 8 bytes go in as 4 and 4, while
      // 300 go in as 150 and 150, so the first part already runs past a 128-byte block. The second
      // length is the remainder, so odd sizes lose no byte.
      size_t half = c.data.size() / 2;
      hmac.update(c.data.data(), static_cast<uint32_t>(half));
      hmac.update(c.data.data() + half, static_cast<uint32_t>(c.data.size() - half));
      std::unique_ptr<DigestInfo> streamed(hmac.final());
      // Must stop the test here, because the lines below dereference the result.
      ASSERT_TRUE(streamed);
      EXPECT_EQ(hex(Bytes(streamed->getDigestRef(),
                          streamed->getDigestRef() + streamed->getDigestLength())),
                hex(expected));
      std::unique_ptr<char[]> alg(streamed->getDigestAlgorithmText());
      EXPECT_TRUE(alg);
    }
    // Without reset, nothing more comes out.
    hmac.update(c.data.data(), 1);
    EXPECT_TRUE(info(hmac.final()).empty());
  }
}

// Walks one object through its states: nothing set, digest only, digest and key, then a password
// that cannot be turned into a key. Both the one-shot and the streamed path must give null instead
// of a MAC under an empty key.
TEST(Hmac, MissingKeyOrDigestGivesNull) {
  HMAC hmac;
  Bytes data = bytesOf("abc");
  EXPECT_TRUE(info(hmac.mac(data.data(), 3)).empty());
  class SHA1 sha1;
  hmac.setMessageDigest(&sha1);
  EXPECT_TRUE(info(hmac.mac(data.data(), 3)).empty());
  hmac.update(data.data(), 3);
  EXPECT_TRUE(info(hmac.final()).empty());
  hmac.setSecret(data.data(), 3);
  EXPECT_FALSE(info(hmac.mac(data.data(), 3)).empty());
  hmac.setPassword(data.data(), 3);  // no parameters: no key
  // The secret set above worked one call earlier, so an empty result shows that the failed
  // setPassword also dropped the old key.
  EXPECT_TRUE(info(hmac.mac(data.data(), 3)).empty());
}

TEST(Hmac, Rfc4211PasswordKey) {
  const Bytes password = bytesOf("0123456789"), salt = unhex("A11A8242A972E442");
  const Bytes data = bytesOf("certificate request");
  class SHA1 sha1;

  // Count 3: the key is SHA-1 three times over password || salt.
  Bytes chainIn = password;
  chainIn.insert(chainIn.end(), salt.begin(), salt.end());
  std::string in = testutil::path("owf.in"), out;
  testutil::writeFile(in, chainIn);
  // The first openssl hashes password and salt together, and the other two each hash the 20 raw
  // bytes from the one before, which makes three hashes for count 3.
  ASSERT_EQ(testutil::run("openssl dgst -sha1 -binary '" + in +
                          "' | openssl dgst -sha1 -binary | "
                          "openssl dgst -sha1 -binary > '" +
                          in + ".key'"),
            0);
  Bytes key = testutil::readFile(in + ".key");
  ASSERT_EQ(key.size(), 20u);

  PBMParameter params;
  params.setSalt(salt.data(), static_cast<uint32_t>(salt.size()));
  params.setIterationCount(3);
  params.setOwf("1.3.14.3.2.26");
  params.setMac("1.3.6.1.5.5.8.1.2");
  HMAC hmac;
  ASSERT_TRUE(hmac.setAlgorithm(&sha1, &params));
  // The password comes after setAlgorithm because the key is derived from the salt and count given
  // there; without parameters setPassword yields no key.
  hmac.setPassword(password.data(), static_cast<uint32_t>(password.size()));
  EXPECT_EQ(hex(info(hmac.mac(data.data(), static_cast<uint32_t>(data.size())))),
            hex(opensslMac("SHA1", key, data)));
  std::unique_ptr<AlgorithmIdentifier> macAlg(hmac.getMacAlgorithm());
  ASSERT_TRUE(macAlg);

  // Count 0: a password of at most 64 bytes is the key itself.
  params.setIterationCount(0);
  // The algorithm and the password are both set again after the count changes, so the key is
  // derived afresh. The salt is still present in params, yet the expected MAC uses the 10 password
  // bytes alone.
  ASSERT_TRUE(hmac.setAlgorithm(&sha1, &params));
  hmac.setPassword(password.data(), static_cast<uint32_t>(password.size()));
  EXPECT_EQ(hex(info(hmac.mac(data.data(), static_cast<uint32_t>(data.size())))),
            hex(opensslMac("SHA1", password, data)));
}

TEST(Hmac, PrfKeepsOneKeyedStatePerPassword) {
  HmacPrf prf("SHA1");
  ASSERT_EQ(prf.length(), 20u);
  const Bytes a = bytesOf("password"), b = bytesOf("another"), data = bytesOf("salt data");
  // Going back to the first password after the second shows that the state kept for one password
  // is not mixed up with that of the other.
  for (const Bytes* pw : {&a, &b, &a}) {
    std::unique_ptr<uint8_t[]> out(prf(pw->data(), static_cast<uint32_t>(pw->size()), data.data(),
                                       static_cast<uint32_t>(data.size())));
    ASSERT_TRUE(out);
    EXPECT_EQ(hex(out.get(), 20), hex(opensslMac("SHA1", *pw, data)));
  }
  // An unknown digest name does not fail at construction; it shows only when the object is called,
  // as a null result.
  HmacPrf unknown("NO-SUCH-DIGEST");
  EXPECT_EQ(unknown(a.data(), 8, data.data(), 9), nullptr);
}

TEST(CipherMacs, LastBlockOfZeroPaddedData) {
  const Bytes iv = unhex("0102030405060708"), k = unhex("00112233445566778899AABBCCDDEEFF");
  RC2Key key;
  key.setKey(k.data(), 16);
  key.setIV(iv.data());
  // The reference cipher is a separate object, so the CBC runs that give the expected values do
  // not disturb the cipher used by the MAC.
  RC2 rc2, reference;
  ASSERT_TRUE(reference.initEncrypt(&key, 2));
  CipherMac mac;
  mac.setCipher(&rc2);
  // Lengths 0 and 9 lie just outside what an 8-byte block can supply. After these refusals compute
  // must still give null.
  EXPECT_FALSE(mac.init(&key, 0));
  EXPECT_FALSE(mac.init(&key, 9));
  EXPECT_EQ(mac.compute(k.data(), 8), nullptr);
  ASSERT_TRUE(mac.init(&key, 4));

  // Copies as many bytes as went in, so the callers pass whole 8-byte blocks only.
  auto cbc = [&](const Bytes& d) {
    std::unique_ptr<uint8_t[]> out(reference.encrypt(d.data(), static_cast<uint32_t>(d.size())));
    return Bytes(out.get(), out.get() + d.size());
  };
  // Reads 4 bytes, the MAC length given to init above. Empty data is passed as a null pointer with
  // length 0.
  auto macOf = [&](const Bytes& d) {
    std::unique_ptr<uint8_t[]> out(
        mac.compute(d.empty() ? nullptr : d.data(), static_cast<uint32_t>(d.size())));
    return out ? Bytes(out.get(), out.get() + 4) : Bytes();
  };
  Bytes sixteen(k.begin(), k.end());
  Bytes enc16 = cbc(sixteen);
  // Sixteen bytes make two blocks; the last one is bytes 8 to 15 of the ciphertext, and a 4-byte
  // MAC is its start, bytes 8 to 11.
  EXPECT_EQ(hex(macOf(sixteen)), hex(Bytes(enc16.begin() + 8, enc16.begin() + 12)));
  Bytes eight(k.begin(), k.begin() + 8);
  // In CBC the first ciphertext block depends only on the key, the IV and the first plaintext
  // block, so the start of enc16 is also the MAC of the first 8 bytes alone.
  EXPECT_EQ(hex(macOf(eight)), hex(Bytes(enc16.begin(), enc16.begin() + 4)));
  // A trailing partial block is authenticated, zero-padded.
  Bytes twelve(k.begin(), k.begin() + 12), twelvePadded = twelve;
  twelvePadded.resize(16, 0);
  Bytes encPadded = cbc(twelvePadded);
  EXPECT_EQ(hex(macOf(twelve)), hex(Bytes(encPadded.begin() + 8, encPadded.begin() + 12)));
  Bytes twelveOther = twelve;
  // Byte 11 is the last of the partial block. If the tail were dropped, both messages would reduce
  // to the same 8 bytes and share one MAC.
  twelveOther[11] ^= 1;
  EXPECT_NE(hex(macOf(twelveOther)), hex(macOf(twelve)));
  // Empty data: one zero block.
  Bytes zero(8, 0);
  Bytes encZero = cbc(zero);
  EXPECT_EQ(hex(macOf({})), hex(Bytes(encZero.begin(), encZero.begin() + 4)));

  DESKey des(k.data(), iv.data());
  DES desCipher;
  mac.setCipher(&desCipher);
  EXPECT_EQ(mac.compute(k.data(), 8), nullptr);  // a new cipher needs a new init
  ASSERT_TRUE(mac.init(&des, 8));
  // The size is 4 although the MAC length is now 8, because macOf copies 4 bytes; the line shows
  // that compute works again after init.
  EXPECT_EQ(macOf(sixteen).size(), 4u);
  EXPECT_FALSE(mac.init(&key, 8));  // an RC2 key does not fit DES
}
