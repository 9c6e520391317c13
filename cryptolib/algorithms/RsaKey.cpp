// RSA keys: PKCS#1 forms, generation and the raw RSA operations through
// OpenSSL key objects built once per key.
#include "Key.h"

#include "Buffer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

// The engine the RSA keys keep, and what it holds.
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The provider's RSA key manager, fetched by its OID name: "RSA" is first
// looked up among the engines a host program may have made default (as
// `openssl -engine` does), whose key methods cannot build keys from
// parameters. The module runs inside such programs.
constexpr const char* kRsaKeyManager = "1.2.840.113549.1.1.1";

// A key object and a context set up for one no-padding operation.
struct RsaEngine {
  // Declared before ctx, so the context that refers to the key is destroyed first.
  Pkey key;
  PkeyCtx ctx;
  uint32_t k = 0;
  // Remembers a failed build, so later calls fail at once instead of trying again with the same
  // components.
  bool failed = false;

  // Builds from the params; decrypt = the private operation.
  bool build(OSSL_PARAM* params, bool privateKey) {
    PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, kRsaKeyManager, nullptr));
    EVP_PKEY* pk = nullptr;
    if (!from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &pk, privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params) != 1)
      return false;
    // The key is owned from here on, so the later early returns leak nothing.
    key.reset(pk);
    ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, pk, nullptr));
    if (!ctx) return false;
    int ok = privateKey ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get());
    if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) return false;
    k = static_cast<uint32_t>(EVP_PKEY_get_size(pk));
    return k > 0;
  }

  // Both buffers must hold k bytes. Without padding the input is one full block, and OpenSSL
  // refuses a value that is not below the modulus.
  bool run(const uint8_t* in, uint8_t* out, bool privateKey) {
    size_t outLen = k;
    int ok = privateKey ? EVP_PKEY_decrypt(ctx.get(), out, &outLen, in, k)
                        : EVP_PKEY_encrypt(ctx.get(), out, &outLen, in, k);
    // An unpadded result fills the whole modulus length; anything else counts as failure, and the
    // output is wiped so that no partial result remains.
    if (ok != 1 || outLen != k) {
      ERR_clear_error();
      OPENSSL_cleanse(out, k);
      return false;
    }
    return true;
  }
};

namespace {

// These limits bind generation only; keys that are decoded or built from components are not held
// to them.
constexpr uint32_t kMinGeneratedBits = 512;
constexpr uint32_t kMaxGeneratedBits = 16384;

bool positive(const BigInteger& v) { return !v.isZero() && !v.isNegative(); }

// BIGNUM parameter of a key into a BigInteger; false when absent.
bool takeParam(EVP_PKEY* pk, const char* name, BigInteger* out) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pk, name, &bn) != 1) return false;
  // The extra byte keeps the buffer non-empty when the value is zero and BN_num_bytes gives 0.
  std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(bn)) + 1);
  int n = BN_bn2bin(bn, bytes.data());
  BN_clear_free(bn);
  bool ok = out->setBytes(bytes.data(), static_cast<uint32_t>(n));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return ok;
}

// Reads a SEQUENCE header; *end is where its content stops.
bool readSequence(Buffer* b, uint32_t* end) {
  uint32_t len = 0;
  if (!b->readSequenceHeader(&len)) return false;
  *end = b->getPosition() + len;
  return true;
}

// Wipes the values of a parameter block holding private components, then
// frees it.
void clearParams(OSSL_PARAM* params) {
  for (OSSL_PARAM* p = params; p && p->key; ++p)
    if (p->data && p->data_size) OPENSSL_cleanse(p->data, p->data_size);
  OSSL_PARAM_free(params);
}

}  // namespace

// ---------------------------------------------------------------- private

struct RSAPrivateKey::Engine : RsaEngine {};

RSAPrivateKey::RSAPrivateKey() : Key(kKeyRsaPrivate) {}

RSAPrivateKey::RSAPrivateKey(const BigInteger& modulus, const BigInteger& publicExponent,
                             const BigInteger& privateExponent, const BigInteger& prime1,
                             const BigInteger& prime2, const BigInteger& exponent1,
                             const BigInteger& exponent2, const BigInteger& coefficient)
    : Key(kKeyRsaPrivate) {
  const BigInteger* in[8] = {&modulus, &publicExponent, &privateExponent, &prime1,
                             &prime2,  &exponent1,      &exponent2,       &coefficient};
  for (int i = 0; i < 8; ++i) component(i)->assign(*in[i]);
}

