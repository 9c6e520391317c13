// DES secret keys and ciphers of the crypto device over SoftHSM2 (as a
// read-write device through p11shim), judged by openssl enc and pkeyutl.
#include <gtest/gtest.h>

#include <openssl/provider.h>

#include <memory>
#include <string>
#include <vector>

#include "AlgorithmIdentifier.h"
#include "AlgorithmParameter.h"
#include "DeviceTestUtil.h"
#include "SecureBuffer.h"

namespace {

using namespace devicetest;
using orvo::testing::readFile;
using orvo::testing::writeFile;

// SoftHSM2 runs single DES only when the process has OpenSSL's legacy
// provider (and, once a provider is loaded by hand, the default one).
struct Providers {
  // The null context is OpenSSL's default library context, the one used by code in the process
  // that names no other.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  ~Providers() {
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (standard) OSSL_PROVIDER_unload(standard);
  }
};

// The static loads the providers on the first call and keeps them until the process ends, so later
// tests reuse them. The ASSERT leaves only this function: the caller goes on after a failure.
void loadLegacyProvider() {
  static Providers providers;
  ASSERT_TRUE(providers.legacy && providers.standard);
}

// Known DES keys with odd parity.
const std::string kKey24 = std::string(
    "\x01\x23\x45\x67\x89\xAB\xCD\xEF\xFE\xDC\xBA\x98\x76\x54"
    "\x32\x10\x89\xAB\xCD\xEF\x01\x23\x45\x67",
    24);
// There is no zero byte among the eight, so building the string from a plain C string keeps them
// all.
const std::string kIv = "\x10\x32\x54\x76\x98\xBA\xDC\xFE";

// shim is a pointer so that it can be built in the constructor body, after the providers are
// loaded. As a direct member it would be built before the body runs.
struct DesEracom {
  std::unique_ptr<ShimDevice> shim;
  CryptoDevice* d = nullptr;
  DesEracom() {
    loadLegacyProvider();
    shim = std::make_unique<ShimDevice>("Eracom Technologies", false);
    d = shim->device.get();
    EXPECT_EQ(d->openSession(slotOf(*d, "Orvo Test"), "12345678", 8), 255);
    EXPECT_EQ(d->selectPrivateKeyByLabel("DS0"), 255);
    EXPECT_EQ(d->selectPublicKeyByLabel("DS0"), 255);
  }
};

// The key wrapped for DS0 by openssl.
std::string wrappedForDs0(const std::string& dir, const std::string& key) {
  writeFile(dir + "/key", key);
  std::string wrapped;
  // Only the second command writes to standard output, so wrapped gets the ciphertext alone. A
  // failure leaves it without the 256 bytes that the caller checks for.
  run("openssl x509 -noout -pubkey -in " + shellQuote(testPki().path("ds0.pem")) + " > " +
          shellQuote(dir + "/pub.pem") + " && openssl pkeyutl -encrypt -pubin -inkey " +
          shellQuote(dir + "/pub.pem") + " -in " + shellQuote(dir + "/key"),
      &wrapped);
  return wrapped;
}

