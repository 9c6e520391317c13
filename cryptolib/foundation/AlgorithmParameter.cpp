/*
 * Stores the parameter values of algorithm identifiers and converts them to and from DER. In each
 * class the size, encode and decode methods must agree on the fields and their order, because
 * enclosing headers are written from the computed sizes. Byte fields are owned heap arrays;
 * getters return fresh copies for the caller to free, to be used with the matching length getter.
 * Decoders return 1 or 0, and a failure partway can leave earlier fields already replaced.
 */
#include "AlgorithmParameter.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "HeapCopy.h"

#include <cstring>

namespace {
using foundation::copyBytes;

// Copies before freeing, so p may point into the current field. A null p gives length 0 whatever n
// says.
void replaceBytes(uint8_t*& field, uint32_t& len, const uint8_t* p, uint32_t n) {
  uint8_t* fresh = copyBytes(p, n);
  delete[] field;
  field = fresh;
  len = p ? n : 0;
}

// Reads the content of a definite SEQUENCE header; *end = content end.
bool readSequenceStart(Buffer* b, uint32_t* end) {
  uint32_t len = 0;
  // The end is an absolute buffer position; decoders compare it with their final position to
  // refuse missing or surplus content.
  if (!b->readSequenceHeader(&len)) return false;
  *end = b->getPosition() + len;
  return true;
}

bool readCount(Buffer* b, uint32_t* out) {
  int32_t v = 0;
  // A negative value is refused because the cast would turn -1 into 4294967295. Zero is accepted,
  // and the largest count is 2147483647.
  if (!b->readInteger(&v) || v < 0) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// An OCTET STRING salt or IV: replaces the field with the value read.
bool readBytes(Buffer* b, uint8_t*& field, uint32_t& len) {
  // Read into locals first, so a failed read leaves the old field and its length intact. On
  // success the field takes over the new array.
  uint8_t* data = nullptr;
  uint32_t n = 0;
  if (!b->readOctetString(&data, &n)) return false;
  delete[] field;
  field = data;
  len = n;
  return true;
}
}  // namespace

// ---------------------------------------------------------------- RSA

void RSAParameter::encode(Buffer* b) const { b->writeInteger(static_cast<int32_t>(keySize_)); }

// The value is a bare INTEGER with no enclosing sequence, so there is no end to check here; the
// enclosing identifier checks it.
uint8_t RSAParameter::decode(Buffer* b) { return readCount(b, &keySize_) ? 1 : 0; }

uint32_t RSAParameter::getEncodedSize(Buffer* b) const {
  return b->sizeOfInteger(static_cast<int32_t>(keySize_));
}

// ---------------------------------------------------------------- DES

DESParameter::DESParameter(const DESParameter& o)
    : AlgorithmParameter(o),
      iv_(copyBytes(o.iv_, o.ivLength_)),
      ivLength_(o.ivLength_),
      bare_(o.bare_) {}

DESParameter::~DESParameter() { delete[] iv_; }

void DESParameter::setIv(const uint8_t* iv, uint32_t n) { replaceBytes(iv_, ivLength_, iv, n); }

uint8_t* DESParameter::getIv() const { return copyBytes(iv_, ivLength_); }

void DESParameter::encode(Buffer* b) const {
  // The sequence header is the only difference between the two forms, and bare_ must select it
  // here and in getEncodedSize alike.
  if (!bare_) b->writeSequenceHeader(b->sizeOfOctetString(iv_, ivLength_));
  b->writeOctetString(iv_, ivLength_);
}

uint8_t DESParameter::decode(Buffer* b) {
  // Tag 0x04 marks the bare form; anything else must be a sequence.
  if (b->peekByte() == 0x04) {
    // The bare form: one primitive OCTET STRING, as written.
    uint8_t* data = nullptr;
    uint32_t n = 0;
    if (!b->readTaggedOctetString(&data, &n, 0x04) || !data) return 0;
    delete[] iv_;
    iv_ = data;
    ivLength_ = n;
    bare_ = true;
    return 1;
  }
  uint32_t end = 0;
  if (!readSequenceStart(b, &end)) return 0;
  if (!readBytes(b, iv_, ivLength_)) return 0;
  // Cleared explicitly because this object may have read the bare form before.
  bare_ = false;
  return b->getPosition() == end ? 1 : 0;
}

// An 8-byte IV takes 10 bytes bare (04 08 and the IV) and 12 bytes with the sequence header.
uint32_t DESParameter::getEncodedSize(Buffer* b) const {
  const uint32_t n = b->sizeOfOctetString(iv_, ivLength_);
  return bare_ ? n : b->sizeOfSequence(n);
}

// ---------------------------------------------------------------- PBE

PBEParameter::PBEParameter(const PBEParameter& o)
    : AlgorithmParameter(o),
      salt_(copyBytes(o.salt_, o.saltLength_)),
      iterationCount_(o.iterationCount_),
      saltLength_(o.saltLength_) {}

PBEParameter::~PBEParameter() { delete[] salt_; }

void PBEParameter::setSalt(const uint8_t* salt, uint32_t n) {
  replaceBytes(salt_, saltLength_, salt, n);
}

uint8_t* PBEParameter::getSalt() const { return copyBytes(salt_, saltLength_); }

// With an 8-byte salt and a count of 2048, the salt takes 10 bytes and the INTEGER 4 (02 02 08
// 00), so the header announces 14.
void PBEParameter::encode(Buffer* b) const {
  b->writeSequenceHeader(b->sizeOfOctetString(salt_, saltLength_) +
                         b->sizeOfInteger(static_cast<int32_t>(iterationCount_)));
  b->writeOctetString(salt_, saltLength_);
  b->writeInteger(static_cast<int32_t>(iterationCount_));
}

uint8_t PBEParameter::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readSequenceStart(b, &end)) return 0;
  if (!readBytes(b, salt_, saltLength_)) return 0;
  // The salt has already been replaced by now, so a bad count leaves the new salt beside the old
  // count.
  if (!readCount(b, &iterationCount_)) return 0;
  return b->getPosition() == end ? 1 : 0;
}