RSAPrivateKey::~RSAPrivateKey() = default;  // BigInteger clears its value

// Fixes the order the rest of the class relies on: n, e, d, the two primes, their two exponents,
// the coefficient. Encoding, decoding, the name table in generation and the loops from index 3 all
// use it. The index must be 0..7; it is not checked.
BigInteger* RSAPrivateKey::component(int i) {
  BigInteger* c[8] = {&modulus_, &publicExponent_, &privateExponent_, &prime1_,
                      &prime2_,  &exponent1_,      &exponent2_,       &coefficient_};
  return c[i];
}

const BigInteger* RSAPrivateKey::component(int i) const {
  return const_cast<RSAPrivateKey*>(this)->component(i);
}

// Must follow any change to a component. The engine holds its own copy of the numbers, so a stale
// one would go on computing with the old key.
void RSAPrivateKey::dropEngine() const { engine_.reset(); }

// The first three components must be above zero, while the five CRT values may be zero: such a key
// still works through the private exponent alone.
bool RSAPrivateKey::componentsValid() const {
  if (!positive(modulus_) || !positive(publicExponent_) || !positive(privateExponent_))
    return false;
  for (int i = 3; i < 8; ++i)
    if (component(i)->isNegative()) return false;
  return true;
}

// The caller owns the new key.
RSAPublicKey* RSAPrivateKey::getPublicKey() const {
  return new RSAPublicKey(modulus_, publicExponent_);
}

bool RSAPrivateKey::generate(uint32_t bits, RandomGenerator* generator) {
  return generateWithPublicExponent(bits, 65537, generator);
}

bool RSAPrivateKey::generateWithPublicExponent(uint32_t bits, uint32_t e,
                                               RandomGenerator* generator) {
  // Big-endian bytes: 65537 becomes 00 01 00 01.
  uint8_t bytes[4] = {static_cast<uint8_t>(e >> 24), static_cast<uint8_t>(e >> 16),
                      static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e)};
  return generateWithExponentBytes(bits, bytes, 4, generator);
}

bool RSAPrivateKey::generateWithExponentBytes(uint32_t bits, const uint8_t* e, uint32_t n,
                                              RandomGenerator*) {
  // The exponent may take 1 to 8 bytes and, by the next check, must be odd and at least 3.
  if (!e || n == 0 || n > 8 || bits < kMinGeneratedBits || bits > kMaxGeneratedBits) return false;
  BigInteger exponent;
  if (!exponent.setBytes(e, n) || !exponent.isOdd() || exponent.compare(BigInteger(3)) < 0)
    return false;

  PkeyCtx gen(EVP_PKEY_CTX_new_from_name(nullptr, kRsaKeyManager, nullptr));
  EVP_PKEY* pk = nullptr;
  BIGNUM* eBn = BN_dup(exponent.bignum());
  bool ok = gen && eBn && EVP_PKEY_keygen_init(gen.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), static_cast<int>(bits)) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(gen.get(), eBn) == 1 &&
            EVP_PKEY_generate(gen.get(), &pk) == 1;
  BN_free(eBn);
  // Takes ownership before the result is looked at, so the key is freed on each path below.
  Pkey key(pk);
  if (!ok) {
    ERR_clear_error();
    return false;
  }
  // The new values are gathered here and assigned only once all are present, so a failure leaves
  // the existing key untouched.
  BigInteger v[8];
  static const char* const names[8] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  for (int i = 0; i < 8; ++i)
    if (!takeParam(key.get(), names[i], &v[i])) return false;
  if (v[3].compare(v[4]) < 0) {
    // prime1 > prime2: swap the primes and their exponents, new coefficient.
    BigInteger t(v[3]);
    v[3].assign(v[4]);
    v[4].assign(t);
    t.assign(v[5]);
    v[5].assign(v[6]);
    v[6].assign(t);
    // The coefficient is the inverse of prime2 modulo prime1, so it changes with the order. With
    // primes 3 and 11 it is 2 (2 * 11 = 22 = 1 mod 3); after the swap to 11 and 3 it is 4 (4 * 3 =
    // 12 = 1 mod 11).
    if (!v[7].modInverse(v[4], v[3])) return false;
  }
  for (int i = 0; i < 8; ++i) component(i)->assign(v[i]);
  version_ = 0;
  // Both caches describe the previous key: without these calls operations would use the old
  // numbers and encode would write the old bytes.
  dropEngine();
  dropReceived();
  return true;
}

