/*
 * Pairs an owned algorithm identifier with an owned key and reads or writes them as one tagged
 * record. Decoding takes the algorithm first, because its identifier selects, through kKeyClasses,
 * the class of key object that parses the rest. Encoding either replays the bytes kept from
 * decoding or builds the record from contentSize and encodeContent, which must agree on every
 * byte. Objects passed to the setters are cloned, so the caller keeps its own.
 */
#include "SubjectPublicKeyInfo.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "HeapCopy.h"
#include "Key.h"

namespace {

struct KeyClass {
  const char* oid;
  uint8_t kind;
};

// Searched from the top by keyKindForAlgorithm. A row with a new kind also needs a case in
// newKeyOfKind, or decoding its key fails, and one in getKeyLength, or the length is 0.
const KeyClass kKeyClasses[] = {
    {"1.2.840.113549.1.1.1", kKeyRsaPublic},
    {"2.5.8.1.1", kKeyRsaPublic},
    {"1.3.14.3.2.6", kKeyDes},
    {"1.3.14.3.2.7", kKeyDes},
    {"1.3.14.3.2.9", kKeyDes},
    {"1.2.840.113549.3.7", kKeyDes3},
    {"1.2.840.113549.3.8", kKeyDes3},
};

Key* newKeyOfKind(uint8_t kind) {
  switch (kind) {
    case kKeyRsaPublic: return new RSAPublicKey();
    case kKeyDes: return new DESKey();
    case kKeyDes3: return new DES3Key();
    default: return nullptr;
  }
}

}  // namespace

SubjectPublicKeyInfo::~SubjectPublicKeyInfo() {
  delete algorithm_;
  delete key_;
  dropReceived();
}

// Must accompany each change of algorithm_ or key_: encode prefers the received bytes and would
// otherwise write the old record.
void SubjectPublicKeyInfo::dropReceived() {
  delete[] received_;
  received_ = nullptr;
  receivedLength_ = 0;
}

SubjectPublicKeyInfo* SubjectPublicKeyInfo::clone() const {
  auto* s = new SubjectPublicKeyInfo();
  s->algorithm_ = algorithm_ ? algorithm_->clone() : nullptr;
  s->key_ = key_ ? key_->clone() : nullptr;
  // Copying the received bytes as well lets the clone encode to exactly the same bytes as the
  // original.
  s->received_ = foundation::copyBytes(received_, receivedLength_);
  s->receivedLength_ = received_ ? receivedLength_ : 0;
  s->receivedTag_ = receivedTag_;
  return s;
}

void SubjectPublicKeyInfo::setAlgorithm(const AlgorithmIdentifier* algorithm) {
  // Cloned before the old object is deleted, so passing this object's own getAlgorithmRef() works.
  AlgorithmIdentifier* fresh = algorithm ? algorithm->clone() : nullptr;
  delete algorithm_;
  algorithm_ = fresh;
  dropReceived();
}

void SubjectPublicKeyInfo::setAlgorithm(const char* oid) {
  delete algorithm_;
  algorithm_ = oid ? new AlgorithmIdentifier(oid) : nullptr;
  dropReceived();
}

AlgorithmIdentifier* SubjectPublicKeyInfo::getAlgorithm() const {
  return algorithm_ ? algorithm_->clone() : nullptr;
}

char* SubjectPublicKeyInfo::getAlgorithmOid() const {
  return algorithm_ ? algorithm_->getAlgorithm() : nullptr;
}

void SubjectPublicKeyInfo::setKey(const Key* key) {
  Key* fresh = key ? key->clone() : nullptr;
  delete key_;
  key_ = fresh;
  dropReceived();
}

uint8_t SubjectPublicKeyInfo::keyKindForAlgorithm(const AlgorithmIdentifier* algorithm) {
  if (!algorithm) return kKeyNone;
  for (const auto& c : kKeyClasses)
    if (algorithm->isAlgorithm(c.oid)) return c.kind;
  return kKeyNone;
}

Key* SubjectPublicKeyInfo::getKey() const {
  if (!key_ || keyKindForAlgorithm(algorithm_) == kKeyNone) return nullptr;
  return key_->clone();
}