uint32_t PBEParameter::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(b->sizeOfOctetString(salt_, saltLength_) +
                           b->sizeOfInteger(static_cast<int32_t>(iterationCount_)));
}

// ---------------------------------------------------------------- PBM

PBMParameter::PBMParameter(const PBMParameter& o)
    : AlgorithmParameter(o),
      salt_(copyBytes(o.salt_, o.saltLength_)),
      owf_(o.owf_ ? o.owf_->clone() : nullptr),
      iterationCount_(o.iterationCount_),
      mac_(o.mac_ ? o.mac_->clone() : nullptr),
      saltLength_(o.saltLength_) {}

PBMParameter::~PBMParameter() {
  delete[] salt_;
  delete owf_;
  delete mac_;
}

void PBMParameter::setSalt(const uint8_t* salt, uint32_t n) {
  replaceBytes(salt_, saltLength_, salt, n);
}

uint8_t* PBMParameter::getSalt() const { return copyBytes(salt_, saltLength_); }

// The identifier built from text has flag 255 and no parameters, so it is encoded with a NULL.
void PBMParameter::setOwf(const char* oidText) {
  delete owf_;
  owf_ = oidText ? new AlgorithmIdentifier(oidText) : nullptr;
}

void PBMParameter::setMac(const char* oidText) {
  delete mac_;
  mac_ = oidText ? new AlgorithmIdentifier(oidText) : nullptr;
}

void PBMParameter::setOwf(const AlgorithmIdentifier* id) {
  // Cloned before the delete, so passing the identifier already held here is harmless.
  AlgorithmIdentifier* fresh = id ? id->clone() : nullptr;
  delete owf_;
  owf_ = fresh;
}

