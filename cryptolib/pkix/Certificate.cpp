/*
 * Holds one X.509 certificate as separately owned parts and converts it to and from DER. Decoding
 * fills the parts and also copies the body bytes out of the buffer; encoding prefers that copy
 * over the body object, so a received certificate is written back with the very bytes its
 * signature covers. Setters that change the body or the algorithm discard what was derived from
 * the old value. Parts are cloned on the way in and out, so each certificate frees only its own.
 */
#include "Certificate.h"

#include <string>

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "DigestInfo.h"
#include "HeapCopy.h"
#include "TBSCertificate.h"

Certificate::~Certificate() {
  delete tbs_;
  delete signatureAlgorithm_;
  delete signature_;
  delete tbsDigest_;
  delete[] tbsBytes_;
}

Certificate* Certificate::clone() const {
  auto* c = new Certificate();
  if (tbs_) c->tbs_ = tbs_->clone();
  if (signatureAlgorithm_) c->signatureAlgorithm_ = signatureAlgorithm_->clone();
  if (signature_) c->signature_ = signature_->clone();
  if (tbsDigest_) c->tbsDigest_ = tbsDigest_->clone();
  c->tbsBytes_ = foundation::copyBytes(tbsBytes_, tbsLength_);
  c->tbsLength_ = tbsLength_;
  return c;
}

void Certificate::dropDigest() {
  delete tbsDigest_;
  tbsDigest_ = nullptr;
}

void Certificate::dropBody() {
  delete[] tbsBytes_;
  tbsBytes_ = nullptr;
  tbsLength_ = 0;
}

TBSCertificate* Certificate::getTBSCertificate() const { return tbs_ ? tbs_->clone() : nullptr; }

void Certificate::setTBSCertificate(const TBSCertificate* tbs) {
  // The copy is made before the old body is freed, so passing this certificate's own
  // getTBSCertificateRef() works.
  TBSCertificate* fresh = tbs ? tbs->clone() : nullptr;
  delete tbs_;
  tbs_ = fresh;
  dropBody();
  dropDigest();
}

AlgorithmIdentifier* Certificate::getSignatureAlgorithm() const {
  return signatureAlgorithm_ ? signatureAlgorithm_->clone() : nullptr;
}

void Certificate::setSignatureAlgorithm(const AlgorithmIdentifier* algorithm) {
  AlgorithmIdentifier* fresh = algorithm ? algorithm->clone() : nullptr;
  delete signatureAlgorithm_;
  signatureAlgorithm_ = fresh;
  dropDigest();
}

void Certificate::setSignatureAlgorithmText(const char* dotted) {
  delete signatureAlgorithm_;
  signatureAlgorithm_ = dotted ? new AlgorithmIdentifier(dotted) : nullptr;
  dropDigest();
}

BitString* Certificate::getSignature() const { return signature_ ? signature_->clone() : nullptr; }

uint8_t Certificate::isKeyEncodingMinimal() const {
  return tbs_ ? tbs_->isKeyEncodingMinimal() : 255;
}

// Must pick the same source as encode, received bytes before the body object, or the SEQUENCE
// header would announce a wrong length.
uint32_t Certificate::bodySize(Buffer* b) const {
  if (tbsBytes_) return tbsLength_;
  return tbs_ ? tbs_->getEncodedSize(b) : 0;
}

uint32_t Certificate::contentSize(Buffer* b) const {
  return bodySize(b) + (signatureAlgorithm_ ? signatureAlgorithm_->getEncodedSize(b) : 0) +
         (signature_ ? signature_->getEncodedSize(b) : 0);
}

uint32_t Certificate::getEncodedSize(Buffer* b) const { return b->sizeOfSequence(contentSize(b)); }

void Certificate::encode(Buffer* b) const {
  const uint32_t n = contentSize(b);
  b->reserve(b->getLength() + b->sizeOfSequence(n));
  b->writeSequenceHeader(n);
  if (tbsBytes_)
    b->putBytes(tbsBytes_, tbsLength_);
  else if (tbs_)
    tbs_->encode(b);
  if (signatureAlgorithm_) signatureAlgorithm_->encode(b);
  if (signature_) signature_->encode(b);
}

uint8_t Certificate::decodeImpl(Buffer* b, uint32_t* bodyStart, uint32_t* bodyEnd) {
  uint8_t tag = 0;
  uint32_t length = 0;
  // The header reader refuses a length that runs past the data held.
  if (!b->readHeader(&tag, &length) || tag != 0x30) return 0;
  // Example: a buffer that starts with 30 82 01 00 leaves the position at 4 and length at 256, so
  // end is 260.
  const uint32_t end = b->getPosition() + length;
  delete tbs_;
  delete signatureAlgorithm_;
  delete signature_;
  signatureAlgorithm_ = nullptr;
  signature_ = nullptr;
  dropDigest();
  dropBody();
  *bodyStart = b->getPosition();
  tbs_ = new TBSCertificate();
  // The header reader only refuses lengths beyond the buffer, so a body that overruns this
  // SEQUENCE but not the buffer is caught here, before its bytes are copied.
  if (!tbs_->decode(b) || b->getPosition() > end) return 0;
  *bodyEnd = b->getPosition();
  // A body running from position 4 to 160 keeps 156 bytes, its own header included.
  tbsLength_ = *bodyEnd - *bodyStart;
  tbsBytes_ = foundation::copyBytes(b->getData() + *bodyStart, tbsLength_);
  signatureAlgorithm_ = new AlgorithmIdentifier();
  if (!signatureAlgorithm_->decode(b) || b->getPosition() > end) return 0;
  signature_ = new BitString();
  if (!signature_->decode(b)) return 0;
  // Both a signature that runs past the SEQUENCE and bytes left over after it fail here.
  return b->getPosition() == end ? 255 : 0;
}

uint8_t Certificate::decode(Buffer* b) {
  uint32_t start = 0, stop = 0;
  return decodeImpl(b, &start, &stop);
}

char* Certificate::describe() const {
  std::string out;
  if (tbs_) {
    char* body = tbs_->describe();
    out += body;
    delete[] body;
  }
  // The heading is written even without an algorithm; the line below it then holds only the
  // indent.
  out += "Algoritmo di firma utilizzato: \n";
  out += "    ";
  if (signatureAlgorithm_) {
    char* oid = signatureAlgorithm_->getAlgorithm();
    if (oid) out += oid;
    delete[] oid;
  }
  out += "\n";
  return foundation::copyText(out);
}