uint32_t SubjectPublicKeyInfo::getKeyLength() const {
  if (!key_) return 0;
  switch (keyKindForAlgorithm(algorithm_)) {
    case kKeyRsaPublic: {
      // setKey does not compare the key with the algorithm, so an RSA identifier may stand beside
      // another class of key; the cast then gives null and the length is 0.
      auto* rsa = dynamic_cast<const RSAPublicKey*>(key_);
      return rsa ? rsa->getModulusLength() : 0;
    }
    case kKeyDes:
    case kKeyDes3: return key_->getKeyLength();
    default: return 0;
  }
}

uint8_t SubjectPublicKeyInfo::isKeyEncodingMinimal() const {
  return key_ ? key_->isEncodingMinimal() : 255;
}

// A missing algorithm counts 0 bytes, while a missing key still counts an empty BIT STRING, just
// as encodeContent writes them. The record header takes its length from here, so change both
// together.
uint32_t SubjectPublicKeyInfo::contentSize(Buffer* b) const {
  uint32_t n = algorithm_ ? algorithm_->getEncodedSize(b) : 0;
  return n + b->sizeOfBitString(key_ ? key_->getEncodedSize(b) : 0);
}

void SubjectPublicKeyInfo::encodeContent(Buffer* b) const {
  if (algorithm_) algorithm_->encode(b);
  b->writeBitStringHeader(key_ ? key_->getEncodedSize(b) : 0, 0);
  if (key_) key_->encode(b);
}

uint32_t SubjectPublicKeyInfo::getEncodedSize(Buffer* b) const {
  // Matches only a record read under 0x30; one read under another tag is measured from its parts.
  return receivedUnder(0x30) ? receivedLength_ : b->sizeOfSequence(contentSize(b));
}

void SubjectPublicKeyInfo::encode(Buffer* b) const { encodeTagged(0x30, b); }

void SubjectPublicKeyInfo::encodeTagged(uint8_t tag, Buffer* b) const {
  if (receivedUnder(tag)) {
    b->putBytes(received_, receivedLength_);
    return;
  }
  b->writeHeader(tag, contentSize(b));
  encodeContent(b);
}

uint8_t SubjectPublicKeyInfo::decode(Buffer* b) { return decodeImpl(b, 0x30); }

uint8_t SubjectPublicKeyInfo::decodeTagged(uint8_t tag, Buffer* b) { return decodeImpl(b, tag); }

uint8_t SubjectPublicKeyInfo::decodeImpl(Buffer* b, uint8_t tag) {
  // Dropped before anything is read, so that a failure halfway cannot leave old bytes beside new
  // parts.
  dropReceived();
  const uint32_t start = b->getPosition();
  uint8_t t = 0;
  uint32_t len = 0;
  if (!b->readHeader(&t, &len) || t != tag) return 0;
  const uint32_t end = b->getPosition() + len;
  // A wrong tag has returned above with the earlier algorithm and key still in place. From here on
  // they are replaced, and key_ stays null unless a key follows.
  delete algorithm_;
  delete key_;
  key_ = nullptr;
  algorithm_ = new AlgorithmIdentifier();
  if (!algorithm_->decode(b)) return 0;
  uint32_t bits = 0;
  if (!b->readHeader(&t, &bits) || t != 0x03 || bits < 1 || b->getByte() != 0) return 0;
  // The byte of unused bits is already read, so a BIT STRING length of 141 leaves 140 bytes for
  // the key. These must end exactly where the record ends, which rules out trailing data.
  const uint32_t keyEnd = b->getPosition() + bits - 1;
  if (keyEnd != end) return 0;
  if (bits > 1) {
    key_ = newKeyOfKind(keyKindForAlgorithm(algorithm_));
    if (!key_ || !key_->decode(b) || b->getPosition() != keyEnd) return 0;
  }
  // Reached only when each check has passed; the kept copy runs from the tag byte at start to the
  // end of the record.
  receivedLength_ = end - start;
  received_ = foundation::copyBytes(b->getData() + start, receivedLength_);
  receivedTag_ = tag;
  return 1;
}
