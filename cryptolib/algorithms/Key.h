// In-memory keys: RSA private and public keys, single-DES, two- and
// three-key triple-DES and RC2 secret keys behind one virtual interface.
//
// Ownership: every copy a key hands out (byte arrays, BigIntegers, keys) is
// new memory the caller frees (delete[] for arrays, delete for objects).
// Secret material is wiped when it is replaced or the key is destroyed.
//
// Results: u8 values are 255 (or 1 for decoders) for success/true and 0 for
// failure/false, as everywhere in the library. Decoders read exactly one
// element and fail when its content is not filled exactly by what they
// read; a failed decode leaves what it read in the object.
//
// A decoded key keeps the bytes of its element as received (length forms,
// redundant INTEGER bytes and zero bytes skipped before the header
// included): encode writes them back and getEncodedSize counts them, as
// clones do. Any change to the key drops them, and it is then encoded from
// its values.
#pragma once

#include "BigInteger.h"

#include <cstdint>
#include <memory>

class Buffer;
class RandomGenerator;

enum KeyKind : uint8_t {
  kKeyNone = 0,  // RC2 keys and the base class
  kKeyRsaPrivate = 1,
  kKeyRsaPublic = 2,
  kKeyDes = 3,
  kKeyDes2 = 4,
  kKeyDes3 = 5,
};

class Key {
 public:
  virtual ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // 255 when every value was minimally encoded when decoded.
  virtual uint8_t isEncodingMinimal() const { return 255; }
  virtual uint8_t* getKeyBytes() const { return nullptr; }
  virtual uint32_t getKeyLength() const { return 0; }
  virtual Key* clone() const = 0;
  virtual void encodeComponents(Buffer*) const {}
  virtual uint32_t getComponentsSize(Buffer*) const { return 1; }
  virtual uint8_t decodeComponents(Buffer*) { return 1; }
  virtual void encode(Buffer* b) const = 0;
  virtual uint32_t getEncodedSize(Buffer* b) const = 0;
  virtual uint8_t decode(Buffer* b) = 0;

  uint8_t getKeyKind() const { return keyKind; }

  uint8_t keyKind = kKeyNone;

 protected:
  explicit Key(uint8_t kind) : keyKind(kind) {}

  // Keeps the bytes from start to the read position of b as the received
  // element.
  void keepReceived(const Buffer* b, uint32_t start);
  // Takes a copy of other's received element (for clones).
  void keepReceivedOf(const Key& other);
  // Wipes and frees the received element (it may hold secret values).
  void dropReceived();
  // Writes the received element; false (nothing written) when none is kept.
  bool writeReceived(Buffer* b) const;

  uint8_t* received_ = nullptr;
  uint32_t receivedLength_ = 0;
};

class RSAPublicKey;

// PKCS#1 RSAPrivateKey. The private operation runs through OpenSSL (CRT
// with blinding) on a key object built once from the components.
class RSAPrivateKey : public Key {
 public:
  RSAPrivateKey();
  RSAPrivateKey(const BigInteger& modulus, const BigInteger& publicExponent,
                const BigInteger& privateExponent, const BigInteger& prime1,
                const BigInteger& prime2, const BigInteger& exponent1, const BigInteger& exponent2,
                const BigInteger& coefficient);
  ~RSAPrivateKey() override;

  BigInteger* getModulus() const { return new BigInteger(modulus_); }
  BigInteger* getPublicExponent() const { return new BigInteger(publicExponent_); }
  BigInteger* getPrivateExponent() const { return new BigInteger(privateExponent_); }
  BigInteger* getPrime1() const { return new BigInteger(prime1_); }
  BigInteger* getPrime2() const { return new BigInteger(prime2_); }
  BigInteger* getExponent1() const { return new BigInteger(exponent1_); }
  BigInteger* getExponent2() const { return new BigInteger(exponent2_); }
  BigInteger* getCoefficient() const { return new BigInteger(coefficient_); }
  const BigInteger& modulusRef() const { return modulus_; }
  const BigInteger& publicExponentRef() const { return publicExponent_; }
  uint32_t getVersion() const { return version_; }
  uint32_t getModulusLength() const { return modulus_.byteLength(); }
  uint32_t getPublicExponentLength() const { return publicExponent_.byteLength(); }
  uint32_t getPrivateExponentLength() const { return privateExponent_.byteLength(); }
  uint32_t getPrime1Length() const { return prime1_.byteLength(); }
  uint32_t getPrime2Length() const { return prime2_.byteLength(); }
  uint32_t getExponent1Length() const { return exponent1_.byteLength(); }
  uint32_t getExponent2Length() const { return exponent2_.byteLength(); }
  uint32_t getCoefficientLength() const { return coefficient_.byteLength(); }

