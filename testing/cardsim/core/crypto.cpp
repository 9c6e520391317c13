/*
 * Wraps OpenSSL for the card's DES, MAC and RSA work, with byte vectors going in and out. Both the
 * public des3Cbc and the retail MAC run through one internal cipher helper; the RSA functions turn
 * bytes into BIGNUMs, compute, and turn the result back at a fixed width. Unusable input mostly
 * comes back as an empty optional, while retailMac and randomBytes throw. Nothing is kept between
 * calls.
 */
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace cardsim::crypto {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// BN_clear_free wipes the number on release, which matters because private exponents and primes
// pass through here too.
BnPtr bn(const Bytes& b) {
  return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr), BN_clear_free);
}
BnPtr bnNew() { return BnPtr(BN_secure_new(), BN_clear_free); }

// Pads with zeros on the left up to width and never cuts: a 127-byte value with width 128 gets one
// leading 00.
Bytes toBytes(const BIGNUM* v, size_t width = 0) {
  const size_t n = static_cast<size_t>(BN_num_bytes(v));
  Bytes out(width > n ? width : n);
  BN_bn2binpad(v, out.data(), static_cast<int>(out.size()));
  return out;
}

std::optional<Bytes> cipher(const EVP_CIPHER* c, const Bytes& key, const Bytes& data,
                            bool encrypt) {
  // Padding is switched off below, so OpenSSL could not finish a partial block. Empty data pass
  // and give an empty result.
  if (data.size() % 8 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const uint8_t iv[8] = {};
  if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
    return std::nullopt;
  // With OpenSSL's default padding, encryption would add a block and decryption would try to strip
  // one.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(data.size() + 8);
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(n + m));
  return out;
}

}  // namespace

// Repeating K1 three times makes encrypt-decrypt-encrypt equal to single DES, so one 3DES routine
// serves all three key lengths.
std::optional<Bytes> expandDesKey(const Bytes& key) {
  Bytes k;
  switch (key.size()) {
    case 8:
      k.insert(k.end(), key.begin(), key.end());
      k.insert(k.end(), key.begin(), key.end());
      k.insert(k.end(), key.begin(), key.end());
      break;
    case 16:
      k = key;
      k.insert(k.end(), key.begin(), key.begin() + 8);
      break;
    case 24: k = key; break;
    default: return std::nullopt;
  }
  return k;
}

std::optional<Bytes> des3Cbc(const Bytes& key24, const Bytes& data, bool encrypt) {
  if (key24.size() != 24) return std::nullopt;
  return cipher(EVP_des_ede3_cbc(), key24, data, encrypt);
}

// A marker is added even to full blocks: 8 bytes become 16, so removal is never ambiguous.
Bytes isoPad(const Bytes& data) {
  Bytes out = data;
  out.push_back(0x80);
  while (out.size() % 8) out.push_back(0x00);
  return out;
}

// Skips trailing zeros back to the 80 marker. For 41 80 and six zeros, i stops at 2 and the single
// byte 41 is returned. Eight or more zeros cannot come from isoPad and are refused.
std::optional<Bytes> isoUnpad(const Bytes& data) {
  size_t i = data.size();
  while (i > 0 && data[i - 1] == 0x00) --i;
  if (i == 0 || data[i - 1] != 0x80 || data.size() - i >= 8) return std::nullopt;
  return Bytes(data.begin(), data.begin() + static_cast<long>(i - 1));
}

Bytes zeroPad(const Bytes& data) {
  Bytes out = data;
  while (out.size() % 8) out.push_back(0x00);
  return out;
}

Bytes retailMac(const Bytes& key24, const Bytes& data) {
  if (key24.size() != 24) throw std::invalid_argument("retail MAC needs a 24-byte key");
  // Triples one 8-byte part of the key, so that des3Cbc works as single DES under K1, K2 or K3.
  auto single = [&](size_t part) {
    Bytes k;
    for (int i = 0; i < 3; ++i)
      k.insert(k.end(), key24.begin() + static_cast<long>(8 * part),
               key24.begin() + static_cast<long>(8 * part + 8));
    return k;
  };
  Bytes k1 = single(0), k2 = single(1), k3 = single(2);
  Bytes padded = zeroPad(data);
  // Empty data would leave no last block to take below, so one zero block stands in for them.
  if (padded.empty()) padded.assign(8, 0x00);
  Bytes chain = *des3Cbc(k1, padded, true);
  Bytes last(chain.end() - 8, chain.end());
  // Each step handles a single block, where CBC with a zero start value changes nothing. The full
  // 8 bytes are returned.
  Bytes mac = *des3Cbc(k3, *des3Cbc(k2, last, false), true);
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  OPENSSL_cleanse(k3.data(), k3.size());
  return mac;
}

