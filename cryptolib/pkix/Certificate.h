// X.509 certificate (RFC 5280): the signed body, the signature algorithm and
// the signature value.
//
// A decoded certificate keeps the body bytes exactly as received: encode
// writes them back and signature checks digest them (a body made or replaced
// through the setters is encoded from its members instead). The digest kept
// by decodeAndDigestTbs, or by the first verifySignature, belongs to those
// bytes and that algorithm: the setters of the body and of the algorithm
// drop it.
//
// Decoding is bounded: the body, the algorithm and the signature must fill
// the outer SEQUENCE exactly.
//
// Results: decoders and checks give 255 (or 1) on success, 0 on failure;
// getters return new copies (delete / delete[]), null when absent.
#pragma once

#include <cstdint>

#include "RecordList.h"

class AlgorithmIdentifier;
class BitString;
class Buffer;
class CryptoDevice;
class DigestInfo;
class SecureBuffer;
class SubjectPublicKeyInfo;
class TBSCertificate;

class Certificate {
 public:
  Certificate() = default;
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  Certificate* clone() const;

  TBSCertificate* getTBSCertificate() const;
  const TBSCertificate* getTBSCertificateRef() const { return tbs_; }
  // Replaces the body (a copy; null clears); drops the received bytes and
  // the kept digest.
  void setTBSCertificate(const TBSCertificate* tbs);
  AlgorithmIdentifier* getSignatureAlgorithm() const;
  const AlgorithmIdentifier* getSignatureAlgorithmRef() const { return signatureAlgorithm_; }
  // Both drop the kept digest.
  void setSignatureAlgorithm(const AlgorithmIdentifier* algorithm);
  void setSignatureAlgorithmText(const char* dotted);
  BitString* getSignature() const;
  const BitString* getSignatureRef() const { return signature_; }
  const DigestInfo* getTbsDigestRef() const { return tbsDigest_; }
  // The body bytes as received (null for a certificate built by setters).
  const uint8_t* getTbsBytesRef() const { return tbsBytes_; }
  uint32_t getTbsBytesLength() const { return tbsLength_; }

  // 255 when the subject key's integers are minimal (or there is no body).
  uint8_t isKeyEncodingMinimal() const;

  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  uint8_t decode(Buffer* b);

  // Decodes from the buffer and keeps the digest of the body bytes as they
  // stand in it, made by the buffer's device with the signature algorithm's
  // digest. 0 when the decode or the digest fails.
  uint8_t decodeAndDigestTbs(SecureBuffer* b);

  // Signs the body through the buffer's device (its selected private key)
  // when no signature is held, then appends the certificate to the buffer.
  // 255, or 0 when signing fails (the buffer is then as it was).
  uint8_t signAndEncode(SecureBuffer* b);
  // The same with two devices: the digester digests the body, the signer
  // signs the DigestInfo. 255 or 0.
  uint8_t signAndEncodeWith(Buffer* b, CryptoDevice* signer, CryptoDevice* digester);
  // Writes the signed certificate as PEM ("CERTIFICATE") to the descriptor.
  uint8_t savePem(int fd, SecureBuffer* b);
  // Reads a PEM certificate (any label) and decodes it keeping the digest.
  uint8_t loadPem(int fd, SecureBuffer* b);

  // Checks the signature with the issuer's key through the device: over the
  // kept digest, else over the received body bytes (digested now and kept),
  // else over the encoding of a body built by setters. 0 when the signature
  // does not verify or the check cannot run (no body, no signature, an
  // unknown algorithm, or a body algorithm other than the outer one).
  uint8_t verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey);
  // The same check handing the device the body bytes; nothing is kept.
  uint8_t verifySignatureOverData(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey);

  // Italian description for the user (new text, delete[]): the body's
  // description, then the signature algorithm.
  char* describe() const;

 private:
  void dropDigest();
  void dropBody();
  uint32_t bodySize(Buffer* b) const;
  uint32_t contentSize(Buffer* b) const;
  // The bytes a check covers: the received body, else the body's encoding
  // into scratch. False when there is none.
  bool bodyBytes(Buffer* scratch, const uint8_t** bytes, uint32_t* n) const;
  bool algorithmsAgree() const;
  uint8_t decodeImpl(Buffer* b, uint32_t* bodyStart, uint32_t* bodyEnd);

  TBSCertificate* tbs_ = nullptr;
  AlgorithmIdentifier* signatureAlgorithm_ = nullptr;
  BitString* signature_ = nullptr;
  DigestInfo* tbsDigest_ = nullptr;
  uint8_t* tbsBytes_ = nullptr;
  uint32_t tbsLength_ = 0;
};

// SEQUENCE OF Certificate: CA certificate lists and the certificates of a
// basic OCSP response.
class Certificates : public RecordList<Certificates, Certificate, 0x30> {
 public:
  using RecordList::RecordList;
};