void PBMParameter::setMac(const AlgorithmIdentifier* id) {
  AlgorithmIdentifier* fresh = id ? id->clone() : nullptr;
  delete mac_;
  mac_ = fresh;
}

AlgorithmIdentifier* PBMParameter::getOwf() const { return owf_ ? owf_->clone() : nullptr; }

AlgorithmIdentifier* PBMParameter::getMac() const { return mac_ ? mac_->clone() : nullptr; }

// A result of 0 means an unreadable header, a tag other than SEQUENCE, or an empty sequence;
// callers can't tell these apart.
uint32_t PBMParameter::peekSequenceLength(Buffer* b) {
  uint8_t tag = 0;
  uint32_t len = 0;
  if (!b->peekHeader(&tag, &len) || tag != 0x30) return 0;
  return len;
}

uint32_t PBMParameter::contentSize(Buffer* b) const {
  if (!owf_ || !mac_) return 0;
  return b->sizeOfOctetString(salt_, saltLength_) + owf_->getEncodedSize(b) +
         b->sizeOfInteger(static_cast<int32_t>(iterationCount_)) + mac_->getEncodedSize(b);
}

void PBMParameter::encode(Buffer* b) const {
  // Writes nothing when either identifier is missing. getEncodedSize returns 0 in the same case,
  // so an enclosing header still matches what follows it.
  if (!owf_ || !mac_) return;
  b->writeSequenceHeader(contentSize(b));
  b->writeOctetString(salt_, saltLength_);
  owf_->encode(b);
  b->writeInteger(static_cast<int32_t>(iterationCount_));
  mac_->encode(b);
}

uint32_t PBMParameter::getEncodedSize(Buffer* b) const {
  if (!owf_ || !mac_) return 0;
  return b->sizeOfSequence(contentSize(b));
}

uint8_t PBMParameter::decode(Buffer* b) {
  uint32_t end = 0;
  if (!readSequenceStart(b, &end)) return 0;
  if (!readBytes(b, salt_, saltLength_)) return 0;
  delete owf_;
  owf_ = new AlgorithmIdentifier();
  // Re-enters AlgorithmIdentifier decoding one level deeper, where the nesting bound applies. The
  // new object is already owned by owf_, so a failure here leaks nothing.
  if (!owf_->decode(b)) return 0;
  if (!readCount(b, &iterationCount_)) return 0;
  delete mac_;
  mac_ = new AlgorithmIdentifier();
  if (!mac_->decode(b)) return 0;
  return b->getPosition() == end ? 1 : 0;
}

// ---------------------------------------------------------------- unread

UnreadParameter::UnreadParameter(const UnreadParameter& o)
    : AlgorithmParameter(o), der_(copyBytes(o.der_, o.length_)), length_(o.length_) {}

UnreadParameter::~UnreadParameter() { delete[] der_; }

void UnreadParameter::encode(Buffer* b) const {
  // The stored bytes include their own tag and length, so they go out verbatim with no new header.
  if (der_) b->putBytes(der_, length_);
}

uint8_t UnreadParameter::decode(Buffer* b) {
  // Taken before the header is read, so that the copy includes it.
  const uint32_t start = b->getPosition();
  uint8_t tag = 0;
  uint32_t length = 0;
  // The header reader refuses a length past the data held.
  if (!b->readHeader(&tag, &length)) return 0;
  // For an element at position 10 with a 2-byte header and 3 content bytes, the position is now
  // 12, end is 15, and 5 bytes are kept.
  const uint32_t end = b->getPosition() + length;
  delete[] der_;
  der_ = copyBytes(b->getData() + start, end - start);
  length_ = end - start;
  // The content was copied without being read, so the position must be moved past it for the
  // enclosing identifier's end check to hold.
  b->setPosition(end);
  return 1;
}

uint32_t UnreadParameter::getEncodedSize(Buffer*) const { return length_; }
