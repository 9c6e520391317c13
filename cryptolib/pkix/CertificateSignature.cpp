// Certificate: digests, signatures and checks through a CryptoDevice.
#include <algorithm>
#include <memory>

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "Certificate.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "PkixInternal.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"

namespace pkix {
// Comparing encodings covers the parameters as well as the OID. Two 15-byte identifiers fill 30
// bytes, and bytes 0 to 14 are compared with 15 to 29. A missing identifier matches nothing, not
// even another missing one.
bool sameEncoding(const AlgorithmIdentifier* a, const AlgorithmIdentifier* b) {
  if (!a || !b) return false;
  // Both encodings in one buffer of their exact size, compared in place.
  Buffer both;
  const uint32_t n = a->getEncodedSize(&both);
  if (n != b->getEncodedSize(&both)) return false;
  both.reserve(2 * n);
  a->encode(&both);
  b->encode(&both);
  // The length is checked first because the split at n holds only if both encoders wrote the size
  // they announced.
  return both.getLength() == 2 * n && std::equal(both.getData(), both.getData() + n, both.getData() + n);
}

namespace {
// A device's signature, refused (null) when it came back without bytes.
BitString* withBytes(BitString* signature) {
  // Takes ownership of the signature: an empty one is freed here, and a null from the device
  // passes through.
  if (signature && !signature->getBytesRef()) {
    delete signature;
    return nullptr;
  }
  return signature;
}
}  // namespace

// Uses the end of the caller's buffer as work space. With 100 bytes already held and a 300-byte
// body, bytes 100 to 399 are signed and the length then returns to 100, whether or not signing
// worked.
BitString* signAppended(SecureBuffer* b, const AlgorithmIdentifier& algorithm,
                        const std::function<void(Buffer*)>& writeBody) {
  const uint32_t start = b->getLength();
  writeBody(b);
  BitString* signature = b->setSignatureAlgorithm(&algorithm) ? b->signFrom(start) : nullptr;
  b->setLength(start);
  return withBytes(signature);
}

BitString* signDigested(const uint8_t* bytes, uint32_t n, const AlgorithmIdentifier& algorithm,
                        CryptoDevice* signer, CryptoDevice* digester) {
  // Both devices need the algorithm before any work: one to choose the digest, the other to sign.
  if (!digester->setSignatureAlgorithm(algorithm) || !signer->setSignatureAlgorithm(algorithm))
    return nullptr;
  std::unique_ptr<DigestInfo> digest(digester->digest(bytes, n));
  if (!digest) return nullptr;
  Buffer info;
  digest->encode(&info);
  return withBytes(signer->signPrehashed(info.getData(), info.getLength()));
}
}  // namespace pkix

// On the body, getSignatureRef gives the algorithm identifier stored inside the signed part, not a
// signature value. False without a body, so both checks stop early in that case.
bool Certificate::algorithmsAgree() const {
  return tbs_ && pkix::sameEncoding(tbs_->getSignatureRef(), signatureAlgorithm_);
}

// The result points into this certificate or into scratch, so it holds only while both stay
// unchanged. Earlier contents of scratch are lost when the body has to be encoded.
bool Certificate::bodyBytes(Buffer* scratch, const uint8_t** bytes, uint32_t* n) const {
  if (tbsBytes_) {
    *bytes = tbsBytes_;
    *n = tbsLength_;
    return true;
  }
  if (!tbs_) return false;
  scratch->clear();
  scratch->reserve(tbs_->getEncodedSize(scratch));
  tbs_->encode(scratch);
  *bytes = scratch->getData();
  *n = scratch->getLength();
  return true;
}

uint8_t Certificate::decodeAndDigestTbs(SecureBuffer* b) {
  uint32_t start = 0, end = 0;
  if (!b || !decodeImpl(b, &start, &end)) return 0;
  // From here on a failure returns 0 but leaves the decoded members in place, without a digest.
  if (!b->setSignatureAlgorithm(signatureAlgorithm_)) return 0;
  // The offsets refer to the buffer just decoded. decodeImpl has already dropped any older digest,
  // so nothing is overwritten.
  tbsDigest_ = b->digestRange(start, end);
  return tbsDigest_ ? 255 : 0;
}

