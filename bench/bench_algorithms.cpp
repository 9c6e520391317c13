// Ciphers, HMAC, RSA and PBKDF2 of the crypto library beside OpenSSL doing
// the same work in the same run (its EVP interfaces, as `openssl speed -evp`,
// `-hmac sha256`, `rsa2048` and `openssl kdf` use them), with the ratio
// ours / OpenSSL. Then the PKCS#1 type-2 and PKCS#5 unpadding timed on good
// and bad blocks side by side (they should be equal within noise).
//
//   bench_algorithms [--seconds S]   (S per measurement, default 0.3)
//
// Targets: ciphers and HMAC <= 1.1, RSA public <= 1.2, PBKDF2 <= 1.3.
#include "AlgorithmParameter.h"
#include "Buffer.h"
#include "Cipher.h"
#include "Crypto.h"
#include "DigestInfo.h"
#include "Key.h"
#include "Mac.h"
#include "MessageDigest.h"
#include "PasswordKeyDerivation.h"
#include "Pkcs1Core.h"
#include "RandomGenerator.h"
#include "SymmetricCore.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Measures one operation after another on both libraries with the same input and prints a line for
// each pair of times. Every section wraps its work in a lambda that timeIt calibrates and repeats;
// the lambdas feed a result byte or status to sink, and row or pairRow prints the quotient. Keys,
// contexts and other setup stay outside the lambdas so that they don't count. gSeconds sets the
// length of all measurements and must be set before the first of them. A missed target is only
// marked in the output and leaves the exit status at 0.
double gSeconds = 0.3;
// Volatile, so the compiler must carry out each addition and cannot drop the timed work as unused.
volatile uint64_t gSink = 0;
void sink(uint64_t v) { gSink = gSink + v; }

// Nanoseconds per call: the median of five runs of about gSeconds / 5.
double timeIt(const std::function<void()>& f) {
  using Clock = std::chrono::steady_clock;
  f();  // warm up
  uint64_t n = 1;
  // Doubles the batch until it takes more than a twentieth of gSeconds, 15 ms at the default 0.3.
  // The cap on n ends the search for work too short to get there.
  for (;;) {
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < n; ++i) f();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s > gSeconds / 20 || n > (1ull << 30)) break;
    n *= 2;
  }
  // The quotient comes to 4, so a sample makes four times the calibrated number of calls: with n =
  // 1024 that is 4096 calls, at least about 60 ms at the default setting.
  const uint64_t runs =
      std::max<uint64_t>(1, static_cast<uint64_t>(n * (gSeconds / 5) / (gSeconds / 20)));
  std::vector<double> samples;
  for (int r = 0; r < 5; ++r) {
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < runs; ++i) f();
    samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / runs);
  }
  std::sort(samples.begin(), samples.end());
  // The middle of five sorted samples, so one or two runs disturbed by other load don't shift the
  // result.
  return samples[2];
}

void row(const char* what, double ours, double theirs, double target) {
  double ratio = ours / theirs;
  std::printf("%-34s %12.0f ns %12.0f ns %7.2f  (target <= %.1f)%s\n", what, ours, theirs, ratio,
              target, ratio > target ? "  ABOVE TARGET" : "");
}

// Divides the bad time by the good one, so 1.00 means both inputs took equally long; unlike row,
// it has no target.
void pairRow(const char* what, double good, double bad) {
  std::printf("%-34s %12.1f ns %12.1f ns %7.2f\n", what, good, bad, bad / good);
}

// OpenSSL's side for a cipher: one context, re-initialised per message.
struct EvpCipher {
  // A library context of its own keeps the providers loaded below out of OpenSSL's global default
  // context.
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> key, iv;
  explicit EvpCipher(const char* name, std::vector<uint8_t> k, std::vector<uint8_t> i)
      : key(std::move(k)), iv(std::move(i)) {
    OSSL_PROVIDER_load(lib, "legacy");
    // Loading a provider explicitly turns off the automatic loading of the default one, so it has
    // to be named too: single DES and RC2 come from legacy, 3DES from default.
    OSSL_PROVIDER_load(lib, "default");
    cipher = EVP_CIPHER_fetch(lib, name, nullptr);
    if (!cipher) std::fprintf(stderr, "no %s\n", name), std::exit(1);
  }
  ~EvpCipher() {
    // The context and the cipher go before the library context they were made from.
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    OSSL_LIB_CTX_free(lib);
  }
  void run(const uint8_t* in, uint8_t* out, int n) {
    int l = 0, f = 0;
    EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.data(), nullptr);
    // With padding off, n must be a multiple of the 8-byte block. The 16384 bytes used here then
    // give exactly 16384 bytes; padding would add a block and write 8 bytes past the caller's
    // buffer.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &l, in, n);
    EVP_EncryptFinal_ex(ctx, out + l, &f);
    sink(out[0]);
  }
};

