// Private-key containers: PKCS#8 PrivateKeyInfo around a Key, and PKCS#8
// EncryptedPrivateKeyInfo holding a PrivateKeyInfo encrypted under a
// password-based algorithm. Both also read and write a PEM file labelled
// "RSA PRIVATE KEY".
//
// PrivateKeyInfo DER: SEQUENCE { INTEGER version (0 or 1), AlgorithmIdentifier,
// OCTET STRING key, [0] IMPLICIT attributes OPTIONAL, [1] publicKey OPTIONAL }.
// The OCTET STRING holds the key's own encoding: PKCS#1 RSAPrivateKey for
// rsaEncryption (1.2.840.113549.1.1.1) and X.500 rsa (2.5.8.1.1), the DES key
// encoding for desCBC (1.3.14.3.2.7) and des-ede3-cbc (1.2.840.113549.3.7);
// any other algorithm is refused. The key must end exactly at the end of the
// OCTET STRING and the record exactly at the end of its SEQUENCE. A [1]
// publicKey (RFC 5958) is read over and not kept; anything else fails.
//
// Key ownership: the container never frees its key. setPrivateKey stores
// the caller's pointer; a key that decode or loadPem makes belongs to the
// caller on success (getPrivateKey, then delete), and is wiped and freed by
// the container when the decode fails. A clone carries a new copy of the
// key, which the caller frees the same way; it has no RSA key (RSA private
// keys are never copied).
//
// EncryptedPrivateKeyInfo DER: SEQUENCE { AlgorithmIdentifier, OCTET STRING
// encryptedData } (a BIT STRING without unused bits is also read), nothing
// after it.
//
// Results: 255 or 1 for success, 0 for failure; getters return new copies
// (delete / delete[]), null when absent. Scratch buffers given to the PEM
// and encryption routines are wiped before they return.
#pragma once

#include <cstddef>
#include <cstdint>

class AlgorithmIdentifier;
class AlgorithmParameter;
class AttributeSet;
class Buffer;
class Key;
class SecureBuffer;
class Unicode;

class PrivateKeyInfo {
 public:
  PrivateKeyInfo() = default;
  ~PrivateKeyInfo();  // frees the identifier and the attributes, not the key
  PrivateKeyInfo(const PrivateKeyInfo&) = delete;
  PrivateKeyInfo& operator=(const PrivateKeyInfo&) = delete;

  PrivateKeyInfo* clone() const;

  void setVersion(uint32_t version) { version_ = version; }
  uint32_t getVersion() const { return version_; }
  void setPrivateKeyAlgorithm(const char* oid);  // null clears
  char* getPrivateKeyAlgorithm() const;          // dotted text, null when absent
  const AlgorithmIdentifier* getPrivateKeyAlgorithmRef() const { return algorithm_; }
  void setPrivateKey(Key* key) { key_ = key; }  // borrowed
  Key* getPrivateKey() const { return key_; }
  void setAttributes(const AttributeSet* attributes);  // a copy; null clears
  AttributeSet* getAttributes() const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b);

  // PEM "RSA PRIVATE KEY" holding the PKCS#1 RSAPrivateKey of an RSA key
  // (version 0). 255, or 0 when the key is not an RSA private key or the
  // write fails.
  uint8_t savePem(int fd, Buffer* scratch) const;
  // Reads a PEM RSAPrivateKey. With a label that contains "RSA" a new
  // RSAPrivateKey is made (the caller's on success) and the algorithm set to
  // rsaEncryption; otherwise the key already set reads the components. A
  // file without its END line, or with encryption headers, fails.
  uint8_t loadPem(int fd, Buffer* scratch);

 private:
  uint32_t contentSize(Buffer* b) const;
  uint8_t decodeKey(Buffer* b, Key* key);

  uint32_t version_ = 0;
  AlgorithmIdentifier* algorithm_ = nullptr;
  Key* key_ = nullptr;  // borrowed
  AttributeSet* attributes_ = nullptr;
};

class EncryptedPrivateKeyInfo {
 public:
  EncryptedPrivateKeyInfo() = default;
  ~EncryptedPrivateKeyInfo();
  EncryptedPrivateKeyInfo(const EncryptedPrivateKeyInfo&) = delete;
  EncryptedPrivateKeyInfo& operator=(const EncryptedPrivateKeyInfo&) = delete;

  EncryptedPrivateKeyInfo* clone() const;

  void setEncryptionAlgorithm(const char* oid);                       // null clears
  void setEncryptionAlgorithm(const AlgorithmIdentifier* algorithm);  // a copy; null clears
  AlgorithmIdentifier* getEncryptionAlgorithm() const;
  const AlgorithmIdentifier* getEncryptionAlgorithmRef() const { return algorithm_; }
  char* getEncryptionAlgorithmOid() const;
  // A copy of the parameters goes to the identifier (made empty when
  // there is none).
  void setEncryptionParameters(const AlgorithmParameter* parameters);
  AlgorithmParameter* getEncryptionParameters() const;
  void setEncryptedData(const uint8_t* bytes, size_t n);  // a copy; null clears
  uint8_t* getEncryptedData() const;                      // null when there is none or it is empty
  const uint8_t* getEncryptedDataRef() const { return data_; }
  size_t getEncryptedDataLength() const { return dataLength_; }

  // Encrypts the PrivateKeyInfo's encoding with the identifier's
  // password-based algorithm on the buffer's device under the password
  // bytes as given: the new encrypted data (also stored; the caller frees
  // the returned copy), or null with the old data gone.
  uint8_t* encrypt(const PrivateKeyInfo* info, SecureBuffer* scratch, const uint8_t* password,
                   uint32_t passwordLength);
  // The password as PKCS#12 forms it (BMP units, big-endian, with the zero
  // terminator: 2 x characters + 2 bytes), then decryptBytes.
  PrivateKeyInfo* decrypt(SecureBuffer* scratch, const Unicode* password);
  // A new PrivateKeyInfo the caller frees with its key, or null when the
  // device cannot decrypt (wrong password, unknown algorithm) or the
  // plaintext is not exactly one PrivateKeyInfo.
  PrivateKeyInfo* decryptBytes(SecureBuffer* scratch, const uint8_t* password,
                               uint32_t passwordLength);

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b);
  uint32_t getDEREncodedSize(Buffer* b) const { return getEncodedSize(b); }
  void encodeDER(Buffer* b) const { encode(b); }
  uint8_t decodeDER(Buffer* b) { return decode(b); }

  // PEM "RSA PRIVATE KEY" holding the DER form; loadPem does not look at
  // the label. 255 / 0.
  uint8_t savePem(int fd, Buffer* scratch) const;
  uint8_t loadPem(int fd, Buffer* scratch);

 private:
  uint32_t contentSize(Buffer* b) const;

  AlgorithmIdentifier* algorithm_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t dataLength_ = 0;
};