uint8_t Certificate::verifySignature(CryptoDevice* device, const SubjectPublicKeyInfo* issuerKey) {
  if (!device || !issuerKey || !signature_ || !algorithmsAgree()) return 0;
  if (!device->setSignatureAlgorithm(*signatureAlgorithm_)) return 0;
  // The digest does not depend on the issuer key, so trying another key reuses it. It stays even
  // when the check below fails.
  if (!tbsDigest_) {
    SecureBuffer scratch(device, 10);
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    if (!bodyBytes(&scratch, &bytes, &n)) return 0;
    // Received bytes lie outside scratch and must be copied in to be digested; an encoded body is
    // already there.
    if (bytes != scratch.getData()) scratch.setData(bytes, n);
    tbsDigest_ = scratch.digest();
    if (!tbsDigest_) return 0;
  }
  return device->verifyDigest(*signature_, *tbsDigest_, *issuerKey) ? 255 : 0;
}

uint8_t Certificate::verifySignatureOverData(CryptoDevice* device,
                                             const SubjectPublicKeyInfo* issuerKey) {
  if (!device || !issuerKey || !signature_ || !algorithmsAgree()) return 0;
  Buffer scratch(10);
  const uint8_t* bytes = nullptr;
  uint32_t n = 0;
  // A kept digest is not consulted here, as the device gets the full body.
  if (!bodyBytes(&scratch, &bytes, &n)) return 0;
  if (!device->setSignatureAlgorithm(*signatureAlgorithm_)) return 0;
  return device->verify(*signature_, bytes, n, *issuerKey) ? 255 : 0;
}

uint8_t Certificate::signAndEncode(SecureBuffer* b) {
  if (!b) return 0;
  // A signature already held is written as it is, without using the device.
  if (!signature_) {
    if (!tbs_ || !signatureAlgorithm_) return 0;
    // The callback picks the body source in the same order as encode, so the bytes signed are the
    // bytes written.
    BitString* signature = pkix::signAppended(b, *signatureAlgorithm_, [this](Buffer* out) {
      if (tbsBytes_)
        out->putBytes(tbsBytes_, tbsLength_);
      else
        tbs_->encode(out);
    });
    if (!signature) return 0;
    signature_ = signature;
  }
  encode(b);
  return 255;
}

uint8_t Certificate::signAndEncodeWith(Buffer* b, CryptoDevice* signer, CryptoDevice* digester) {
  if (!b || !signer || !digester) return 0;
  if (!signature_) {
    if (!tbs_ || !signatureAlgorithm_) return 0;
    // A separate buffer, because bodyBytes may clear the one it is given and b can already hold
    // the caller's data.
    Buffer body(10);
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    if (!bodyBytes(&body, &bytes, &n)) return 0;
    BitString* signature = pkix::signDigested(bytes, n, *signatureAlgorithm_, signer, digester);
    if (!signature) return 0;
    signature_ = signature;
  }
  encode(b);
  return 255;
}

// Clears b, so its earlier contents are lost. A signature made here stays in the certificate even
// if writing fails, and a second call reuses it.
uint8_t Certificate::savePem(int fd, SecureBuffer* b) {
  if (!b) return 0;
  b->clear();
  if (!signAndEncode(b)) return 0;
  return b->writePemFd(fd, "CERTIFICATE") ? 255 : 0;
}

uint8_t Certificate::loadPem(int fd, SecureBuffer* b) {
  if (!b) return 0;
  b->clear();
  // If loading fails, the certificate's current members are left untouched, as decoding has not
  // begun.
  if (!b->loadPemFd(fd, nullptr, 0)) return 0;
  return decodeAndDigestTbs(b);
}
