// Helpers of the security tests: keys made by the openssl program, APDU
// building, and reference computations with OpenSSL's EVP interface (never
// the simulator's own crypto code).
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bytes.h"
#include "testsupport.h"

namespace simsec {

using cardsim::Bytes;

// Throws on malformed hex, so a typing slip in a test vector stops the test instead of going on
// with wrong bytes.
inline Bytes hx(const std::string& s) {
  auto b = cardsim::fromHex(s);
  if (!b) throw std::runtime_error("bad hex " + s);
  return *b;
}
inline std::string H(const Bytes& b) { return cardsim::toHex(b); }
// The first operand is taken by value and extended, so the caller's buffer stays as it was and
// calls can be nested, as triple() and wrapSession() do.
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// header (4 bytes hex) + Lc + data [+ Le]; extended Lc above 255 bytes.
inline Bytes apdu(const std::string& header, const Bytes& data, int le = -1) {
  Bytes a = hx(header);
  if (!data.empty()) {
    // A single length byte ends at 255. Above that a zero marker and two big-endian bytes follow:
    // 300 bytes of data give 00 01 2C. Empty data writes no Lc at all.
    if (data.size() > 255) {
      a.push_back(0x00);
      a.push_back(static_cast<uint8_t>(data.size() >> 8));
      a.push_back(static_cast<uint8_t>(data.size() & 0xFF));
    } else {
      a.push_back(static_cast<uint8_t>(data.size()));
    }
    a.insert(a.end(), data.begin(), data.end());
  }
  // -1 leaves Le out, while 0 is a real value and sends a 00 byte.
  if (le >= 0) a.push_back(static_cast<uint8_t>(le));
  return a;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A folder with the seeded RSA keys of the test data (rsa1024.pem, rsa2048.pem).
class KeyDir {
 public:
  KeyDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/simsec-keys-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    for (int bits : {1024, 2048}) {
      const std::string name = "cardsim-rsa" + std::to_string(bits);
      // The key file is moved to the name that pem() composes, which is where load() looks for it.
      std::filesystem::rename(orvo::testing::seededKey(path_, name, "rsa:" + std::to_string(bits)), pem(bits));
    }
  }
  // The key files vanish with this object, so path() and pem() are useful only while it lives. A
  // Pkey already loaded is held in memory and stays usable.
  ~KeyDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string pem(int bits) const { return path_ + "/rsa" + std::to_string(bits) + ".pem"; }
  Pkey load(int bits) const {
    BIO* bio = BIO_new_file(pem(bits).c_str(), "r");
    // A file that cannot be opened and one that cannot be parsed both end as a null key, so the
    // single check below covers both after the BIO is released.
    EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!k) throw std::runtime_error("cannot load " + pem(bits));
    return Pkey(k);
  }

 private:
  std::string path_;
};

inline Bytes bnParam(const EVP_PKEY* k, const char* name, size_t width = 0) {
  BIGNUM* v = nullptr;
  if (!EVP_PKEY_get_bn_param(k, name, &v))
    throw std::runtime_error(std::string("no RSA parameter ") + name);
  const size_t n = static_cast<size_t>(BN_num_bytes(v));
  // A larger width pads with zeros on the left: a 127-byte value with width 128 gets one leading
  // 00. A width below the natural length is ignored, so digits are not cut off.
  Bytes out(width > n ? width : n);
  BN_bn2binpad(v, out.data(), static_cast<int>(out.size()));
  // Cleared as well as freed, because the name passed in may select a private parameter.
  BN_clear_free(v);
  return out;
}

// Verifies a PKCS#1 v1.5 signature over raw data (a DigestInfo) with the
// public half of a key.
inline bool verifyPkcs1(EVP_PKEY* key, const Bytes& data, const Bytes& sig) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // No digest is set on the context, so OpenSSL compares the data as given with the content of the
  // signature; hashing and building the DigestInfo is up to the caller. A failed set-up returns
  // false just like a wrong signature.
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// A public key from its modulus and exponent.
inline Pkey publicKey(const Bytes& n, const Bytes& e) {
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder refers to the two numbers until OSSL_PARAM_BLD_to_param copies them, so they may
  // be freed only after that call.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  // Checked after the clean-up, so that the exception leaks none of the OpenSSL objects.
  if (!key) throw std::runtime_error("cannot build the public key");
  return Pkey(key);
}

// PKCS#1 v1.5 encryption with the public half of a key.
inline Bytes encryptPkcs1(EVP_PKEY* key, const Bytes& msg) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The first call, without an output buffer, reports the largest possible size in n; the second
  // encrypts and sets n to the real length. The padding is random, so equal messages give
  // different ciphertexts and a test has to decrypt to compare.
  size_t n = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, msg.data(), msg.size()) != 1)
    throw std::runtime_error("RSA encryption set-up failed");
  Bytes out(n);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, msg.data(), msg.size()) != 1)
    throw std::runtime_error("RSA encryption failed");
  out.resize(n);
  return out;
}

