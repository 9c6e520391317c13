// Typed "parameters" values of an AlgorithmIdentifier.
#pragma once

#include <cstdint>

class Buffer;
class AlgorithmIdentifier;

class AlgorithmParameter {
 public:
  virtual ~AlgorithmParameter() = default;
  virtual AlgorithmParameter* clone() const = 0;
  virtual void encode(Buffer* b) const = 0;
  virtual uint8_t decode(Buffer* b) = 0;
  virtual uint32_t getEncodedSize(Buffer* b) const = 0;

 protected:
  AlgorithmParameter() = default;
  AlgorithmParameter(const AlgorithmParameter&) = default;
  AlgorithmParameter& operator=(const AlgorithmParameter&) = default;
};

// INTEGER keySize (X.500 rsa, 2.5.8.1.1).
class RSAParameter : public AlgorithmParameter {
 public:
  RSAParameter() = default;
  void setKeySize(uint32_t n) { keySize_ = n; }
  uint32_t getKeySize() const { return keySize_; }
  AlgorithmParameter* clone() const override { return new RSAParameter(*this); }
  void encode(Buffer* b) const override;
  uint8_t decode(Buffer* b) override;
  uint32_t getEncodedSize(Buffer* b) const override;

 private:
  uint32_t keySize_ = 0;
};

// The IV of desCBC and des-ede3-cbc. Two forms are read: SEQUENCE { OCTET
// STRING iv }, which a new parameter writes, and the bare OCTET STRING iv of
// RFC 3370 and RFC 8018, which openssl and other peers write. A decoded
// parameter is written again in the form it was read in.
class DESParameter : public AlgorithmParameter {
 public:
  DESParameter() = default;
  DESParameter(const DESParameter& o);
  DESParameter& operator=(const DESParameter&) = delete;
  ~DESParameter() override;
  void setIv(const uint8_t* iv8) { setIv(iv8, 8); }
  void setIv(const uint8_t* iv, uint32_t n);
  uint8_t* getIv() const;
  uint32_t getIvLength() const { return ivLength_; }
  AlgorithmParameter* clone() const override { return new DESParameter(*this); }
  void encode(Buffer* b) const override;
  uint8_t decode(Buffer* b) override;
  uint32_t getEncodedSize(Buffer* b) const override;

 private:
  uint8_t* iv_ = nullptr;
  uint32_t ivLength_ = 0;
  bool bare_ = false;  // read as a bare OCTET STRING
};

// PKCS#5 PBEParameter: SEQUENCE { OCTET STRING salt, INTEGER iterationCount }.
class PBEParameter : public AlgorithmParameter {
 public:
  PBEParameter() = default;
  PBEParameter(const PBEParameter& o);
  PBEParameter& operator=(const PBEParameter&) = delete;
  ~PBEParameter() override;
  void setSalt(const uint8_t* salt8) { setSalt(salt8, 8); }
  void setSalt(const uint8_t* salt, uint32_t n);
  uint8_t* getSalt() const;
  uint32_t getSaltLength() const { return saltLength_; }
  void setIterationCount(uint32_t n) { iterationCount_ = n; }
  uint32_t getIterationCount() const { return iterationCount_; }
  AlgorithmParameter* clone() const override { return new PBEParameter(*this); }
  void encode(Buffer* b) const override;
  uint8_t decode(Buffer* b) override;
  uint32_t getEncodedSize(Buffer* b) const override;

 private:
  uint8_t* salt_ = nullptr;
  uint32_t iterationCount_ = 0;
  uint32_t saltLength_ = 0;
};

// RFC 4211 PBMParameter: SEQUENCE { salt, owf, iterationCount, mac }.
class PBMParameter : public AlgorithmParameter {
 public:
  PBMParameter() = default;
  PBMParameter(const PBMParameter& o);
  PBMParameter& operator=(const PBMParameter&) = delete;
  ~PBMParameter() override;
  void setSalt(const uint8_t* salt, uint32_t n);
  uint8_t* getSalt() const;
  uint32_t getSaltLength() const { return saltLength_; }
  void setOwf(const char* oidText);
  void setMac(const char* oidText);
  void setOwf(const AlgorithmIdentifier* id);
  void setMac(const AlgorithmIdentifier* id);
  AlgorithmIdentifier* getOwf() const;
  AlgorithmIdentifier* getMac() const;
  void setIterationCount(uint32_t n) { iterationCount_ = n; }
  uint32_t getIterationCount() const { return iterationCount_; }
  static uint32_t peekSequenceLength(Buffer* b);
  AlgorithmParameter* clone() const override { return new PBMParameter(*this); }
  // Encodes only with both identifiers set.
  void encode(Buffer* b) const override;
  uint8_t decode(Buffer* b) override;
  uint32_t getEncodedSize(Buffer* b) const override;

 private:
  uint32_t contentSize(Buffer* b) const;

  uint8_t* salt_ = nullptr;
  AlgorithmIdentifier* owf_ = nullptr;
  uint32_t iterationCount_ = 0;
  AlgorithmIdentifier* mac_ = nullptr;
  uint32_t saltLength_ = 0;
};

// The parameters of an algorithm without a parameter class here, kept as
// the one DER element they are and never read: they are written back as
// they came, and a reader that meets them knows they were not understood
// (AlgorithmIdentifier::decodeKeepingParameters).
class UnreadParameter : public AlgorithmParameter {
 public:
  UnreadParameter() = default;
  UnreadParameter(const UnreadParameter& o);
  UnreadParameter& operator=(const UnreadParameter&) = delete;
  ~UnreadParameter() override;
  const uint8_t* getBytesRef() const { return der_; }
  uint32_t getLength() const { return length_; }
  AlgorithmParameter* clone() const override { return new UnreadParameter(*this); }
  void encode(Buffer* b) const override;
  // One whole element (definite length), its header and content kept.
  uint8_t decode(Buffer* b) override;
  uint32_t getEncodedSize(Buffer* b) const override;

 private:
  uint8_t* der_ = nullptr;
  uint32_t length_ = 0;
};