// Builds the engine on the first call and reuses it afterwards, so this const method does change
// engine_. A failure is kept too and lasts until dropEngine. The buffers must each hold the
// modulus length.
bool RSAPrivateKey::privateOperationBytes(const uint8_t* in, uint8_t* out) const {
  if (!in || !out) return false;
  if (!engine_) {
    engine_.reset(new Engine());
    if (!componentsValid()) {
      engine_->failed = true;
    } else {
      OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
      bool crt = true;
      // CRT values are passed on only as a complete set; if one is zero, all five are left out and
      // OpenSSL works with n, e and d.
      for (int i = 3; i < 8; ++i) crt = crt && positive(*component(i));
      bool ok = bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, modulus_.bignum()) &&
                OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, publicExponent_.bignum()) &&
                OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, privateExponent_.bignum());
      if (ok && crt)
        ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, prime1_.bignum()) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, prime2_.bignum()) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, exponent1_.bignum()) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, exponent2_.bignum()) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, coefficient_.bignum());
      OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
      engine_->failed = !params || !engine_->build(params, true);
      clearParams(params);
      OSSL_PARAM_BLD_free(bld);
      // The host program shares this thread's OpenSSL error queue, so nothing from the build may
      // stay in it.
      ERR_clear_error();
    }
  }
  // Callers size their buffers by getModulusLength while run reads and writes engine_->k bytes, so
  // the two must agree before it starts.
  if (engine_->failed || engine_->k != getModulusLength()) return false;
  return engine_->run(in, out, true);
}

bool RSAPrivateKey::privateOperation(const BigInteger& c, BigInteger* result) const {
  uint32_t k = getModulusLength();
  // A number longer than the modulus cannot be padded to k bytes, and a zero k means there is no
  // modulus to work with.
  if (!result || k == 0 || c.isNegative() || c.byteLength() > k) return false;
  std::vector<uint8_t> in(k), out(k);
  // Pads with zeros on the left: with k = 128 a 3-byte number gets 125 zero bytes in front.
  BN_bn2binpad(c.bignum(), in.data(), static_cast<int>(k));
  bool ok = privateOperationBytes(in.data(), out.data()) && result->setBytes(out.data(), k);
  // The raw result may be a decrypted message; it lives on only in *result.
  OPENSSL_cleanse(out.data(), k);
  return ok;
}

uint32_t RSAPrivateKey::componentsSize(Buffer* b) const {
  uint32_t n = 0;
  for (int i = 0; i < 8; ++i) n += component(i)->getEncodedSize(b);
  return n;
}

void RSAPrivateKey::encodeComponents(Buffer* b) const {
  for (int i = 0; i < 8; ++i) component(i)->encode(b);
}

uint32_t RSAPrivateKey::getComponentsSize(Buffer* b) const { return componentsSize(b); }

// Reads the eight integers alone, without sequence or version, and by the strict decode rather
// than the lenient one used for a whole key. On failure the first components may already hold new
// values.
uint8_t RSAPrivateKey::decodeComponents(Buffer* b) {
  dropEngine();
  dropReceived();
  for (int i = 0; i < 8; ++i)
    if (!component(i)->decode(b)) return 0;
  return componentsValid() ? 1 : 0;
}

void RSAPrivateKey::encode(Buffer* b) const {
  // A decoded key is written back byte for byte, even where its integers were not in minimal form;
  // re-encoding could change them.
  if (writeReceived(b)) return;
  b->writeSequenceHeader(b->sizeOfInteger(static_cast<int32_t>(version_)) + componentsSize(b));
  b->writeInteger(static_cast<int32_t>(version_));
  encodeComponents(b);
}

// Must agree with encode in both branches, since an enclosing structure writes its length from
// this before the content.
uint32_t RSAPrivateKey::getEncodedSize(Buffer* b) const {
  if (received_) return receivedLength_;
  return b->sizeOfSequence(b->sizeOfInteger(static_cast<int32_t>(version_)) + componentsSize(b));
}

