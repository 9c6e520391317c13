/*
 * Holds two ASN.1 values, an algorithm with its digest and a string of whole bytes, and sizes,
 * writes and reads them through a Buffer. Both classes own their heap arrays: the set methods
 * store copies and the plain getters return copies the caller releases, while the Ref getters lend
 * the inner pointer. A stored digest is replaced only through adoptDigest, which wipes the old
 * bytes first.
 */
#include "DigestInfo.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "HeapCopy.h"

#include <cstring>
#include <openssl/crypto.h>

using foundation::copyBytes;

// The digest may be key material (a password-based MAC key, a derivation
// step): it is wiped before its storage goes.
DigestInfo::~DigestInfo() {
  delete digestAlgorithm_;
  adoptDigest(nullptr, 0);
}

DigestInfo* DigestInfo::clone() const {
  auto* c = new DigestInfo();
  c->digestAlgorithm_ = digestAlgorithm_ ? digestAlgorithm_->clone() : nullptr;
  c->digest_ = copyBytes(digest_, digestLength_);
  c->digestLength_ = digestLength_;
  return c;
}

AlgorithmIdentifier* DigestInfo::getDigestAlgorithm() const {
  return digestAlgorithm_ ? digestAlgorithm_->clone() : nullptr;
}

char* DigestInfo::getDigestAlgorithmText() const {
  return digestAlgorithm_ ? digestAlgorithm_->getAlgorithm() : nullptr;
}

// The clone is made before the old object goes, so id may be this object's own
// getDigestAlgorithmRef().
void DigestInfo::setDigestAlgorithm(const AlgorithmIdentifier* id) {
  AlgorithmIdentifier* fresh = id ? id->clone() : nullptr;
  delete digestAlgorithm_;
  digestAlgorithm_ = fresh;
}

uint8_t* DigestInfo::getDigest() const { return copyBytes(digest_, digestLength_); }

void DigestInfo::setDigest(const uint8_t* bytes, uint32_t n) {
  adoptDigest(copyBytes(bytes, n), bytes ? n : 0);
}

// Wiping needs the old length, so digestLength_ changes last. The array passed in must not be the
// one already held, which is deleted here.
void DigestInfo::adoptDigest(uint8_t* bytes, uint32_t n) {
  if (digest_) OPENSSL_cleanse(digest_, digestLength_);
  delete[] digest_;
  digest_ = bytes;
  digestLength_ = bytes ? n : 0;
}

// Compares the digests alone; the algorithms take no part. Two zero-length digests are equal even
// if one is null and the other an empty array.
uint8_t DigestInfo::equals(const DigestInfo& other) const {
  if (digestLength_ != other.digestLength_) return 0;
  if (digestLength_ == 0) return 255;
  if (!digest_ || !other.digest_) return 0;
  return CRYPTO_memcmp(digest_, other.digest_, digestLength_) == 0 ? 255 : 0;
}

void DigestInfo::setParametersPresent(uint8_t flag) {
  if (digestAlgorithm_) digestAlgorithm_->setParametersFlag(flag);
}

uint8_t DigestInfo::getParametersPresent() const {
  return digestAlgorithm_ ? digestAlgorithm_->getParametersFlag() : 0;
}

uint32_t DigestInfo::getEncodedSize(Buffer* b) const {
  AlgorithmIdentifier empty;
  const AlgorithmIdentifier* alg = digestAlgorithm_ ? digestAlgorithm_ : &empty;
  return b->sizeOfSequence(alg->getEncodedSize(b) + b->sizeOfOctetString(digest_, digestLength_));
}

void DigestInfo::encode(Buffer* b) const {
  AlgorithmIdentifier empty;
  const AlgorithmIdentifier* alg = digestAlgorithm_ ? digestAlgorithm_ : &empty;
  // The length announced must equal what the next two calls write: a 15-byte algorithm and a
  // 32-byte digest (34 with tag and length) give 49.
  b->writeSequenceHeader(alg->getEncodedSize(b) + b->sizeOfOctetString(digest_, digestLength_));
  alg->encode(b);
  b->writeOctetString(digest_, digestLength_);
}

bool DigestInfo::decode(Buffer* b) {
  uint32_t len = 0;
  if (!b->readSequenceHeader(&len)) return false;
  const uint32_t end = b->getPosition() + len;
  delete digestAlgorithm_;
  digestAlgorithm_ = new AlgorithmIdentifier();
  if (!digestAlgorithm_->decode(b)) return false;
  uint8_t* data = nullptr;
  uint32_t n = 0;
  if (!b->readOctetString(&data, &n)) return false;
  adoptDigest(data, n);
  // Both fields already hold the new values here, so after false the object no longer has its
  // earlier content.
  return b->getPosition() == end;
}

BitString::BitString(const uint8_t* bytes, uint32_t n) { set(bytes, n); }

BitString::~BitString() { delete[] bytes_; }

void BitString::set(const uint8_t* bytes, uint32_t n) {
  uint8_t* fresh = copyBytes(bytes, n);
  delete[] bytes_;
  bytes_ = fresh;
  length_ = bytes ? n : 0;
}

uint8_t* BitString::getBytes() const { return copyBytes(bytes_, length_); }

uint32_t BitString::getEncodedSize(Buffer* b) const { return b->sizeOfBitString(length_); }

void BitString::encode(Buffer* b) const { b->writeBitString(bytes_, length_, 0); }

bool BitString::decode(Buffer* b) {
  uint8_t* data = nullptr;
  uint32_t n = 0, length = 0;
  uint8_t tag = 0, unused = 0;
  if (!b->peekHeader(&tag, &length) || tag != 3) return false;
  if (!b->readBitString(&data, &n, &unused)) return false;
  if (unused != 0) {
    delete[] data;
    return false;
  }
  // The old array goes only once every check has passed.
  delete[] bytes_;
  bytes_ = data;
  length_ = data ? n : 0;
  return true;
}
