/*
 * Turns a password, salt and iteration count into key material and encrypts or decrypts data with
 * keys derived that way. The setters fill these three shared fields and the derivations read them,
 * so they have to run first. The PKCS#12 calls load salt and count from the algorithm identifier,
 * replacing the stored ones, but still use the password set before. Length pointers bring the
 * input size in and, on success only, take the output size back. Derived bytes and processed data
 * are returned as new arrays, with null for failure.
 */
#include "PasswordKeyDerivation.h"

#include "AlgorithmIdentifier.h"
#include "AlgorithmParameter.h"
#include "Cipher.h"
#include "DigestInfo.h"
#include "Key.h"
#include "MessageDigest.h"
#include "SymmetricCore.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// 8 bytes of DES key followed by 8 bytes of IV.
constexpr uint32_t kDesKeyAndIv = 16;
// Leaves room for the padding, which adds 1 to 8 bytes: the largest input, 0xFFFFFFF7, pads to at
// most 0xFFFFFFFF and still fits the cipher's 32-bit length.
constexpr uint64_t kMaxCipherInput = 0xFFFFFFFFull - 8;

// Bytes wiped when they go.
struct Secret {
  std::vector<uint8_t> bytes;
  Secret() = default;
  explicit Secret(size_t n) : bytes(n, 0) {}
  ~Secret() { orvo::core::wipe(bytes.data(), bytes.size()); }
  uint8_t* data() { return bytes.data(); }
  size_t size() const { return bytes.size(); }
};

uint8_t* newCopy(const uint8_t* p, size_t n) {
  // At least one byte is allocated, so an empty value still has a non-null pointer and differs
  // from a missing one.
  uint8_t* out = new uint8_t[n ? n : 1];
  if (n) std::memcpy(out, p, n);
  return out;
}

// The digest's result bytes into out (wiping the DigestInfo's copy).
bool takeDigest(DigestInfo* d, Secret* out) {
  // Takes ownership first, so the DigestInfo is freed on the failure path as well.
  std::unique_ptr<DigestInfo> owned(d);
  if (!d || !d->getDigestRef()) return false;
  out->bytes.assign(d->getDigestRef(), d->getDigestRef() + d->getDigestLength());
  orvo::core::wipe(const_cast<uint8_t*>(d->getDigestRef()), d->getDigestLength());
  return true;
}

// PKCS#5-pads and enciphers with an initialised cipher; the length becomes
// the padded length.
uint8_t* padAndEncrypt(Cipher* cipher, const uint8_t* data, uint64_t* length) {
  Secret padded;
  padded.bytes = orvo::core::pkcs5Pad(data, static_cast<size_t>(*length));
  uint8_t* out = cipher->encrypt(padded.data(), static_cast<uint32_t>(padded.size()));
  if (out) *length = padded.size();
  return out;
}

// Deciphers with an initialised cipher and removes the padding; null when
// it is wrong. The length becomes the plaintext's.
uint8_t* decryptAndUnpad(Cipher* cipher, const uint8_t* data, uint64_t* length) {
  const uint32_t n = static_cast<uint32_t>(*length);
  std::unique_ptr<uint8_t[]> plain(cipher->decrypt(data, n));
  if (!plain) return nullptr;
  const long kept = orvo::core::pkcs5UnpaddedLength(plain.get(), n);
  // A negative length means bad padding. Zero is valid: the caller then gets a non-null array and
  // a length of 0.
  uint8_t* out = kept >= 0 ? newCopy(plain.get(), static_cast<size_t>(kept)) : nullptr;
  orvo::core::wipe(plain.get(), n);
  if (out) *length = static_cast<uint64_t>(kept);
  return out;
}

}  // namespace

// The word class picks the type even where a function of the same name, such as OpenSSL's SHA1(),
// is visible.
PasswordKeyDerivation::PasswordKeyDerivation() : sha1_(new class SHA1()), md5_(new MD5()) {}

PasswordKeyDerivation::~PasswordKeyDerivation() {
  delete sha1_;
  delete md5_;
  setPassword(nullptr, 0);
  setSalt(nullptr, 0);
}

// The old password is wiped and freed before the new one is copied, so bytes must not point into
// the stored password. Non-null bytes with n 0 store an empty password; null stores none.
void PasswordKeyDerivation::setPassword(const uint8_t* bytes, uint32_t n) {
  if (password_) {
    orvo::core::wipe(password_, passwordLength_);
    delete[] password_;
  }
  password_ = bytes ? newCopy(bytes, n) : nullptr;
  passwordLength_ = bytes ? n : 0;
}