bool equalConstTime(const Bytes& a, const Bytes& b) {
  // The lengths are compared first and openly; only the contents are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<Bytes> rsaPrivate(const RsaKey& key, const Bytes& input) {
  CtxPtr ctx(BN_CTX_secure_new(), BN_CTX_free);
  BnPtr n = bn(key.n), d = bn(key.d), m = bn(input), r = bnNew();
  if (!ctx || !n || !d || !m || !r || BN_is_zero(n.get())) return std::nullopt;
  // An input at or above n would be reduced, and its result could not be told from that of a
  // smaller number.
  if (BN_cmp(m.get(), n.get()) >= 0) return std::nullopt;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (!BN_mod_exp_mont_consttime(r.get(), m.get(), d.get(), n.get(), ctx.get(), nullptr))
    return std::nullopt;
  // Padding to the modulus length keeps results with leading zeros at full size.
  return toBytes(r.get(), static_cast<size_t>(BN_num_bytes(n.get())));
}

std::optional<Bytes> pkcs1Type1(const Bytes& data, size_t k) {
  // The 11 bytes are 00 01, at least eight FF and the closing 00. With k = 128 and 35 data bytes
  // the block holds 90 FF bytes.
  if (data.size() + 11 > k) return std::nullopt;
  Bytes block{0x00, 0x01};
  block.insert(block.end(), k - 3 - data.size(), 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), data.begin(), data.end());
  return block;
}

std::optional<RsaKey> rsaFromPkey(const void* evpPkey) {
  const auto* pkey = static_cast<const EVP_PKEY*>(evpPkey);
  if (!pkey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return std::nullopt;
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  RsaKey k;
  // A key without a private part fails at d. OpenSSL allocates each number it returns, so all
  // three are freed on both paths; the EVP_PKEY stays with the caller.
  bool ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) &&
            EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) &&
            EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
  if (ok) {
    k.n = toBytes(n);
    k.e = toBytes(e);
    k.d = toBytes(d, k.n.size());
  }
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  if (!ok) return std::nullopt;
  return k;
}

std::optional<RsaKey> generateRsa(int bits) {
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!pkey) return std::nullopt;
  auto k = rsaFromPkey(pkey);
  EVP_PKEY_free(pkey);
  return k;
}

std::optional<RsaKey> rsaFromPrimes(const Bytes& pb, const Bytes& qb, const Bytes& eb) {
  CtxPtr ctx(BN_CTX_secure_new(), BN_CTX_free);
  BnPtr p = bn(pb), q = bn(qb), e = bn(eb), n = bnNew(), p1 = bnNew(), q1 = bnNew(), phi = bnNew(),
        d = bnNew();
  if (!ctx || !p || !q || !e || !n || !p1 || !q1 || !phi || !d) return std::nullopt;
  if (BN_is_zero(e.get()) || BN_is_one(e.get()) || BN_cmp(p.get(), BN_value_one()) <= 0 ||
      BN_cmp(q.get(), BN_value_one()) <= 0)
    return std::nullopt;
  if (!BN_mul(n.get(), p.get(), q.get(), ctx.get()) || !BN_sub(p1.get(), p.get(), BN_value_one()) ||
      !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()))
    return std::nullopt;
  // Fails when e shares a factor with (p-1)(q-1). With p = 11, q = 13 and e = 7, n is 143, phi is
  // 120 and d is 103, as 7 * 103 = 721 = 6 * 120 + 1.
  if (!BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get())) return std::nullopt;
  RsaKey k;
  k.n = toBytes(n.get());
  k.e = toBytes(e.get());
  k.d = toBytes(d.get(), k.n.size());
  return k;
}

Bytes randomBytes(size_t n) {
  Bytes out(n);
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return out;
}

}  // namespace cardsim::crypto
