// Passwords and the keys made from them leave no copy in freed memory.
//
// This binary watches every block released through operator delete and
// counts those that still hold one of the watched secrets; it is a program
// of its own so the hook touches no other test.
#include "AlgorithmParameter.h"
#include "Buffer.h"
#include "CharacterSets.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "HeapHooks.h"
#include "Mac.h"
#include "Key.h"
#include "MessageDigest.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <new>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <vector>

namespace {

struct Watched {
  const uint8_t* bytes;
  size_t n;
};
constexpr int kMaxWatched = 16;
Watched gWatched[kMaxWatched];
int gWatchedCount = 0;
bool gWatching = false;
int gLeaks = 0;

void inspect(void* p) noexcept {
  if (!gWatching) return;
  const size_t size = malloc_usable_size(p);
  for (int i = 0; i < gWatchedCount; ++i)
    if (memmem(p, size, gWatched[i].bytes, gWatched[i].n)) ++gLeaks;
}
[[maybe_unused]] const bool kInspecting = (orvo::testing::heap::onRelease = inspect, true);

// Watches the secrets while it lives; the secrets must outlive it.
class LeakWatch {
 public:
  explicit LeakWatch(const std::vector<std::vector<uint8_t>>& secrets) {
    gWatchedCount = 0;
    for (const auto& s : secrets)
      if (gWatchedCount < kMaxWatched) gWatched[gWatchedCount++] = {s.data(), s.size()};
    gLeaks = 0;
    gWatching = true;
  }
  ~LeakWatch() { gWatching = false; }
  int leaks() const { return gLeaks; }
};

std::vector<uint8_t> sha1(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(SHA_DIGEST_LENGTH);
  SHA1(in.data(), in.size(), out.data());
  return out;
}

}  // namespace

// The RFC 4211 key is SHA-1 `count` times over password || salt: neither the
// password (the salt is appended to a copy of it) nor any step of the chain
// nor the key may be left in memory that goes back to the heap.
TEST(SecretsLeaveNoCopy, PasswordBasedMacKey) {
  struct Case {
    const char* what;
    uint32_t count;
    size_t passwordLength;
  };
  const Case cases[] = {
      {"digest chain of three", 3, 16},
      {"one digest", 1, 24},
      {"password as the key", 0, 20},
      {"long password digested", 0, 100},
  };
  const std::vector<uint8_t> salt{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> password(c.passwordLength);
    for (size_t i = 0; i < password.size(); ++i) password[i] = static_cast<uint8_t>(0x5A ^ (7 * i));
    // What must not leak: the password and every value of the chain.
    std::vector<std::vector<uint8_t>> secrets{password};
    std::vector<uint8_t> step = password;
    step.insert(step.end(), salt.begin(), salt.end());
    for (uint32_t i = 0; i < c.count; ++i) secrets.push_back(step = sha1(step));
    if (c.count == 0 && c.passwordLength > 64) secrets.push_back(sha1(password));

    PBMParameter params;
    params.setSalt(salt.data(), static_cast<uint32_t>(salt.size()));
    params.setIterationCount(c.count);
    params.setOwf("1.3.14.3.2.26");
    params.setMac("1.3.6.1.5.5.8.1.2");
    class SHA1 digest;
    int leaks = 0;
    {
      LeakWatch watch(secrets);
      {
        HMAC hmac;
        ASSERT_TRUE(hmac.setAlgorithm(&digest, &params));
        hmac.setPassword(password.data(), static_cast<uint32_t>(password.size()));
        const uint8_t data[] = "request";
        delete hmac.mac(data, sizeof data);
      }
      leaks = watch.leaks();
    }
    EXPECT_EQ(leaks, 0);
  }
}

// Password texts: the wide and UTF-8 copies a character-set object holds are
// wiped when it drops or replaces them, so the BMP form made for PKCS#12
// leaves nothing behind but what the caller wipes itself.
TEST(SecretsLeaveNoCopy, PasswordTexts) {
  const wchar_t* password = L"pw-\u00E8-K7#x9!Qz";
  const size_t n = std::wcslen(password);
  std::vector<uint8_t> wide(reinterpret_cast<const uint8_t*>(password),
                            reinterpret_cast<const uint8_t*>(password + n));
  const char* utf8 = "pw-\xC3\xA8-K7#x9!Qz";
  std::vector<uint8_t> utf8Bytes(utf8, utf8 + std::strlen(utf8));
  const std::vector<std::vector<uint8_t>> secrets{wide, utf8Bytes};
  struct Case {
    const char* what;
    void (*use)(const wchar_t* password, const char* utf8);
  };
  const Case cases[] = {
      {"BMP form for PKCS#12",
       [](const wchar_t* pw, const char*) {
         size_t length = 0;
         uint8_t* bmp = CryptoDevice::bmpPassword(pw, &length);
         ASSERT_TRUE(bmp);
         OPENSSL_cleanse(bmp, length);
         delete[] bmp;
       }},
      {"replaced text",
       [](const wchar_t* pw, const char*) {
         Unicode text(pw);
         text.setWide(L"other");
       }},
      {"UTF-8 text",
       [](const wchar_t*, const char* u) {
         UTF8 text(u);
         EXPECT_EQ(text.length(), 13u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int leaks = 0;
    {
      LeakWatch watch(secrets);
      c.use(password, utf8);
      leaks = watch.leaks();
    }
    EXPECT_EQ(leaks, 0);
  }
}

// A private key written out leaves its components only in the buffer it was
// written to (which the caller sizes first and wipes): none in the storage
// the encoder worked in, nor in the bytes a decoded key kept.
TEST(SecretsLeaveNoCopy, PrivateKeyEncoding) {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  ASSERT_TRUE(pkey);
  unsigned char* der = nullptr;
  const int derLength = i2d_PrivateKey(pkey, &der);
  ASSERT_GT(derLength, 0);
  // Middle pieces of the private exponent and of both primes.
  std::vector<std::vector<uint8_t>> secrets;
  for (const char* name :
       {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2}) {
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1);
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    BN_clear_free(bn);
    secrets.emplace_back(bytes.begin() + 16, bytes.begin() + 48);
  }
  int leaks = 0;
  {
    LeakWatch watch(secrets);
    {
      Buffer in;
      in.attach(der, static_cast<uint32_t>(derLength));
      uint8_t tag = 0;
      uint32_t length = 0;
      int32_t version = -1;
      RSAPrivateKey key;
      ASSERT_TRUE(in.readHeader(&tag, &length) && in.readInteger(&version));
      ASSERT_EQ(key.decodeComponents(&in), 1);
      Buffer out(4096);
      key.encodeComponents(&out);
      EXPECT_GT(out.getLength(), 1000u);
      out.wipe();
      // A key decoded whole keeps the bytes it read until it goes.
      Buffer all;
      all.attach(der, static_cast<uint32_t>(derLength));
      RSAPrivateKey whole;
      ASSERT_EQ(whole.decode(&all), 1);
      Buffer written(4096);
      whole.encode(&written);
      EXPECT_EQ(written.getLength(), static_cast<uint32_t>(derLength));
      written.wipe();
    }
    leaks = watch.leaks();
  }
  EXPECT_EQ(leaks, 0);
  OPENSSL_clear_free(der, static_cast<size_t>(derLength));
  EVP_PKEY_free(pkey);
}