// EVP cipher by name (des-ede3-cbc, des-ede-cbc, des-cbc), zero IV, no padding.
// Nothing when the cipher is not available (des-cbc needs the legacy provider).
inline std::optional<Bytes> evpCbc(const char* name, const Bytes& key, const Bytes& data,
                                   bool encrypt, OSSL_LIB_CTX* lib = nullptr) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(lib, name, nullptr);
  if (!c) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[8] = {};
  // One block more than the input leaves room for what EVP may write. With padding off the data
  // must be whole 8-byte blocks, or the final step fails and nothing is returned. The key must be
  // as long as the named cipher reads, since its size is not checked here.
  Bytes out(data.size() + 8);
  int n = 0, m = 0;
  bool ok =
      EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv, encrypt) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// With three equal keys the encrypt-decrypt-encrypt steps collapse to one DES encryption. That
// gives single DES through des-ede3-cbc, without the legacy provider that des-cbc needs.
inline Bytes triple(const Bytes& k8) { return cat(cat(k8, k8), k8); }

// Reference retail MAC (ISO 9797-1 algorithm 3, zero padding) with EVP.
inline Bytes refRetailMac(const Bytes& key24, Bytes data) {
  while (data.size() % 8) data.push_back(0);
  // Expects 24 bytes: three DES keys of 8 bytes, in the order in which the algorithm uses them.
  const Bytes k1(key24.begin(), key24.begin() + 8), k2(key24.begin() + 8, key24.begin() + 16),
      k3(key24.begin() + 16, key24.end());
  // CBC under the first key runs over all blocks and only the last one counts. It is then
  // decrypted with the second key and encrypted with the third; with a zero IV, CBC over one block
  // is the plain block operation. The data must not be empty, or there is no last block.
  Bytes chain = *evpCbc("des-ede3-cbc", triple(k1), data, true);
  Bytes last(chain.end() - 8, chain.end());
  return *evpCbc("des-ede3-cbc", triple(k3), *evpCbc("des-ede3-cbc", triple(k2), last, false),
                 true);
}

inline Bytes refIsoPad(Bytes d) {
  // The 80 marker is added even to full blocks, so that padding can be told from data: 5 bytes
  // become 8, 8 bytes become 16, and empty data becomes one block.
  d.push_back(0x80);
  while (d.size() % 8) d.push_back(0);
  return d;
}

// The session-scheme wrapping as the module does it (secure-messaging.md),
// written with EVP for the tests.
inline Bytes wrapSession(const Bytes& enc, const Bytes& mac, const Bytes& challenge,
                         const Bytes& plain) {
  const uint8_t cla = plain[0], ins = plain[1], p1 = plain[2], p2 = plain[3];
  // A zero fifth byte with more bytes behind it marks an extended Lc in bytes 5 and 6. A command
  // of 4 or 5 bytes carries no data, and an Le after the data is left out.
  const bool ext = plain.size() > 6 && plain[4] == 0;
  Bytes data;
  if (ext) {
    const size_t lc = static_cast<size_t>((plain[5] << 8) | plain[6]);
    data.assign(plain.begin() + 7, plain.begin() + 7 + static_cast<long>(lc));
  } else if (plain.size() > 5) {
    data.assign(plain.begin() + 5, plain.begin() + 5 + plain[4]);
  }
  const Bytes crypt = *evpCbc("des-ede3-cbc", enc, refIsoPad(data), true);
  // The length counts the 01 indicator byte too: 5 data bytes are padded and encrypted to 8, so
  // the object starts 87 09 01 and is 11 bytes long.
  Bytes d{0x87, static_cast<uint8_t>(crypt.size() + 1), 0x01};
  d = cat(d, crypt);
  Bytes in =
      cat(challenge, Bytes{static_cast<uint8_t>((cla & 0xF0) | 0x0C), ins, p1, p2, 0, 0, 0, 0});
  // Zero padding serves the MAC input only; the command carries the object d without it. In the
  // example 11 bytes are authenticated as 16.
  Bytes dp = d;
  while (dp.size() % 8) dp.push_back(0);
  const Bytes m = refRetailMac(mac, cat(in, dp));
  Bytes body = cat(cat(d, Bytes{0x8E, 0x08}), m);
  Bytes out{0x0C, ins, p1, p2};
  if (ext) out = cat(out, Bytes{0x00, 0x00});
  // In the extended form this byte completes the three-byte Lc begun by the two zeros. The
  // example's body is 11 + 2 + 8 = 21 bytes, so Lc is 15 hex.
  out.push_back(static_cast<uint8_t>(body.size()));
  out = cat(out, body);
  out.push_back(0x00);
  if (ext) out.push_back(0x00);
  return out;
}

}  // namespace simsec