void ciphers() {
  const int n = 16384;
  std::vector<uint8_t> data(n, 0x5A), out(n);
  // Shared by the three ciphers: OpenSSL gets the first 8 bytes for DES, all 24 for 3DES and the
  // first 16 for RC2.
  std::vector<uint8_t> k24 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                              0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,
                              0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
  std::vector<uint8_t> iv(8, 0x11);

  auto ours = [&](Cipher& c) {
    return timeIt([&] {
      // The result is a new array that the caller frees, so our time includes that release, while
      // OpenSSL writes into one reused buffer.
      std::unique_ptr<uint8_t[]> r(c.encrypt(data.data(), n));
      sink(r[0]);
    });
  };
  {
    DESKey key(k24.data(), iv.data());
    DES des;
    des.initEncrypt(&key, 2);
    EvpCipher evp("DES-CBC", {k24.begin(), k24.begin() + 8}, iv);
    row("DES-CBC, 16 KiB", ours(des), timeIt([&] { evp.run(data.data(), out.data(), n); }), 1.1);
  }
  {
    DES3Key key(k24.data(), iv.data());
    DES des;
    des.initEncrypt(&key, 9);
    EvpCipher evp("DES-EDE3-CBC", k24, iv);
    row("3DES-CBC, 16 KiB", ours(des), timeIt([&] { evp.run(data.data(), out.data(), n); }), 1.1);
  }
  {
    RC2Key key;
    key.setKey(k24.data(), 16);
    key.setIV(iv.data());
    RC2 rc2;
    rc2.initEncrypt(&key, 2);
    EvpCipher evp("RC2-CBC", {k24.begin(), k24.begin() + 16}, iv);
    row("RC2-CBC, 16 KiB", ours(rc2), timeIt([&] { evp.run(data.data(), out.data(), n); }), 1.1);
  }
}

void hmac() {
  const int n = 16384;
  std::vector<uint8_t> data(n, 0x42), key(32, 0x0B);
  // The word class is needed because OpenSSL's headers declare a function SHA256, which hides the
  // type of the same name.
  class SHA256 sha;
  HMAC mac;
  mac.setMessageDigest(&sha);
  mac.setSecret(key.data(), 32);
  double ours = timeIt([&] {
    std::unique_ptr<DigestInfo> d(mac.mac(data.data(), n));
    sink(d->getDigestRef()[0]);
  });
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(m);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  double theirs = timeIt([&] {
    uint8_t out[32];
    size_t l = 0;
    // A null key restarts the MAC with the key and digest set before, so the key isn't passed in
    // again for each message.
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, data.data(), n);
    EVP_MAC_final(ctx, out, &l, sizeof out);
    sink(out[0]);
  });
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(m);
  row("HMAC-SHA256, 16 KiB", ours, theirs, 1.1);
}

void rsa() {
  RSAPrivateKey key;
  if (!key.generate(2048, nullptr)) std::fprintf(stderr, "no key\n"), std::exit(1);
  std::unique_ptr<RSAPublicKey> pub(key.getPublicKey());
  SystemRandomGenerator gen;
  qsRSA ours(&gen);
  std::vector<uint8_t> digestInfo(51, 0x33);
  uint64_t len = digestInfo.size();
  // This signature is the input of both public-key measurements, so both sides recover the same
  // block.
  std::unique_ptr<uint8_t[]> sig(ours.encrypt(digestInfo.data(), &len, &key));

  // OpenSSL's key object from the same components, PKCS#1 v1.5 padding.
  Buffer der;
  key.encode(&der);
  // d2i_PrivateKey moves the pointer past what it parsed, so it gets a copy.
  const unsigned char* p = der.getData();
  EVP_PKEY* pk = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, der.getLength());
  EVP_PKEY_CTX* signCtx = EVP_PKEY_CTX_new(pk, nullptr);
  EVP_PKEY_sign_init(signCtx);
  // No digest is set on this context, so OpenSSL pads and signs the 51 bytes as they stand instead
  // of checking their length against a hash.
  EVP_PKEY_CTX_set_rsa_padding(signCtx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX* verifyCtx = EVP_PKEY_CTX_new(pk, nullptr);
  // Verify-recover returns the unpadded content, the counterpart of our decrypt with the public
  // key; a plain verify would only compare.
  EVP_PKEY_verify_recover_init(verifyCtx);
  EVP_PKEY_CTX_set_rsa_padding(verifyCtx, RSA_PKCS1_PADDING);

  double oursPublic = timeIt([&] {
    // Set afresh in each call, because the length is passed by address and may come back changed.
    uint64_t n = 256;
    std::unique_ptr<uint8_t[]> r(ours.decrypt(sig.get(), &n, pub.get()));
    sink(r[0]);
  });
  double theirsPublic = timeIt([&] {
    uint8_t out[256];
    size_t n = sizeof out;
    EVP_PKEY_verify_recover(verifyCtx, out, &n, sig.get(), 256);
    sink(out[0]);
  });
  row("RSA-2048 public (recover)", oursPublic, theirsPublic, 1.2);
  double oursPrivate = timeIt([&] {
    uint64_t n = digestInfo.size();
    std::unique_ptr<uint8_t[]> r(ours.encrypt(digestInfo.data(), &n, &key));
    sink(r[0]);
  });
  double theirsPrivate = timeIt([&] {
    uint8_t out[256];
    size_t n = sizeof out;
    EVP_PKEY_sign(signCtx, out, &n, digestInfo.data(), digestInfo.size());
    sink(out[0]);
  });
  row("RSA-2048 private (sign)", oursPrivate, theirsPrivate, 1.2);
  EVP_PKEY_CTX_free(signCtx);
  EVP_PKEY_CTX_free(verifyCtx);
  EVP_PKEY_free(pk);
}