void PasswordKeyDerivation::setSalt(const uint8_t* bytes, uint32_t n) {
  delete[] salt_;
  // Unlike the password, an empty salt is stored as null.
  salt_ = bytes && n ? newCopy(bytes, n) : nullptr;
  saltLength_ = salt_ ? n : 0;
}

void PasswordKeyDerivation::setParameters(const uint8_t* password, uint32_t n,
                                          const PBEParameter* parameter) {
  // getSalt() hands over an array that is freed here, since setSalt() keeps its own copy. Null
  // parameters clear the salt and set the count to 0.
  std::unique_ptr<uint8_t[]> salt(parameter ? parameter->getSalt() : nullptr);
  setSalt(salt.get(), parameter ? parameter->getSaltLength() : 0);
  iterationCount_ = parameter ? parameter->getIterationCount() : 0;
  setPassword(password, n);
}

void PasswordKeyDerivation::setPasswordBmp(const char* text) {
  if (!text) {
    setPassword(nullptr, 0);
    return;
  }
  const size_t len = std::strlen(text);
  if (len > (0xFFFFFFFFu - 2) / 2) return;
  Secret bmp(2 * len + 2);
  // Each character becomes a big-endian 16-bit unit, and the zero fill supplies the high bytes and
  // the two-byte terminator: "ab" gives 00 61 00 62 00 00.
  for (size_t i = 0; i < len; ++i) bmp.bytes[2 * i + 1] = static_cast<uint8_t>(text[i]);
  setPassword(bmp.data(), static_cast<uint32_t>(bmp.size()));
}

// ------------------------------------------------------------ derivations

uint8_t* PasswordKeyDerivation::pbkdf2(const Prf& prf, uint32_t hLen, uint32_t dkLen) {
  // hLen must be the real output size of prf, because that many bytes are read from each result.
  if (!prf || hLen == 0 || dkLen == 0 || dkLen > 0xFFFFFFFFu - hLen) return nullptr;
  // Rounds up: 24 bytes from a 20-byte PRF take 2 blocks, and the second contributes only 4 bytes.
  const uint32_t blocks = dkLen / hLen + (dkLen % hLen ? 1 : 0);
  const uint32_t count = iterationCount_ ? iterationCount_ : 1;
  Secret out(dkLen), t(hLen);
  std::vector<uint8_t> saltIndex(saltLength_ + 4u);
  if (saltLength_) std::memcpy(saltIndex.data(), salt_, saltLength_);
  // RFC 8018 counts blocks from 1, so a standard PBKDF2 routine gives different keys and cannot
  // replace this loop.
  for (uint32_t i = 0; i < blocks; ++i) {  // block index from 0: stored keys depend on it
    for (int b = 0; b < 4; ++b)
      saltIndex[saltLength_ + b] = static_cast<uint8_t>(i >> (24 - 8 * b));
    uint8_t* u =
        prf(password_, passwordLength_, saltIndex.data(), static_cast<uint32_t>(saltIndex.size()));
    if (!u) return nullptr;
    std::memcpy(t.data(), u, hLen);
    for (uint32_t j = 1; j < count && u; ++j) {
      // The next value is computed from u, so u may be wiped and freed only afterwards. A null
      // result ends the loop and fails the derivation.
      uint8_t* next = prf(password_, passwordLength_, u, hLen);
      orvo::core::wipe(u, hLen);
      delete[] u;
      u = next;
      if (u)
        for (uint32_t x = 0; x < hLen; ++x) t.bytes[x] ^= u[x];
    }
    if (!u) return nullptr;
    orvo::core::wipe(u, hLen);
    delete[] u;
    const uint32_t take = dkLen - i * hLen < hLen ? dkLen - i * hLen : hLen;
    std::memcpy(out.data() + static_cast<size_t>(i) * hLen, t.data(), take);
  }
  return newCopy(out.data(), dkLen);
}

uint8_t* PasswordKeyDerivation::pbkdf1(MessageDigest* digest, uint32_t n) {
  // PBKDF1 cannot stretch its output, so n is limited to one digest.
  if (!digest || n == 0 || n > digest->getDigestLength()) return nullptr;
  Secret input(passwordLength_ + static_cast<size_t>(saltLength_)), t;
  if (passwordLength_) std::memcpy(input.data(), password_, passwordLength_);
  if (saltLength_) std::memcpy(input.data() + passwordLength_, salt_, saltLength_);
  digest->reset();
  if (!takeDigest(digest->digest(input.data(), static_cast<uint32_t>(input.size())), &t))
    return nullptr;
  for (uint32_t i = 1; i < iterationCount_; ++i) {
    // Without this reset a SHA object would continue from its previous chaining value;
    // deriveDesKey() leaves it out for that very effect. Counts 0 and 1 both give a single digest.
    digest->reset();
    if (!takeDigest(digest->digest(t.data(), static_cast<uint32_t>(t.size())), &t)) return nullptr;
  }
  return newCopy(t.data(), n);
}