TEST(CryptoDeviceSecretKeys, CiphersEqualOpensslEnc) {
  DesEracom t;
  CryptoDevice& d = *t.d;
  std::string dir = makePrivateTempDir("des");
  // One row per cipher. Two-key and three-key CBC share one OID, so twoKey has to tell them apart.
  // Lengths 7, 8 and 9 lie around the 8-byte block and pad to 8, 16 and 16; the ECB row has no
  // padding and so keeps to whole blocks.
  struct Case {
    const char* name;
    const char* oid;
    bool twoKey;
    size_t keyLength;
    const char* enc;  // openssl enc options
    bool iv;
    std::vector<size_t> lengths;
  };
  const Case cases[] = {
      {"DES3-CBC", "1.2.840.113549.3.7", false, 24, "-des-ede3-cbc", true, {0, 7, 8, 9, 4096}},
      {"DES3-ECB", "1.3.36.3.1.3.1", false, 24, "-des-ede3-ecb -nopad", false, {0, 8, 4096}},
      {"DES2-CBC", "1.2.840.113549.3.7", true, 16, "-des-ede-cbc", true, {0, 7, 8, 9, 4096}},
      {"DES-CBC",
       "1.3.14.3.2.7",
       false,
       8,
       "-des-cbc -provider legacy -provider default",
       true,
       {0, 7, 8, 9, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cuts the one 24-byte key to the size of the cipher: 8 bytes for DES, 16 for two-key and 24
    // for three-key.
    const std::string key = kKey24.substr(0, c.keyLength);
    if (c.twoKey)
      d.setTwoKeyDes();
    else
      d.setThreeKeyDes();
    // Comes before the cipher on purpose: setting the key algorithm clears the key type that the
    // cipher sets, and unwrapSecretKey needs both RSA and a type.
    ASSERT_EQ(d.setKeyAlgorithm("1.2.840.113549.1.1.1"), 0);
    AlgorithmIdentifier algorithm(c.oid);
    if (c.iv) {
      DESParameter iv;
      iv.setIv(u8(kIv.data()));
      algorithm.setParameters(&iv);
    }
    // This overload, with an AlgorithmIdentifier, returns 255 on success. The one that takes an
    // OID string returns 0.
    ASSERT_EQ(d.setCipherAlgorithm(algorithm), 255);
    const std::string wrapped = wrappedForDs0(dir, key);
    ASSERT_EQ(wrapped.size(), 256U);
    // The leading U and the name give each cipher its own ID. The ECB one, "UDES3-ECB" with 9
    // bytes, is selected again after the loop.
    const std::string id = std::string("U") + c.name;
    ASSERT_EQ(d.unwrapSecretKey(u8(id.data()), id.size(), c.name, u8(wrapped.data()),
                                wrapped.size(), false),
              255)
        << text(d.getLastErrorText());
    ASSERT_EQ(d.selectSecretKeyById(u8(id.data()), id.size()), 255);
    for (size_t length : c.lengths) {
      SCOPED_TRACE(length);
      std::string plain(length, '\0');
      for (size_t i = 0; i < length; ++i) plain[i] = static_cast<char>(i * 13 + 1);
      writeFile(dir + "/plain", plain);
      ASSERT_EQ(run("openssl enc " + std::string(c.enc) + " -K " + hex(key) +
                    (c.iv ? " -iv " + hex(kIv) : "") + " -in " + shellQuote(dir + "/plain") +
                    " -out " + shellQuote(dir + "/cipher")),
                0);
      const std::string want = readFile(dir + "/cipher");
      // Only an output here: the input length is a separate argument, unlike in the RSA calls.
      size_t n = 0;
      EXPECT_EQ(hex(taken(d.secretEncrypt(u8(plain.data()), plain.size(), &n), &n)), hex(want))
          << text(d.getLastErrorText());
      EXPECT_EQ(taken(d.secretDecrypt(u8(want.data()), want.size(), &n), &n), plain)
          << text(d.getLastErrorText());
      // The overload without a length tells the caller nothing about the size of the result, so
      // only as many bytes as openssl produced are compared.
      std::unique_ptr<uint8_t[]> noLength(d.secretEncrypt(u8(plain.data()), plain.size()));
      ASSERT_TRUE(noLength);
      EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(noLength.get()), want.size())),
                hex(want));
    }
    // The key leaves the token wrapped for DS0, and openssl unwraps it.
    for (bool given : {true, false}) {
      // One form gets the public key from the caller, the other uses the selected one. Both are
      // DS0, so a single key file opens either result.
      auto spki = spkiOf("ds0.pem");
      size_t n = 0;
      uint8_t* out = given ? d.wrapSecretKey(u8(id.data()), id.size(), *spki, &n)
                           : d.wrapSecretKey(u8(id.data()), id.size(), &n);
      writeFile(dir + "/wrapped", taken(out, &n));
      std::string opened;
      ASSERT_EQ(run("openssl pkeyutl -decrypt -inkey " + shellQuote(testPki().path("ds0.key")) +
                        " -in " + shellQuote(dir + "/wrapped"),
                    &opened),
                0)
          << text(d.getLastErrorText());
      EXPECT_EQ(hex(opened), hex(key));
    }
  }
  // ECB without padding refuses what is not whole blocks.
  d.setThreeKeyDes();
  ASSERT_EQ(d.setCipherAlgorithm("1.3.36.3.1.3.1"), 0);
  // The key unwrapped in the ECB round is still there. The cipher must be set first, since the
  // lookup by ID also looks at the key type.
  ASSERT_EQ(d.selectSecretKeyById(u8("UDES3-ECB"), 9), 255);
  size_t n = 0;
  EXPECT_EQ(d.secretEncrypt(u8("seven!!"), 7, &n), nullptr);
  EXPECT_EQ(d.getLastError(), CKR_DATA_LEN_RANGE);
}