  RSAPublicKey* getPublicKey() const;

  // Key generation by OpenSSL's generator (the RandomGenerator argument is
  // not drawn from). The public exponent must be odd, at least 3 and at
  // most 8 bytes long, the size 512 to 16384 bits; prime1 > prime2. False (object unchanged) on
  // refusal or failure.
  bool generate(uint32_t bits, RandomGenerator* generator);
  bool generateWithPublicExponent(uint32_t bits, uint32_t e, RandomGenerator* generator);
  bool generateWithExponentBytes(uint32_t bits, const uint8_t* e, uint32_t n,
                                 RandomGenerator* generator);

  // c^d mod n. False when c is negative or not below n, or the key is
  // incomplete.
  bool privateOperation(const BigInteger& c, BigInteger* result) const;
  // The same on k-byte big-endian blocks (k = modulus length).
  bool privateOperationBytes(const uint8_t* in, uint8_t* out) const;

  Key* clone() const override { return nullptr; }  // never copied
  void encodeComponents(Buffer* b) const override;
  uint32_t getComponentsSize(Buffer* b) const override;
  uint8_t decodeComponents(Buffer* b) override;
  void encode(Buffer* b) const override;
  uint32_t getEncodedSize(Buffer* b) const override;
  uint8_t decode(Buffer* b) override;

 private:
  struct Engine;
  BigInteger* component(int i);
  const BigInteger* component(int i) const;
  uint32_t componentsSize(Buffer* b) const;
  bool componentsValid() const;
  void dropEngine() const;

  uint32_t version_ = 0;
  BigInteger modulus_, publicExponent_, privateExponent_, prime1_, prime2_, exponent1_, exponent2_,
      coefficient_;
  mutable std::unique_ptr<Engine> engine_;
};

// PKCS#1 RSAPublicKey.
class RSAPublicKey : public Key {
 public:
  RSAPublicKey();
  RSAPublicKey(const BigInteger& modulus, const BigInteger& publicExponent);
  ~RSAPublicKey() override;

  BigInteger* getModulus() const { return new BigInteger(modulus_); }
  BigInteger* getPublicExponent() const { return new BigInteger(publicExponent_); }
  const BigInteger& modulusRef() const { return modulus_; }
  const BigInteger& publicExponentRef() const { return publicExponent_; }
  bool setModulusBytes(const uint8_t* bytes, uint32_t n);
  bool setPublicExponentBytes(const uint8_t* bytes, uint32_t n);
  uint32_t getModulusLength() const { return modulus_.byteLength(); }
  uint32_t getPublicExponentLength() const { return publicExponent_.byteLength(); }

  // m^e mod n on k-byte big-endian blocks (k = modulus length). False when
  // the value is not below n or the key is unusable.
  bool publicOperationBytes(const uint8_t* in, uint8_t* out) const;

  uint8_t isEncodingMinimal() const override;
  Key* clone() const override;
  void encode(Buffer* b) const override;
  uint32_t getEncodedSize(Buffer* b) const override;
  uint8_t decode(Buffer* b) override;

 private:
  struct Engine;
  void dropEngine() const;

  BigInteger publicExponent_, modulus_;
  mutable std::unique_ptr<Engine> engine_;
};

// Single-DES and triple-DES keys of 1, 2 or 3 parts of 8 bytes and an 8-byte
// IV. Odd parity is set on bytes 0-6 of each part; byte 7 keeps its value.
// Encoding: BIT STRING { SEQUENCE { BIT STRING part... , BIT STRING iv } },
// every inner string exactly 8 bytes (a missing part is written as an empty
// BIT STRING, which no decoder accepts).
class DesKeyBase : public Key {
 public:
  ~DesKeyBase() override;

  uint8_t* getKeyBytes() const override;  // null unless every part is present
  uint32_t getKeyLength() const override { return 8 * parts_; }
  uint8_t* getIv() const;          // null when absent
  uint8_t getIvByte(int i) const;  // 0 when absent or out of range
  const uint8_t* ivRef() const { return iv_; }
  const uint8_t* partRef(int i) const { return i >= 0 && i < parts_ ? part_[i] : nullptr; }
  uint8_t isWeak() const;
  // Draws the IV, then each part until it is not weak. False when the
  // generator fails or 64 draws in a row were weak.
  bool generate(RandomGenerator* generator);