// id separates outputs drawn from the same password and salt: the callers pass 1 for a key, 2 for
// an IV and 3 for a MAC key. The digest object only supplies the algorithm name and is not run.
uint8_t* PasswordKeyDerivation::pkcs12Derive(uint32_t n, uint8_t id, MessageDigest* digest) {
  const char* name = digest ? MessageDigest::evpNameForId(digest->getAlgorithmId()) : nullptr;
  if (!name || n == 0) return nullptr;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PKCS12KDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once, also when no
  // context was created.
  EVP_KDF_free(kdf);
  if (!ctx) {
    // Empties OpenSSL's error queue so that a later, unrelated call does not find this failure
    // there.
    ERR_clear_error();
    return nullptr;
  }
  // Gives the parameters a non-null address when password or salt is missing; their length is then
  // 0.
  static uint8_t none = 0;
  // The parameter array stores the addresses of iterations and diversifier, so both must live
  // until the derivation is done.
  uint64_t iterations = iterationCount_ ? iterationCount_ : 1;
  int diversifier = id;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(name), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, password_ ? password_ : &none,
                                        passwordLength_),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_ ? salt_ : &none, saltLength_),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS12_ID, &diversifier),
      OSSL_PARAM_construct_end()};
  uint8_t* out = new uint8_t[n];
  bool ok = EVP_KDF_derive(ctx, out, n, params) == 1;
  EVP_KDF_CTX_free(ctx);  // cleanses the password copy
  if (!ok) {
    ERR_clear_error();
    orvo::core::wipe(out, n);
    delete[] out;
    return nullptr;
  }
  return out;
}

uint8_t* PasswordKeyDerivation::pkcs12DeriveMacKey(uint32_t n, const uint8_t* salt,
                                                   int32_t saltLength, uint32_t iterations,
                                                   const char* digestOid) {
  // Salt and count are replaced before the OID is checked, so they stay changed even when the
  // digest is refused. Only SHA-1 is accepted.
  setSalt(saltLength >= 1 ? salt : nullptr,
          saltLength >= 1 ? static_cast<uint32_t>(saltLength) : 0);
  iterationCount_ = iterations;
  if (!digestOid || std::strcmp(digestOid, "1.3.14.3.2.26") != 0) return nullptr;
  return pkcs12Derive(n, 3, sha1_);
}

// ------------------------------------------------------------------ PBES1

DESKey* PasswordKeyDerivation::deriveDesKey(MessageDigest* digest) {
  if (!digest) return nullptr;
  const uint32_t digestLength = digest->getDigestLength();
  const size_t total = passwordLength_ + static_cast<size_t>(saltLength_);
  // MD5's 16 bytes are just enough for key and IV.
  if (digestLength < kDesKeyAndIv) return nullptr;
  Secret b(total), r;
  if (passwordLength_) std::memcpy(b.data(), password_, passwordLength_);
  if (saltLength_) std::memcpy(b.data() + passwordLength_, salt_, saltLength_);
  digest->reset();
  // With a count of 0 nothing is hashed: key and IV are the first 16 bytes of password followed by
  // salt.
  if (iterationCount_ < 1) {
    if (total < kDesKeyAndIv) return nullptr;  // the key and IV would run past B
    r.bytes = b.bytes;
  } else {
    // Later rounds hash only as many bytes as the first input had, up to one digest. A 5-byte
    // password and 8-byte salt give 13, so with SHA-1 each later round reads 13 of the 20 digest
    // bytes.
    const uint32_t l = static_cast<uint32_t>(total < digestLength ? total : digestLength);
    if (!takeDigest(digest->digest(b.data(), static_cast<uint32_t>(total)), &r)) return nullptr;
    for (uint32_t i = 1; i < iterationCount_; ++i)  // no reset: SHA-1 chains on
      if (!takeDigest(digest->digest(r.data(), l), &r)) return nullptr;
    if (r.size() < kDesKeyAndIv) return nullptr;
  }
  // Bytes 0 to 7 are the key and 8 to 15 the IV; the last 4 bytes of a SHA-1 result go unused.
  auto* key = new DESKey(r.data(), r.data() + 8);
  if (key->isWeak()) {
    delete key;
    return nullptr;
  }
  return key;
}