void pbkdf2() {
  const char* password = "correct horse battery";
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  PBEParameter param;
  param.setSalt(salt, 8);
  param.setIterationCount(100000);
  PasswordKeyDerivation kdf;
  kdf.setParameters(reinterpret_cast<const uint8_t*>(password),
                    static_cast<uint32_t>(std::strlen(password)), &param);
  HmacPrf prf("SHA1");
  double saved = gSeconds;
  // One derivation of 100000 rounds is long by itself, so at least a second is spent on each side;
  // the old value returns before the later measurements.
  gSeconds = std::max(gSeconds, 1.0);
  double ours = timeIt([&] {
    std::unique_ptr<uint8_t[]> r(kdf.pbkdf2(prf, 20, 20));
    sink(r[0]);
  });
  double theirs = timeIt([&] {
    uint8_t out[20];
    // 20 bytes are exactly one SHA-1 output, so OpenSSL computes a single PBKDF2 block.
    PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)), salt, 8, 100000,
                      EVP_sha1(), 20, out);
    sink(out[0]);
  });
  gSeconds = saved;
  row("PBKDF2-HMAC-SHA1, 100000 rounds", ours, theirs, 1.3);
}

void unpadding() {
  std::printf("\n%-34s %15s %15s %7s\n", "unpad", "good", "bad", "bad/good");
  const size_t k = 256;
  std::vector<uint8_t> good(k, 0x77), badEarly(k, 0x77), badLate(k, 0x77);
  // A well-formed block: 00 02, then 198 nonzero filler bytes, the zero separator at index 200 and
  // 55 bytes of message.
  good[0] = 0, good[1] = 2, good[200] = 0;
  badEarly = good;
  // Differs from the good block in byte 1 alone, so an unpadding that stopped at the first error
  // would show a ratio well below 1.
  badEarly[1] = 1;                 // wrong type byte
  // The filler 0x77 runs to the end, so a search for the separator finds none in all 256 bytes.
  badLate[0] = 0, badLate[1] = 2;  // no separator at all
  auto unpad = [&](const std::vector<uint8_t>& b) {
    return timeIt([&] {
      size_t off = 0, len = 0;
      sink(static_cast<uint64_t>(
          orvo::core::pkcs1Unpad(b.data(), k, orvo::core::Pkcs1Type::Type2, &off, &len)));
    });
  };
  double g = unpad(good);
  pairRow("PKCS#1 type 2, wrong type byte", g, unpad(badEarly));
  pairRow("PKCS#1 type 2, no separator", g, unpad(badLate));

  std::vector<uint8_t> p5(64, 0x33);
  // Five bytes of value 5 end the 64-byte buffer, which leaves 59 bytes of data.
  std::fill(p5.end() - 5, p5.end(), 0x05);
  std::vector<uint8_t> p5bad = p5;
  // Index 59 is the first of the five padding bytes; the last byte still announces 5, so only a
  // check of the whole run notices the 4.
  p5bad[p5bad.size() - 5] = 0x04;
  std::vector<uint8_t> p5zero = p5;
  // Valid padding is at least one byte long, so a final 0 is an error in the count itself.
  p5zero.back() = 0x00;
  auto unpad5 = [&](const std::vector<uint8_t>& b) {
    return timeIt(
        [&] { sink(static_cast<uint64_t>(orvo::core::pkcs5UnpaddedLength(b.data(), b.size()))); });
  };
  double g5 = unpad5(p5);
  pairRow("PKCS#5, one padding byte wrong", g5, unpad5(p5bad));
  pairRow("PKCS#5, padding value 0", g5, unpad5(p5zero));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // A trailing --seconds without a value fails this test and ends in the usage message, as does
    // any unknown argument.
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc)
      gSeconds = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: bench_algorithms [--seconds S]\n");
      return 2;
    }
  }
  std::printf("%-34s %15s %15s %7s\n", "work", "ours", "OpenSSL", "ratio");
  ciphers();
  hmac();
  rsa();
  pbkdf2();
  unpadding();
  return 0;
}
