// Public-key primitive interface and qsRSA, RSA with the PKCS#1 v1.5 block
// formats (type 1 for private-key operations, type 2 for public-key ones).
//
// The operation is chosen by the key's class: an RSAPrivateKey gets the
// private operation (OpenSSL, blinded), an RSAPublicKey m^e mod n; any other
// key gives null. k is the modulus length in bytes; every RSA result is
// exactly k bytes. Inputs are refused (null) when longer than k or, as a
// number, not below the modulus. Lengths are in/out: the input length on
// entry, the result's length on success (unchanged on failure). Results are
// new arrays (delete[]).
#pragma once

#include <cstdint>

class Key;
class RandomGenerator;
class RSAPublicKey;

class Crypto {
 public:
  Crypto() = default;
  // Borrows the caller's generator.
  explicit Crypto(RandomGenerator* generator) : generator_(generator), borrowed_(255) {}
  virtual ~Crypto();
  Crypto(const Crypto&) = delete;
  Crypto& operator=(const Crypto&) = delete;

  virtual uint8_t* encrypt(const uint8_t*, uint64_t*, const Key*) { return nullptr; }
  virtual uint8_t* decrypt(const uint8_t*, uint64_t*, const Key*) { return nullptr; }
  virtual int32_t getModulusLength(const Key*) const { return 0; }

  uint8_t getAlgorithmKind() const { return kind_; }

 protected:
  uint8_t kind_ = 0;
  RandomGenerator* generator_ = nullptr;
  uint8_t borrowed_ = 0;  // 0: owned and deleted with the object
};

class qsRSA : public Crypto {
 public:
  // Owns a generator of the base class, which yields nothing: public-key
  // encrypt (type 2) then gives null.
  qsRSA();
  explicit qsRSA(RandomGenerator* generator);

  // Type 1 block (private key) or type 2 block (public key, padding from
  // the generator) around at most k - 11 bytes; k >= 12.
  uint8_t* encrypt(const uint8_t* data, uint64_t* length, const Key* key) override;
  // Private key: expects type 2 (checked in constant time); public key:
  // type 1 with at least 8 padding bytes. Null on any bad block.
  uint8_t* decrypt(const uint8_t* data, uint64_t* length, const Key* key) override;
  int32_t getModulusLength(const Key* key) const override;

  // Raw RSA of the data right-aligned in k bytes.
  uint8_t* encryptRaw(const uint8_t* data, uint64_t* length, const Key* key);
  uint8_t* decryptRaw(const uint8_t* data, uint64_t* length, const Key* key);
  // Private key only: the data at the start of a k-byte zero block.
  uint8_t* privateKeyOperation(const uint8_t* data, uint64_t* length, const Key* key);
  uint8_t* publicKeyOperation(const uint8_t* data, uint64_t* length, const RSAPublicKey* key);

 private:
  // The RSA operation of the key on a k-byte block; false on failure.
  bool operate(const Key* key, const uint8_t* in, uint8_t* out) const;
  uint8_t* rawRightAligned(const uint8_t* data, uint64_t* length, const Key* key);
};
