// Message digests: MD5, SHA-1, RIPEMD-160 and SHA-256/384/512. Results
// leave the object as a DigestInfo carrying the algorithm identifier.
#pragma once

#include <cstdint>
#include <memory>

class AlgorithmIdentifier;
class DigestInfo;

class MessageDigest {
 public:
  virtual ~MessageDigest();
  virtual void reset();
  virtual void update(const uint8_t* data, uint32_t n);
  // New DigestInfo (delete); null on failure or when already finished.
  virtual DigestInfo* final();
  // One-shot digest; see the classes for the chaining rules.
  virtual DigestInfo* digest(const uint8_t* data, uint32_t n);
  virtual uint32_t getDigestLength() const { return 0; }
  virtual void reserved1() {}
  virtual void reserved2() {}

  uint8_t getAlgorithmId() const { return id_; }
  AlgorithmIdentifier* getAlgorithmIdentifier() const;
  static uint32_t digestLengthForId(uint8_t id);
  static uint32_t digestLengthForOid(const char* oid);
  // OpenSSL's name of the digest of an algorithm id ("SHA1"...); null for
  // none.
  static const char* evpNameForId(uint8_t id);

 protected:
  MessageDigest();
  MessageDigest(uint8_t id, const char* oid);
  DigestInfo* makeResult(const uint8_t* bytes, uint32_t n) const;

  uint8_t id_ = 0;
  AlgorithmIdentifier* algorithm_ = nullptr;
};

// MD5 and RIPEMD-160: digest() always resets first and gives the standard
// digest of the data alone.
class EvpDigest : public MessageDigest {
 public:
  ~EvpDigest() override;
  void reset() override;
  void update(const uint8_t* data, uint32_t n) override;
  DigestInfo* final() override;
  DigestInfo* digest(const uint8_t* data, uint32_t n) override;
  uint32_t getDigestLength() const override { return length_; }

 protected:
  EvpDigest(uint8_t id, const char* oid, const char* evpName, uint32_t length);

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint32_t length_;
};

class MD5 : public EvpDigest {
 public:
  MD5();
};

class RIPEMD160 : public EvpDigest {
 public:
  RIPEMD160();
};

// The SHA family keeps its raw chaining value. digest() does not reset: on
// a fresh or reset object it gives the standard digest; called again, it
// continues from the chaining value the previous call left (the chain that
// stored password-based formulas depend on).
class ShaDigest : public MessageDigest {
 public:
  ~ShaDigest() override;
  void reset() override;
  void update(const uint8_t* data, uint32_t n) override;
  DigestInfo* final() override;
  DigestInfo* digest(const uint8_t* data, uint32_t n) override;
  uint32_t getDigestLength() const override { return length_; }

 protected:
  enum class Kind { Sha1, Sha256, Sha384, Sha512 };
  ShaDigest(uint8_t id, const char* oid, Kind kind, uint32_t length);

 private:
  struct State;
  std::unique_ptr<State> state_;
  Kind kind_;
  uint32_t length_;
  uint64_t byteCount_ = 0;
  bool finished_ = false;
};

class SHA1 : public ShaDigest {
 public:
  SHA1();
};

class SHA256 : public ShaDigest {
 public:
  SHA256();
};

class SHA384 : public ShaDigest {
 public:
  SHA384();
};

class SHA512 : public ShaDigest {
 public:
  SHA512();
};