uint8_t RSAPrivateKey::decode(Buffer* b) {
  dropEngine();
  dropReceived();
  const uint32_t start = b->getPosition();
  uint32_t end = 0;
  int32_t version = -1;
  // Version 0 is the two-prime form; version 1 would bring further primes, for which there is no
  // place here.
  if (!readSequence(b, &end) || !b->readInteger(&version) || version != 0) return 0;
  version_ = 0;
  for (int i = 0; i < 8; ++i)
    if (!component(i)->decodeLenient(b)) return 0;
  if (b->getPosition() != end || !componentsValid()) return 0;
  // Comes last, so only a key that passed each check keeps its received bytes.
  keepReceived(b, start);
  return 1;
}

// ----------------------------------------------------------------- public

struct RSAPublicKey::Engine : RsaEngine {};

RSAPublicKey::RSAPublicKey() : Key(kKeyRsaPublic) {}

RSAPublicKey::RSAPublicKey(const BigInteger& modulus, const BigInteger& publicExponent)
    : Key(kKeyRsaPublic) {
  modulus_.assign(modulus);
  publicExponent_.assign(publicExponent);
}

RSAPublicKey::~RSAPublicKey() = default;

void RSAPublicKey::dropEngine() const { engine_.reset(); }

// The modulus and the exponent can be set in either order. Each setter drops the engine, so a
// failure remembered while one of them was missing does not outlast the change.
bool RSAPublicKey::setModulusBytes(const uint8_t* bytes, uint32_t n) {
  dropEngine();
  dropReceived();
  return modulus_.setBytes(bytes, n);
}

bool RSAPublicKey::setPublicExponentBytes(const uint8_t* bytes, uint32_t n) {
  dropEngine();
  dropReceived();
  return publicExponent_.setBytes(bytes, n);
}

bool RSAPublicKey::publicOperationBytes(const uint8_t* in, uint8_t* out) const {
  if (!in || !out) return false;
  if (!engine_) {
    engine_.reset(new Engine());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // A component that is zero or negative makes the build fail before OpenSSL sees it.
    bool ok = positive(modulus_) && positive(publicExponent_) && bld &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, modulus_.bignum()) &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, publicExponent_.bignum());
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    engine_->failed = !params || !engine_->build(params, false);
    // Public values need no wiping, hence the plain free instead of clearParams.
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    ERR_clear_error();
  }
  if (engine_->failed || engine_->k != getModulusLength()) return false;
  return engine_->run(in, out, false);
}

// decode is lenient about the integers, so a key can be accepted and still answer 0 here; 255
// stands for true.
uint8_t RSAPublicKey::isEncodingMinimal() const {
  return modulus_.isMinimal() && publicExponent_.isMinimal() ? 255 : 0;
}

Key* RSAPublicKey::clone() const {
  auto* k = new RSAPublicKey(modulus_, publicExponent_);
  // Carries over the received bytes, so the copy encodes exactly like its source. The engine is
  // not shared; the copy builds its own on first use.
  k->keepReceivedOf(*this);
  return k;
}

void RSAPublicKey::encode(Buffer* b) const {
  if (writeReceived(b)) return;
  b->writeSequenceHeader(modulus_.getEncodedSize(b) + publicExponent_.getEncodedSize(b));
  modulus_.encode(b);
  publicExponent_.encode(b);
}

uint32_t RSAPublicKey::getEncodedSize(Buffer* b) const {
  if (received_) return receivedLength_;
  return b->sizeOfSequence(modulus_.getEncodedSize(b) + publicExponent_.getEncodedSize(b));
}

uint8_t RSAPublicKey::decode(Buffer* b) {
  dropEngine();
  dropReceived();
  const uint32_t start = b->getPosition();
  uint32_t end = 0;
  if (!readSequence(b, &end) || !modulus_.decodeLenient(b) || !publicExponent_.decodeLenient(b))
    return 0;
  // The sequence must hold exactly these two integers. On failure the key may already contain the
  // new numbers, so a caller must not go on using it.
  if (b->getPosition() != end || !positive(modulus_) || !positive(publicExponent_)) return 0;
  keepReceived(b, start);
  return 1;
}
