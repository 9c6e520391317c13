// MACs: the keyed-digest frame PasswordBasedMac with its HMAC (RFC 2104,
// through OpenSSL), the password-based key of RFC 4211, and the CBC-MAC
// CipherMac.
//
// The digest and cipher a MAC is given stay the caller's (not owned, kept
// alive by the caller). HMAC runs on OpenSSL's HMAC of the same digest
// algorithm and leaves the caller's digest object untouched; only
// setPassword digests through it. Keys are wiped when replaced or dropped.
#pragma once

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class Cipher;
class DigestInfo;
class Key;
class MessageDigest;
class PBMParameter;

class PasswordBasedMac {
 public:
  PasswordBasedMac() = default;
  virtual ~PasswordBasedMac();
  PasswordBasedMac(const PasswordBasedMac&) = delete;
  PasswordBasedMac& operator=(const PasswordBasedMac&) = delete;

  // Base: drops the parameters and the key.
  virtual void reset();
  // Copy of n bytes as the key; null bytes: no key.
  virtual void setSecret(const uint8_t* bytes, uint32_t n);
  virtual void setPassword(const uint8_t*, uint32_t) {}
  virtual DigestInfo* mac(const uint8_t*, uint32_t) { return nullptr; }
  virtual void update(const uint8_t*, uint32_t) {}
  virtual DigestInfo* final() { return nullptr; }

  void setMessageDigest(MessageDigest* digest);
  // Keeps the digest and a clone of the parameters; false for null ones.
  bool setAlgorithm(MessageDigest* digest, const PBMParameter* parameters);
  uint32_t getMacLength() const { return macLength_; }
  // Clone of the parameters' MAC identifier, or null.
  AlgorithmIdentifier* getMacAlgorithm() const;

 protected:
  virtual void keyChanged() {}
  void replaceKey(uint8_t* bytes, uint32_t n);  // takes a new[] array

  MessageDigest* digest_ = nullptr;
  PBMParameter* parameters_ = nullptr;
  uint8_t* key_ = nullptr;
  uint32_t keyLength_ = 0;
  uint32_t macLength_ = 0;
};

// HMAC over the digest's algorithm with the digest's own block size.
// mac() calls are independent; a streamed MAC is update()... final(), and
// after final() nothing more until reset(). Without a key or a digest
// OpenSSL knows, results are null.
class HMAC : public PasswordBasedMac {
 public:
  HMAC();
  ~HMAC() override;

  // Clears the streaming state; key and parameters stay.
  void reset() override;
  // RFC 4211 base key from the password, the parameters' salt and count.
  // Without parameters the object is left without a key.
  void setPassword(const uint8_t* password, uint32_t n) override;
  DigestInfo* mac(const uint8_t* data, uint32_t n) override;
  void update(const uint8_t* data, uint32_t n) override;
  DigestInfo* final() override;

 private:
  struct State;
  void keyChanged() override;
  bool ready();
  DigestInfo* result(const uint8_t* bytes, uint32_t n) const;

  std::unique_ptr<State> state_;
};

// PBKDF2's pseudo-random function HMAC(password, data) over an OpenSSL
// digest name ("SHA1"); the keyed state of the last password is kept (and
// wiped with the object) so that iterations do not hash the key again.
// Copies share that state. Results are new arrays of length() bytes.
class HmacPrf {
 public:
  explicit HmacPrf(const char* digestName);
  uint8_t* operator()(const uint8_t* password, uint32_t passwordLength, const uint8_t* data,
                      uint32_t dataLength) const;
  uint32_t length() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// CBC-MAC with a block cipher in mode 2 (CBC): the data is zero-padded to
// whole blocks (ISO/IEC 9797-1 method 1; empty data is one zero block) and
// the MAC is the first MAC-length bytes of the last cipher block.
class CipherMac {
 public:
  CipherMac() = default;
  void setCipher(Cipher* cipher) {
    cipher_ = cipher;
    ready_ = false;
  }
  // MAC length 1 to 8; false when it is out of range, no cipher is set or
  // the cipher refuses the key.
  bool init(const Key* key, uint32_t macLength);
  // New array of MAC-length bytes, null without a successful init.
  uint8_t* compute(const uint8_t* data, uint32_t n);
  uint32_t getMacLength() const { return macLength_; }

 private:
  Cipher* cipher_ = nullptr;
  uint32_t macLength_ = 0;
  bool ready_ = false;
};
