// SIGNED { body } records: plain and digesting decodes, signing through a
// SecureBuffer and signature checks over the kept digest.
#include "SignedRecord.h"

#include "AlgorithmIdentifier.h"
#include "AttributeCertificate.h"
#include "Buffer.h"
#include "CertificateSet.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "PkixInternal.h"
#include "SecureBuffer.h"

namespace pkix {

template <typename D, typename B>
SignedRecord<D, B>::~SignedRecord() {
  delete body_;
  delete signatureAlgorithm_;
  delete signature_;
  delete digest_;
}

// The kept digest is left out, so a clone has to go through a digesting decode of its own before
// verifySignature can succeed.
template <typename D, typename B>
D* SignedRecord<D, B>::clone() const {
  auto* c = new D();
  SignedRecord* r = c;
  r->body_ = copyOf(body_);
  r->signatureAlgorithm_ = copyOf(signatureAlgorithm_);
  r->signature_ = copyOf(signature_);
  return c;
}

template <typename D, typename B>
void SignedRecord<D, B>::dropDigest() {
  delete digest_;
  digest_ = nullptr;
}

// The kept digest covers the body bytes of the last decode, so it goes with the old body. A held
// signature stays: clear it with setSignature(nullptr) to have signAndEncodeTagged sign the new
// body.
template <typename D, typename B>
void SignedRecord<D, B>::setBody(const B* body) {
  replaceWithCopy(body_, body);
  dropDigest();
}

template <typename D, typename B>
B* SignedRecord<D, B>::getBody() const {
  return copyOf(body_);
}

// The digest was made after this algorithm was selected on the buffer's device, so it does not
// outlive a change of algorithm.
template <typename D, typename B>
void SignedRecord<D, B>::setSignatureAlgorithmId(const AlgorithmIdentifier* algorithm) {
  replaceWithCopy(signatureAlgorithm_, algorithm);
  dropDigest();
}

template <typename D, typename B>
AlgorithmIdentifier* SignedRecord<D, B>::getSignatureAlgorithm() const {
  return copyOf(signatureAlgorithm_);
}

// The digest stays, because it covers the body alone: another signature can be checked against the
// same decoded bytes.
template <typename D, typename B>
void SignedRecord<D, B>::setSignature(const BitString* signature) {
  replaceWithCopy(signature_, signature);
}

template <typename D, typename B>
BitString* SignedRecord<D, B>::getSignature() const {
  return copyOf(signature_);
}

// Counts the same members that encodeTagged writes, absent ones as 0 bytes. The two must change
// together, or the header length no longer matches the content.
template <typename D, typename B>
uint32_t SignedRecord<D, B>::contentSize(Buffer* b) const {
  return (body_ ? body_->getEncodedSize(b) : 0) +
         (signatureAlgorithm_ ? signatureAlgorithm_->getEncodedSize(b) : 0) +
         (signature_ ? signature_->getEncodedSize(b) : 0);
}

template <typename D, typename B>
uint32_t SignedRecord<D, B>::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

template <typename D, typename B>
void SignedRecord<D, B>::encodeTagged(uint8_t tag, Buffer* b) const {
  b->writeHeader(tag, contentSize(b));
  if (body_) body_->encode(b);
  if (signatureAlgorithm_) signatureAlgorithm_->encode(b);
  if (signature_) signature_->encode(b);
}

// Reports where the encoded body, header included, starts and stops. With a 4-byte header at
// position 0 and 256 content bytes, end is 260; a 203-byte body gives 4 and 207, leaving 53 bytes
// for algorithm and signature. A wrong header leaves the old members in place; a later failure
// leaves those decoded so far.
template <typename D, typename B>
uint8_t SignedRecord<D, B>::decodeImpl(uint8_t tag, Buffer* b, uint32_t* bodyStart,
                                       uint32_t* bodyEnd) {
  uint32_t end = 0;
  if (!readHeaderOf(b, tag, &end)) return 0;
  delete body_;
  delete signatureAlgorithm_;
  delete signature_;
  signatureAlgorithm_ = nullptr;
  signature_ = nullptr;
  dropDigest();
  *bodyStart = b->getPosition();
  body_ = new B();
  // Reaching end here is already a failure, since the algorithm and the signature must still
  // follow.
  if (!body_->decode(b) || b->getPosition() >= end) return 0;
  *bodyEnd = b->getPosition();
  signatureAlgorithm_ = new AlgorithmIdentifier();
  if (!signatureAlgorithm_->decode(b) || b->getPosition() >= end) return 0;
  signature_ = new BitString();
  return signature_->decode(b) && b->getPosition() == end ? 255 : 0;
}

template <typename D, typename B>
uint8_t SignedRecord<D, B>::decodeTagged(uint8_t tag, Buffer* b) {
  uint32_t start = 0, stop = 0;
  return decodeImpl(tag, b, &start, &stop);
}

// The algorithm stands after the body, so the digest can only be made once the whole record is
// decoded, by going back to the noted range. If selecting the algorithm or digesting fails, the
// members stay decoded but no digest is held.
template <typename D, typename B>
uint8_t SignedRecord<D, B>::decodeAndDigestBody(uint8_t tag, SecureBuffer* b) {
  uint32_t start = 0, stop = 0;
  if (!b || !decodeImpl(tag, b, &start, &stop)) return 0;
  if (!b->setSignatureAlgorithm(signatureAlgorithm_)) return 0;
  digest_ = b->digestRange(start, stop);
  return digest_ ? 255 : 0;
}

template <typename D, typename B>
uint8_t SignedRecord<D, B>::signAndEncodeTagged(uint8_t tag, SecureBuffer* b) {
  if (!b) return 0;
  if (!signature_) {
    if (!body_ || !signatureAlgorithm_) return 0;
    // The body is encoded once for signing and again by encodeTagged below, so its encoding must
    // come out the same both times.
    BitString* signature =
        pkix::signAppended(b, *signatureAlgorithm_, [this](Buffer* out) { body_->encode(out); });
    if (!signature) return 0;
    signature_ = signature;
  }
  encodeTagged(tag, b);
  return 255;
}

template <typename D, typename B>
uint8_t SignedRecord<D, B>::verifySignature(CryptoDevice* device,
                                            const SubjectPublicKeyInfo* issuerKey) const {
  if (!digest_ || !device || !issuerKey || !signature_ || !signatureAlgorithm_) return 0;
  if (!device->setSignatureAlgorithm(*signatureAlgorithm_)) return 0;
  return device->verifyDigest(*signature_, *digest_, *issuerKey) ? 255 : 0;
}

// The member definitions are visible only in this source file, so a new record type needs its own
// line here to link.
template class SignedRecord<ExtendedCertificate, ExtendedCertificateInfo>;
template class SignedRecord<AttributeCertificateV1, AttributeCertificateInfoV1>;
template class SignedRecord<AttributeCertificate, AttributeCertificateInfo>;

}  // namespace pkix