DESKey* PasswordKeyDerivation::setParametersAndDeriveDesKey(const uint8_t* password, uint32_t n,
                                                            const PBEParameter* parameter,
                                                            MessageDigest* digest) {
  setParameters(password, n, parameter);
  return deriveDesKey(digest);
}

uint8_t* PasswordKeyDerivation::encrypt(Cipher* cipher, MessageDigest* digest, uint8_t mode,
                                        const uint8_t* data, uint64_t* length) {
  // Empty data is allowed here, since padding turns it into a full block. decrypt() refuses it,
  // because valid ciphertext has at least one block.
  if (!cipher || !length || (*length && !data) || *length > kMaxCipherInput) return nullptr;
  std::unique_ptr<DESKey> key(deriveDesKey(digest));
  if (!key || !cipher->initEncrypt(key.get(), mode)) return nullptr;
  return padAndEncrypt(cipher, data, length);
}

uint8_t* PasswordKeyDerivation::decrypt(Cipher* cipher, MessageDigest* digest, uint8_t mode,
                                        const uint8_t* data, uint64_t* length) {
  if (!cipher || !length || !data || *length == 0 || *length > kMaxCipherInput) return nullptr;
  std::unique_ptr<DESKey> key(deriveDesKey(digest));
  if (!key || !cipher->initDecrypt(key.get(), mode)) return nullptr;
  return decryptAndUnpad(cipher, data, length);
}

// ----------------------------------------------------------------- PKCS#12

uint8_t* PasswordKeyDerivation::pkcs12Run(const AlgorithmIdentifier* algorithm, const uint8_t* data,
                                          uint64_t* length, bool encrypt) {
  if (!algorithm || !length || (*length && !data) || *length > kMaxCipherInput) return nullptr;
  // Gives null both for absent parameters and for parameters of another type.
  auto* parameter = dynamic_cast<const PBEParameter*>(algorithm->getParametersRef());
  if (!parameter) return nullptr;
  std::unique_ptr<uint8_t[]> salt(parameter->getSalt());
  setSalt(salt.get(), parameter->getSaltLength());
  iterationCount_ = parameter->getIterationCount();

  std::unique_ptr<Cipher> cipher;
  std::unique_ptr<Key> key;
  uint8_t mode = 0;
  const bool tripleDes = algorithm->isAlgorithm("1.2.840.113549.1.12.1.3");
  if (!tripleDes && !algorithm->isAlgorithm("1.2.840.113549.1.12.1.6")) return nullptr;
  // Three 8-byte DES keys, or the 5 bytes of a 40-bit RC2 key; the effective bits set below must
  // agree with the latter.
  const uint32_t keyLength = tripleDes ? 24 : 5;
  std::unique_ptr<uint8_t[]> keyBytes(pkcs12Derive(keyLength, 1, sha1_)),
      iv(pkcs12Derive(8, 2, sha1_));
  if (!keyBytes || !iv) return nullptr;
  if (tripleDes) {
    key = std::make_unique<DES3Key>(keyBytes.get(), iv.get());
    cipher = std::make_unique<DES>();
    mode = 9;
  } else {
    auto rc2Key = std::make_unique<RC2Key>();
    rc2Key->setKey(keyBytes.get(), keyLength);
    rc2Key->setIV(iv.get());
    rc2Key->setEffectiveBits(40);
    key = std::move(rc2Key);
    cipher = std::make_unique<RC2>();
    mode = 2;
  }
  // Wiped only after the key object has been given both values, and before any path that returns
  // from the cipher step.
  orvo::core::wipe(keyBytes.get(), keyLength);
  orvo::core::wipe(iv.get(), 8);

  if (encrypt)
    return cipher->initEncrypt(key.get(), mode) ? padAndEncrypt(cipher.get(), data, length)
                                                : nullptr;
  if (*length == 0 || !cipher->initDecrypt(key.get(), mode)) return nullptr;
  return decryptAndUnpad(cipher.get(), data, length);
}

uint8_t* PasswordKeyDerivation::pkcs12Encrypt(const AlgorithmIdentifier* algorithm,
                                              const uint8_t* data, uint64_t* length) {
  return pkcs12Run(algorithm, data, length, true);
}

uint8_t* PasswordKeyDerivation::pkcs12Decrypt(const AlgorithmIdentifier* algorithm,
                                              const uint8_t* data, uint64_t* length) {
  return pkcs12Run(algorithm, data, length, false);
}
