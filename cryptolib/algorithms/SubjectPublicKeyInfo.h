// X.509 SubjectPublicKeyInfo: SEQUENCE { AlgorithmIdentifier, BIT STRING }
// whose BIT STRING (0 unused bits) holds the key's own encoding, filled by
// it exactly; an empty BIT STRING stands for "no key".
//
// Algorithm to key class: rsaEncryption (1.2.840.113549.1.1.1) and X.500
// rsa (2.5.8.1.1) give RSAPublicKey; OIW DES ECB/CBC/CFB (1.3.14.3.2.6, .7,
// .9) give DESKey; des-ede3-cbc (1.2.840.113549.3.7) and 1.2.840.113549.3.8
// give DES3Key. Any other algorithm with a key fails to decode.
//
// A decoded record keeps its bytes as received: encode (or encodeTagged
// with the tag it was read under) writes them back and getEncodedSize
// counts them. setAlgorithm and setKey drop them.
#pragma once

#include <cstdint>

class AlgorithmIdentifier;
class Buffer;
class Key;

class SubjectPublicKeyInfo {
 public:
  SubjectPublicKeyInfo() = default;
  ~SubjectPublicKeyInfo();
  SubjectPublicKeyInfo(const SubjectPublicKeyInfo&) = delete;
  SubjectPublicKeyInfo& operator=(const SubjectPublicKeyInfo&) = delete;

  SubjectPublicKeyInfo* clone() const;

  void setAlgorithm(const AlgorithmIdentifier* algorithm);  // a clone; null clears
  void setAlgorithm(const char* oid);                       // null clears
  AlgorithmIdentifier* getAlgorithm() const;
  const AlgorithmIdentifier* getAlgorithmRef() const { return algorithm_; }
  char* getAlgorithmOid() const;  // new text (delete[]) or null

  // Stores a clone of the key (an RSAPrivateKey clones to null: no key).
  void setKey(const Key* key);
  // A clone of the key when the algorithm is one of the table; else null.
  Key* getKey() const;
  const Key* getKeyRef() const { return key_; }
  // RSA: modulus bytes; DES: the key's length; 0 otherwise.
  uint32_t getKeyLength() const;
  uint8_t isKeyEncodingMinimal() const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  void encodeTagged(uint8_t tag, Buffer* b) const;
  // 1 on success, 0 on failure (what was read stays in the object).
  uint8_t decode(Buffer* b);
  uint8_t decodeTagged(uint8_t tag, Buffer* b);

  // Key class of an algorithm: 0 none, else the KeyKind of the class.
  static uint8_t keyKindForAlgorithm(const AlgorithmIdentifier* algorithm);

 private:
  uint32_t contentSize(Buffer* b) const;
  void encodeContent(Buffer* b) const;
  uint8_t decodeImpl(Buffer* b, uint8_t tag);
  void dropReceived();
  bool receivedUnder(uint8_t tag) const { return received_ && receivedTag_ == tag; }

  AlgorithmIdentifier* algorithm_ = nullptr;
  Key* key_ = nullptr;
  uint8_t* received_ = nullptr;
  uint32_t receivedLength_ = 0;
  uint8_t receivedTag_ = 0;
};
