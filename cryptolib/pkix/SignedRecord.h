// SIGNED { body }: SEQUENCE { body, signatureAlgorithm AlgorithmIdentifier,
// signature BIT STRING }, the shape of the PKCS#6 extended certificate and
// of both attribute certificates (the classes built on this template).
//
// The digesting decoders keep the digest of the body bytes as they stand
// in the buffer, made by the buffer's device in one call; verifySignature
// checks the signature against that digest only. A record without a kept
// digest (decoded plainly, built by setters or cloned: clone never copies
// the digest) is not verified and the device is not called. The digest is
// never encoded.
//
// Decoding is bounded: body, algorithm and signature must fill the SEQUENCE
// (or the caller's implicit tag, which decodeTagged requires) exactly.
//
// Results: decoders, signing and checks give 255 on success and 0 on
// failure; getters return new copies (delete), null when absent; ...Ref
// getters return the stored member; setters store copies, null clears.
#pragma once

#include <cstdint>

class AlgorithmIdentifier;
class BitString;
class Buffer;
class CryptoDevice;
class DigestInfo;
class SecureBuffer;
class SubjectPublicKeyInfo;

namespace pkix {

// Defined in SignedRecord.cpp for the three records that use it.
template <typename Derived, typename Body>
class SignedRecord {
 public:
  SignedRecord() = default;
  ~SignedRecord();
  SignedRecord(const SignedRecord&) = delete;
  SignedRecord& operator=(const SignedRecord&) = delete;

  Derived* clone() const;
  void setSignatureAlgorithmId(const AlgorithmIdentifier* algorithm);
  AlgorithmIdentifier* getSignatureAlgorithm() const;
  const AlgorithmIdentifier* getSignatureAlgorithmRef() const { return signatureAlgorithm_; }
  void setSignature(const BitString* signature);
  BitString* getSignature() const;
  const BitString* getSignatureRef() const { return signature_; }
  // The digest kept by the digesting decoders (null when there is none).
  const DigestInfo* getDigestRef() const { return digest_; }

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const { encodeTagged(0x30, b); }
  void encodeTagged(uint8_t tag, Buffer* b) const;
  uint8_t decode(Buffer* b) { return decodeTagged(0x30, b); }
  uint8_t decodeTagged(uint8_t tag, Buffer* b);

  // Signs the body through the buffer's device (its selected private key)
  // when no signature is held, then appends the record (under the tag).
  // 0 without body or algorithm, or when no signature comes back; the
  // buffer then holds what it held before.
  uint8_t signAndEncode(SecureBuffer* b) { return signAndEncodeTagged(0x30, b); }
  uint8_t signAndEncodeTagged(uint8_t tag, SecureBuffer* b);

  // 255 when the signature verifies with the issuer's key over the kept
  // digest; 0 otherwise, and 0 without calling the device when no digest
  // is kept.
  uint8_t verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey) const;

 protected:
  void setBody(const Body* body);
  Body* getBody() const;
  // Decodes and digests the body bytes through the buffer's device.
  uint8_t decodeAndDigestBody(uint8_t tag, SecureBuffer* b);

  Body* body_ = nullptr;

 private:
  uint32_t contentSize(Buffer* b) const;
  uint8_t decodeImpl(uint8_t tag, Buffer* b, uint32_t* bodyStart, uint32_t* bodyEnd);
  void dropDigest();

  AlgorithmIdentifier* signatureAlgorithm_ = nullptr;
  BitString* signature_ = nullptr;
  DigestInfo* digest_ = nullptr;
};

}  // namespace pkix
