/*
 * Performs RSA on byte arrays, with or without PKCS#1 v1.5 padding. Each public method checks
 * lengths against the modulus, lays the input out in a k-byte Block and passes it to operate,
 * which picks the private or public operation from the key's class. The caller's length is written
 * only after everything has succeeded, so a failed call leaves it as it was.
 */
#include "Crypto.h"

#include "Key.h"
#include "Pkcs1Core.h"
#include "RandomGenerator.h"
#include "SymmetricCore.h"

#include <cstring>
#include <vector>

namespace {

// This is the overhead plus one data byte. Testing it before k - kPkcs1Overhead keeps that
// unsigned subtraction from wrapping for a tiny modulus or for the 0 that an unsupported key
// yields.
constexpr uint32_t kMinModulusBytes = 12;
constexpr uint32_t kPkcs1Overhead = 11;  // 00 BT, 8 padding bytes, 00

bool generatorFill(void* ctx, uint8_t* out, size_t n) {
  return static_cast<RandomGenerator*>(ctx)->fill(out, static_cast<int32_t>(n));
}

// A k-byte working block wiped when it goes.
struct Block {
  // The vector is sized once and not grown afterwards, so no unwiped copy is left behind by a
  // reallocation. The destructor covers the early returns as well.
  std::vector<uint8_t> bytes;
  explicit Block(uint32_t k) : bytes(k, 0) {}
  ~Block() { orvo::core::wipe(bytes.data(), bytes.size()); }
  uint8_t* data() { return bytes.data(); }
};

uint8_t* copyOut(const uint8_t* p, uint32_t n) {
  uint8_t* out = new uint8_t[n ? n : 1];
  if (n) std::memcpy(out, p, n);
  return out;
}

}  // namespace

// A borrowed generator stays with its owner and must outlive this object while public-key encrypt
// is in use.
Crypto::~Crypto() {
  if (!borrowed_) delete generator_;
}

qsRSA::qsRSA() {
  kind_ = 1;
  generator_ = new RandomGenerator();
  borrowed_ = 0;
}

qsRSA::qsRSA(RandomGenerator* generator) : Crypto(generator) { kind_ = 1; }

int32_t qsRSA::getModulusLength(const Key* key) const {
  if (auto* priv = dynamic_cast<const RSAPrivateKey*>(key))
    return static_cast<int32_t>(priv->getModulusLength());
  if (auto* pub = dynamic_cast<const RSAPublicKey*>(key))
    return static_cast<int32_t>(pub->getModulusLength());
  return 0;
}

bool qsRSA::operate(const Key* key, const uint8_t* in, uint8_t* out) const {
  if (auto* priv = dynamic_cast<const RSAPrivateKey*>(key))
    return priv->privateOperationBytes(in, out);
  if (auto* pub = dynamic_cast<const RSAPublicKey*>(key)) return pub->publicOperationBytes(in, out);
  return false;
}

uint8_t* qsRSA::encrypt(const uint8_t* data, uint64_t* length, const Key* key) {
  const uint32_t k = static_cast<uint32_t>(getModulusLength(key));
  // With k = 256, at most 245 data bytes are accepted.
  if (!length || (*length && !data) || k < kMinModulusBytes || *length > k - kPkcs1Overhead)
    return nullptr;
  const size_t n = static_cast<size_t>(*length);
  Block block(k);
  orvo::core::Pkcs1Status st;
  // Type 1 padding needs no random bytes, so only the public-key branch requires a generator.
  if (dynamic_cast<const RSAPrivateKey*>(key)) {
    st = orvo::core::pkcs1PadType1(data, n, block.data(), k);
  } else {
    if (!generator_) return nullptr;
    st = orvo::core::pkcs1PadType2(data, n, block.data(), k, generatorFill, generator_);
  }
  if (st != orvo::core::Pkcs1Status::Ok) return nullptr;
  uint8_t* out = new uint8_t[k];
  if (!operate(key, block.data(), out)) {
    delete[] out;
    return nullptr;
  }
  *length = k;
  return out;
}

uint8_t* qsRSA::decrypt(const uint8_t* data, uint64_t* length, const Key* key) {
  const uint32_t k = static_cast<uint32_t>(getModulusLength(key));
  if (!length || !data || k < kMinModulusBytes || *length == 0 || *length > k) return nullptr;
  const uint32_t n = static_cast<uint32_t>(*length);
  Block in(k), em(k);
  // With k = 256 and n = 255, the data starts at index 1 behind one zero byte, which keeps its
  // value as a big-endian number.
  std::memcpy(in.data() + (k - n), data, n);  // leading zeros the caller dropped
  if (!operate(key, in.data(), em.data())) return nullptr;
  const bool priv = dynamic_cast<const RSAPrivateKey*>(key) != nullptr;
  size_t offset = 0, dataLen = 0;
  // The expected type is the opposite of what encrypt builds with the same key, since a private
  // key opens what the public key sealed. The offset counts three fixed bytes plus the padding, so
  // an offset below 11 means fewer than 8 padding bytes.
  auto st = orvo::core::pkcs1Unpad(
      em.data(), k, priv ? orvo::core::Pkcs1Type::Type2 : orvo::core::Pkcs1Type::Type1, &offset,
      &dataLen);
  // The core takes short type-1 padding; signatures need 8 bytes of it.
  if (st != orvo::core::Pkcs1Status::Ok || offset < kPkcs1Overhead) return nullptr;
  *length = dataLen;
  return copyOut(em.data() + offset, static_cast<uint32_t>(dataLen));
}

// An empty input is allowed and becomes an all-zero block. Nothing is padded, so the caller sees
// the bare RSA result.
uint8_t* qsRSA::rawRightAligned(const uint8_t* data, uint64_t* length, const Key* key) {
  const uint32_t k = static_cast<uint32_t>(getModulusLength(key));
  if (!length || (*length && !data) || k == 0 || *length > k) return nullptr;
  const uint32_t n = static_cast<uint32_t>(*length);
  Block in(k);
  if (n) std::memcpy(in.data() + (k - n), data, n);
  uint8_t* out = new uint8_t[k];
  if (!operate(key, in.data(), out)) {
    delete[] out;
    return nullptr;
  }
  *length = k;
  return out;
}

uint8_t* qsRSA::encryptRaw(const uint8_t* data, uint64_t* length, const Key* key) {
  return rawRightAligned(data, length, key);
}

uint8_t* qsRSA::decryptRaw(const uint8_t* data, uint64_t* length, const Key* key) {
  return rawRightAligned(data, length, key);
}

uint8_t* qsRSA::privateKeyOperation(const uint8_t* data, uint64_t* length, const Key* key) {
  if (!dynamic_cast<const RSAPrivateKey*>(key)) return nullptr;
  const uint32_t k = static_cast<uint32_t>(getModulusLength(key));
  if (!length || (*length && !data) || k == 0 || *length > k) return nullptr;
  const uint32_t n = static_cast<uint32_t>(*length);
  Block in(k);
  // The data goes at the front here, unlike in rawRightAligned: with k = 128 and n = 20, 108 zero
  // bytes follow it, which makes a different number. The two layouts agree only when n equals k or
  // the block is all zeros.
  if (n) std::memcpy(in.data(), data, n);
  uint8_t* out = new uint8_t[k];
  if (!operate(key, in.data(), out)) {
    delete[] out;
    return nullptr;
  }
  *length = k;
  return out;
}

uint8_t* qsRSA::publicKeyOperation(const uint8_t* data, uint64_t* length, const RSAPublicKey* key) {
  return rawRightAligned(data, length, key);
}