  void encode(Buffer* b) const override;
  uint32_t getEncodedSize(Buffer* b) const override;
  uint8_t decode(Buffer* b) override;

  // Odd parity on bytes 0-6 of an 8-byte part; returns 7.
  static int setParityOn(uint8_t* part);
  // 255 when the 8 bytes equal a weak or semi-weak key of FIPS PUB 74,
  // parity bits ignored.
  static uint8_t isWeakPart(const uint8_t* part);

 protected:
  DesKeyBase(uint8_t kind, int parts);
  DesKeyBase(uint8_t kind, int parts, const uint8_t* key, const uint8_t* iv);
  void copyFrom(const DesKeyBase& o);
  uint8_t* partCopy(int i) const;
  int setParityPart(int i);
  uint8_t isPartWeak(int i) const;

 private:
  uint32_t contentSize(Buffer* b) const;
  void clearAll();

  int parts_;
  uint8_t* part_[3] = {};
  uint8_t* iv_ = nullptr;
};

class DESKey : public DesKeyBase {
 public:
  DESKey() : DesKeyBase(kKeyDes, 1) {}
  explicit DESKey(const uint8_t* key8) : DesKeyBase(kKeyDes, 1, key8, nullptr) {}
  DESKey(const uint8_t* key8, const uint8_t* iv8) : DesKeyBase(kKeyDes, 1, key8, iv8) {}
  int setParity() { return setParityPart(0); }
  Key* clone() const override;
};

class DES2Key : public DesKeyBase {
 public:
  DES2Key() : DesKeyBase(kKeyDes2, 2) {}
  explicit DES2Key(const uint8_t* key16) : DesKeyBase(kKeyDes2, 2, key16, nullptr) {}
  DES2Key(const uint8_t* key16, const uint8_t* iv8) : DesKeyBase(kKeyDes2, 2, key16, iv8) {}
  int setParityKey1() { return setParityPart(0); }
  int setParityKey2() { return setParityPart(1); }
  uint8_t* getKey1() const { return partCopy(0); }
  uint8_t* getKey2() const { return partCopy(1); }
  uint8_t isKey1Weak() const { return isPartWeak(0); }
  uint8_t isKey2Weak() const { return isPartWeak(1); }
  Key* clone() const override;
};

class DES3Key : public DesKeyBase {
 public:
  DES3Key() : DesKeyBase(kKeyDes3, 3) {}
  explicit DES3Key(const uint8_t* key24) : DesKeyBase(kKeyDes3, 3, key24, nullptr) {}
  DES3Key(const uint8_t* key24, const uint8_t* iv8) : DesKeyBase(kKeyDes3, 3, key24, iv8) {}
  int setParityKey1() { return setParityPart(0); }
  int setParityKey2() { return setParityPart(1); }
  int setParityKey3() { return setParityPart(2); }
  uint8_t* getKey1() const { return partCopy(0); }
  uint8_t* getKey2() const { return partCopy(1); }
  uint8_t* getKey3() const { return partCopy(2); }
  uint8_t isKey1Weak() const { return isPartWeak(0); }
  uint8_t isKey2Weak() const { return isPartWeak(1); }
  uint8_t isKey3Weak() const { return isPartWeak(2); }
  Key* clone() const override;
};

// RC2 key of 1 to 128 bytes with its effective key length in bits (0: the
// cipher takes 8 x key length, at most 1024) and an optional 8-byte IV.
// RC2 keys have no encoding.
class RC2Key : public Key {
 public:
  RC2Key() : Key(kKeyNone) {}
  ~RC2Key() override;

  void setKey(const uint8_t* bytes, uint32_t n);
  uint8_t* getKeyBytes() const override;
  uint32_t getKeyLength() const override { return keyLength_; }
  const uint8_t* keyRef() const { return key_; }
  void setEffectiveBits(uint32_t bits) { effectiveBits_ = bits; }
  uint32_t getEffectiveBits() const { return effectiveBits_; }
  void setIV(const uint8_t* iv8);
  uint8_t* getIV() const;
  const uint8_t* ivRef() const { return iv_; }
  // n random bytes (1 to 128); the IV is dropped. False on failure.
  bool generate(RandomGenerator* generator, uint32_t n);

  Key* clone() const override;
  void encode(Buffer*) const override {}
  uint32_t getEncodedSize(Buffer*) const override { return 1; }
  uint8_t decode(Buffer*) override { return 1; }

 private:
  void clearKey();

  uint8_t* key_ = nullptr;
  uint32_t keyLength_ = 0;
  uint32_t effectiveBits_ = 0;
  uint8_t* iv_ = nullptr;
};
