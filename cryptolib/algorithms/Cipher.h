// Symmetric block ciphers: DES (single, two- and three-key EDE under one set
// of numbered modes) and RC2, over the shared symmetric core.
//
// A cipher is initialised with a key and a mode, then enciphers or
// deciphers whole messages, each call on its own from the IV loaded at
// init. Results are new arrays of the input's length (delete[]), null on
// failure: no successful init, a mode that selects nothing, a length the
// mode cannot take. No padding is done here.
#pragma once

#include <cstdint>

class Key;

class Cipher {
 public:
  virtual ~Cipher() = default;
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // False when the key does not fit the mode (class, sizes, IV); the
  // cipher is then left without a key.
  virtual bool initDecrypt(const Key*, uint8_t mode) {
    mode_ = mode;
    return false;
  }
  virtual bool initEncrypt(const Key*, uint8_t mode) {
    mode_ = mode;
    return false;
  }
  virtual uint8_t* encrypt(const uint8_t*, uint32_t) { return nullptr; }
  virtual uint8_t* decrypt(const uint8_t*, uint32_t) { return nullptr; }
  virtual uint32_t getOutputLength(uint32_t) const { return 0; }

  uint8_t getMode() const { return mode_; }

 protected:
  Cipher() = default;
  uint8_t mode_ = 0;
};

// DES modes:
//   1 DES ECB, 2 DES CBC, 3 DES CFB-8             (DESKey)
//   5 EDE ECB, 6 EDE CBC, 7 three CFB-8 passes   (DES2Key: K1 K2 K1)
//   8 EDE ECB, 9 EDE CBC, 10 three CFB-8 passes  (DES3Key: K1 K2 K3)
// ECB and CBC take multiples of 8 bytes; CFB-8 any length. Modes 7 and 10
// encipher as CFB-8 encryption under K1, CFB-8 decryption under K2 and CFB-8
// encryption under K3, each pass from the IV (not des-ede3-cfb8).
// Both inits do the same; the call chooses the direction.
class DES : public Cipher {
 public:
  DES() = default;
  ~DES() override;
  bool initDecrypt(const Key* key, uint8_t mode) override { return init(key, mode); }
  bool initEncrypt(const Key* key, uint8_t mode) override { return init(key, mode); }
  uint8_t* encrypt(const uint8_t* data, uint32_t n) override;
  uint8_t* decrypt(const uint8_t* data, uint32_t n) override;
  uint32_t getOutputLength(uint32_t n) const override { return n; }

 private:
  bool init(const Key* key, uint8_t mode);
  uint8_t* run(const uint8_t* data, uint32_t n, bool encrypt) const;
  void clear();

  uint8_t key_[24] = {};
  uint32_t keyLength_ = 0;  // 0: no usable key
  uint8_t iv_[8] = {};
};

// RC2 modes: 2 CBC from the key's IV (zero when the key has none), any
// other ECB. Effective key bits:
// the key's, or 8 x key length (at most 1024) when it has none. ECB takes
// multiples of 8 bytes; CBC enciphers the whole blocks and gives zeros for
// the last n mod 8 bytes.
class RC2 : public Cipher {
 public:
  RC2() = default;
  ~RC2() override;
  bool initDecrypt(const Key* key, uint8_t mode) override { return init(key, mode); }
  bool initEncrypt(const Key* key, uint8_t mode) override { return init(key, mode); }
  uint8_t* encrypt(const uint8_t* data, uint32_t n) override;
  uint8_t* decrypt(const uint8_t* data, uint32_t n) override;
  uint32_t getOutputLength(uint32_t n) const override { return (n + 7) / 8 * 8; }

 private:
  bool init(const Key* key, uint8_t mode);
  uint8_t* run(const uint8_t* data, uint32_t n, bool encrypt) const;
  void clear();

  uint8_t key_[128] = {};
  uint32_t keyLength_ = 0;
  uint32_t effectiveBits_ = 0;
  uint8_t iv_[8] = {};
};