TEST(CryptoDeviceSecretKeys, GenerationAndLookupsTakeTheTypeOfTheCipher) {
  DesEracom t;
  CryptoDevice& d = *t.d;
  // Two-key EDE: a DES2 key with the default label.
  d.setTwoKeyDes();
  ASSERT_EQ(d.setCipherAlgorithm("1.2.840.113549.3.7"), 0);
  ASSERT_EQ(d.generateSecretKey(u8("K2"), 2, true), 255) << text(d.getLastErrorText());
  bool listed = false;
  // Goes through the table and not through a lookup, to check the stored type and the default
  // label together.
  for (const auto& e : *d.secretKeyTable())
    if (e.id == "K2") listed = e.keyType == CKK_DES2 && e.label == "DES2 Key";
  EXPECT_TRUE(listed);
  // The ID is taken by a key of the same type. This refusal is reported as CKR_USER_NOT_LOGGED_IN
  // although the session is logged in.
  EXPECT_EQ(d.generateSecretKey(u8("K2"), 2, true), 0);
  EXPECT_EQ(d.getLastError(), CKR_USER_NOT_LOGGED_IN);
  // The same ID as another type is no key of this type.
  d.setThreeKeyDes();
  ASSERT_EQ(d.setCipherAlgorithm("1.2.840.113549.3.7"), 0);
  // Lookups match ID and type together: K2 exists as a DES2 key, but the cipher now asks for
  // three-key DES, so nothing is found.
  EXPECT_EQ(d.selectSecretKeyById(u8("K2"), 2), 0);
  size_t n = 0;
  EXPECT_EQ(d.wrapSecretKey(u8("K2"), 2, &n), nullptr);
  EXPECT_EQ(d.getLastError(), CKR_USER_NOT_LOGGED_IN);
  // For the same reason the ID K2 is free for a three-key key, and both keys then exist side by
  // side.
  ASSERT_EQ(d.generateSecretKey(u8("K2"), 2, "Mia", false), 255);
  DESParameter iv;
  iv.setIv(u8(kIv.data()));
  // An OID string carries no parameters, so the IV of CBC has to be set on its own, after the
  // cipher.
  d.setCipherIv(iv);
  // A generated key encrypts and decrypts.
  const std::string plain = "testo in chiaro";
  std::string cipher = taken(d.secretEncrypt(u8(plain.data()), plain.size(), &n), &n);
  // The 15 bytes of text are padded to the next whole block, 16.
  EXPECT_EQ(cipher.size(), 16U);
  EXPECT_EQ(taken(d.secretDecrypt(u8(cipher.data()), cipher.size(), &n), &n), plain);
  // The key algorithm clears the key generation: no type, no key.
  ASSERT_EQ(d.setKeyAlgorithm("1.2.840.113549.1.1.1"), 0);
  // The two overloads report the missing type differently: the one with a label gives
  // CKR_ARGUMENTS_BAD, the one without gives CKR_MECHANISM_INVALID.
  EXPECT_EQ(d.generateSecretKey(u8("K3"), 2, "x", true), 0);
  EXPECT_EQ(d.getLastError(), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(d.generateSecretKey(u8("K3"), 2, true), 0);
  EXPECT_EQ(d.getLastError(), CKR_MECHANISM_INVALID);
  EXPECT_EQ(d.wrapSecretKey(u8("K2"), 2, &n), nullptr);
  EXPECT_EQ(d.getLastError(), CKR_MECHANISM_INVALID);
  // ECB keeps no IV.
  ASSERT_EQ(d.setCipherAlgorithm("1.3.14.3.2.6"), 0);
  d.setCipherIv(iv);
  // The unknown OID is not simply ignored: it takes the earlier ECB cipher away, so even a whole
  // block is refused below.
  ASSERT_EQ(d.setCipherAlgorithm("1.2.3"), 1);
  EXPECT_EQ(d.secretEncrypt(u8("12345678"), 8, &n), nullptr);
  EXPECT_EQ(d.getLastError(), CKR_MECHANISM_INVALID);
}

TEST(CryptoDeviceSecretKeys, SecureBufferEncryptsAndDecryptsItsContent) {
  DesEracom t;
  CryptoDevice& d = *t.d;
  ASSERT_EQ(d.setKeyAlgorithm("1.2.840.113549.1.1.1"), 0);
  const std::string content = "chiave di sessione e altro";
  SecureBuffer b(&d, 16);
  // The content is 26 bytes, more than the 16 passed to the constructor.
  b.setData(u8(content.data()), static_cast<uint32_t>(content.size()));
  auto spki = spkiOf("ds0.pem");
  size_t n = 0;
  std::unique_ptr<uint8_t[]> cipher(b.publicEncrypt(spki.get(), &n));
  ASSERT_TRUE(cipher) << text(d.getLastErrorText());
  ASSERT_EQ(n, 256U);
  SecureBuffer back(&d, 4);
  // Old content and a moved position make it visible that a successful decryption replaces the one
  // and sets the other back to 0.
  back.setData(u8("old"), 3);
  back.setPosition(2);
  ASSERT_EQ(back.privateDecrypt(cipher.get(), n), 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.getData()), back.getLength()), content);
  EXPECT_EQ(back.getPosition(), 0U);
  std::string zeros(256, '\0');
  EXPECT_EQ(back.privateDecrypt(u8(zeros.data()), zeros.size()), 0);
  // A refused decryption leaves the buffer as it was, still with the 26 bytes of the earlier
  // success.
  EXPECT_EQ(back.getLength(), content.size());
  // Gives the public key where a private one is needed, so the call must fail.
  EXPECT_EQ(back.decryptWithKey(spki->getKeyRef(), cipher.get(), n), 0);
}

}  // namespace
