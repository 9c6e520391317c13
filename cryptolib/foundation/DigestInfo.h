// PKCS#1 DigestInfo and a whole-byte BIT STRING value.
#pragma once

#include <cstdint>

class AlgorithmIdentifier;
class Buffer;

class DigestInfo {
 public:
  DigestInfo() = default;
  ~DigestInfo();
  DigestInfo(const DigestInfo&) = delete;
  DigestInfo& operator=(const DigestInfo&) = delete;

  DigestInfo* clone() const;
  AlgorithmIdentifier* getDigestAlgorithm() const;
  const AlgorithmIdentifier* getDigestAlgorithmRef() const { return digestAlgorithm_; }
  char* getDigestAlgorithmText() const;
  void setDigestAlgorithm(const AlgorithmIdentifier* id);
  uint8_t* getDigest() const;
  const uint8_t* getDigestRef() const { return digest_; }
  uint32_t getDigestLength() const { return digestLength_; }
  void setDigest(const uint8_t* bytes, uint32_t n);
  // Takes ownership of a digest array allocated with new[].
  void adoptDigest(uint8_t* bytes, uint32_t n);
  uint8_t equals(const DigestInfo& other) const;
  void setParametersPresent(uint8_t flag);
  uint8_t getParametersPresent() const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);

 private:
  AlgorithmIdentifier* digestAlgorithm_ = nullptr;
  uint8_t* digest_ = nullptr;
  uint32_t digestLength_ = 0;
};

class BitString {
 public:
  BitString() = default;
  BitString(const uint8_t* bytes, uint32_t n);
  ~BitString();
  BitString(const BitString&) = delete;
  BitString& operator=(const BitString&) = delete;

  BitString* clone() const { return new BitString(bytes_, length_); }
  void set(const uint8_t* bytes, uint32_t n);
  uint8_t* getBytes() const;
  const uint8_t* getBytesRef() const { return bytes_; }
  uint32_t getLength() const { return length_; }
  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  // A BIT STRING of whole bytes (0 unused bits), as signature values are;
  // a count of 1 to 7, or another element (a NULL in its place), fails and
  // leaves the value as it was.
  bool decode(Buffer* b);

 private:
  uint8_t* bytes_ = nullptr;
  uint32_t length_ = 0;
};
