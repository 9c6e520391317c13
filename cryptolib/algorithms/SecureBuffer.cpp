/*
 * Passes the bytes held by a Buffer, or a range of them, to a CryptoDevice and either hands the
 * device's result to the caller or makes it the new content. Digest and sign calls check their
 * range first, then mostly choose between one device call and an init, update, final sequence. The
 * running digest or signature is kept by the device, so a sequence that has started is ended with
 * a final call even after a failed update. Successful decrypting calls end in replaceContent,
 * which stores the plaintext, rewinds the position and wipes the device's array.
 */
#include "SecureBuffer.h"

#include <openssl/crypto.h>

#include <limits>
#include <memory>

#include "CryptoDevice.h"
#include "DigestInfo.h"

namespace {

// A readable address to pass when there is no data pointer. It is one byte long and only fits a
// length of 0.
const uint8_t kNoBytes[1] = {0};

// Frees a device result after wiping it.
void wipeAndFree(uint8_t* bytes, size_t n) {
  if (!bytes) return;
  OPENSSL_cleanse(bytes, n);
  delete[] bytes;
}

}  // namespace

SecureBuffer::SecureBuffer(CryptoDevice* device) : device_(device) {}

SecureBuffer::SecureBuffer(CryptoDevice* device, uint32_t capacity)
    : Buffer(capacity), device_(device) {}

SecureBuffer::SecureBuffer(const SecureBuffer& other) : Buffer(other), device_(other.device_) {}

SecureBuffer::~SecureBuffer() = default;

int SecureBuffer::setDigestAlgorithm(const AlgorithmIdentifier* algorithm) {
  // A missing device or a null identifier gives 0, the same answer as an unknown algorithm.
  return device_ && algorithm ? device_->setDigestAlgorithm(*algorithm) : 0;
}

int SecureBuffer::setSignatureAlgorithm(const AlgorithmIdentifier* algorithm) {
  return device_ && algorithm ? device_->setSignatureAlgorithm(*algorithm) : 0;
}

int SecureBuffer::setKeyAlgorithm(const AlgorithmIdentifier* algorithm) {
  return device_ && algorithm ? device_->setKeyAlgorithm(*algorithm) : 0;
}

int SecureBuffer::setCipherAlgorithm(const AlgorithmIdentifier* algorithm) {
  return device_ && algorithm ? device_->setCipherAlgorithm(*algorithm) : 0;
}

// Does no bounds check: callers pass 0 or offsets inside a range that rangeValid has accepted.
const uint8_t* SecureBuffer::at(uint32_t offset) const {
  const uint8_t* data = getData();
  return data ? data + offset : kNoBytes;
}

// An empty range (from == to) passes, even at the very end of the content. Once from <= to is
// known, to - from cannot wrap in the callers.
bool SecureBuffer::rangeValid(uint32_t from, uint32_t to) const {
  return device_ && from <= to && to <= getLength();
}

template <typename Update>
bool SecureBuffer::feedPieces(uint32_t from, uint32_t to, Update update) {
  // For the range 0 to 0x100001 this gives two whole pieces, at 0 and 0x80000, and a rest of 1
  // byte at 0x100000. An empty range makes no update and counts as success.
  const uint32_t whole = (to - from) / kPieceSize;
  for (uint32_t i = 0; i < whole; ++i)
    if (update(at(from + i * kPieceSize), kPieceSize) != CKR_OK) return false;
  const uint32_t rest = (to - from) % kPieceSize;
  return rest == 0 || update(at(to - rest), rest) == CKR_OK;
}

DigestInfo* SecureBuffer::digestPieces(uint32_t from, uint32_t to, uint32_t compared) {
  if (!rangeValid(from, to)) return nullptr;
  // A short range of long content still goes the piecewise way, because compared is not the
  // range's own length: with 0x80000 bytes of content, digestFrom(0x7FFF6) makes init, one update
  // of 10 bytes and final.
  if (compared <= kOneCallLimit) return device_->digest(at(from), to - from);
  if (device_->digestInit() != CKR_OK) return nullptr;
  if (!feedPieces(from, to,
                  [this](const uint8_t* p, uint32_t n) { return device_->digestUpdate(p, n); })) {
    delete device_->digestFinal();  // ends the operation; part of the range is no answer
    return nullptr;
  }
  return device_->digestFinal();
}

DigestInfo* SecureBuffer::digestRangeInPieces(uint32_t from, uint32_t to, uint32_t pieceSize) {
  // A piece size of 0 is refused because the loop below would never advance.
  if (!rangeValid(from, to) || pieceSize == 0) return nullptr;
  if (device_->digestInit() != CKR_OK) return nullptr;
  uint32_t next = from;
  // The body runs at least once, so an empty range sends one update of 0 bytes, where feedPieces
  // would send none.
  do {
    // Comparing what is left avoids next + pieceSize, which could wrap for a large pieceSize. A
    // range of 25 bytes with pieceSize 10 goes out as 10, 10 and 5.
    const uint32_t n = to - next > pieceSize ? pieceSize : to - next;
    if (device_->digestUpdate(at(next), n) != CKR_OK) {
      delete device_->digestFinal();
      return nullptr;
    }
    next += n;
  } while (next < to);
  return device_->digestFinal();
}

BitString* SecureBuffer::signPieces(uint32_t from, uint32_t to, uint32_t compared) {
  if (!rangeValid(from, to)) return nullptr;
  if (compared <= kOneCallLimit) return device_->sign(at(from), to - from);
  if (device_->signInit() != CKR_OK) return nullptr;
  if (!feedPieces(from, to,
                  [this](const uint8_t* p, uint32_t n) { return device_->signUpdate(p, n); })) {
    delete device_->signFinal();  // ends the operation without a signature
    return nullptr;
  }
  return device_->signFinal();
}

DigestInfo* SecureBuffer::digest() { return digestPieces(0, getLength(), getLength()); }

DigestInfo* SecureBuffer::digestFrom(uint32_t offset) {
  return digestPieces(offset, getLength(), getLength());
}

DigestInfo* SecureBuffer::digestToPosition() { return digestPieces(0, getPosition(), getLength()); }

DigestInfo* SecureBuffer::digestFromToPosition(uint32_t offset) {
  // An offset past the read position gives null through rangeValid, even when it lies inside the
  // content.
  return digestPieces(offset, getPosition(), getLength());
}

DigestInfo* SecureBuffer::digestRange(uint32_t from, uint32_t to) {
  if (!rangeValid(from, to)) return nullptr;
  return device_->digest(at(from), to - from);
}

BitString* SecureBuffer::sign() { return signPieces(0, getLength(), getLength()); }

BitString* SecureBuffer::signFrom(uint32_t offset) {
  // Must come before the subtraction below, which would wrap for an offset past the end. Since the
  // range's own length is compared here, signing the last 10 bytes of long content is one device
  // call.
  if (offset > getLength()) return nullptr;
  return signPieces(offset, getLength(), getLength() - offset);
}

uint8_t* SecureBuffer::publicEncrypt(const SubjectPublicKeyInfo* key, size_t* outLength) {
  if (!outLength) return nullptr;
  *outLength = getLength();
  // outLength goes in holding the content length and comes back holding the length of the result.
  uint8_t* result = device_ && key ? device_->publicEncrypt(at(0), outLength, *key) : nullptr;
  if (!result) *outLength = 0;
  return result;
}

int SecureBuffer::privateDecrypt(const uint8_t* bytes, size_t n) {
  if (!device_ || !bytes) return 0;
  size_t length = n;
  uint8_t* plain = device_->privateDecrypt(bytes, &length);
  // replaceContent takes over plain and frees it whether it succeeds or not, so nothing is left to
  // release here.
  return plain && replaceContent(plain, length) ? 255 : 0;
}

int SecureBuffer::decryptWithKey(const Key* key, const uint8_t* bytes, size_t n) {
  if (!device_ || !key || !bytes) return 0;
  size_t length = n;
  uint8_t* plain = device_->decryptWithKey(bytes, &length, *key);
  return plain && replaceContent(plain, length) ? 255 : 0;
}

uint8_t* SecureBuffer::pbeEncrypt(const uint8_t* password, uint32_t passwordLength,
                                  size_t* outLength) {
  if (!outLength) return nullptr;
  *outLength = getLength();
  if (!device_) return nullptr;
  uint8_t* result = device_->pbeEncrypt(at(0), outLength, password, passwordLength);
  if (!result) *outLength = 0;
  return result;
}

int SecureBuffer::pbeDecrypt(const uint8_t* password, uint32_t passwordLength, const uint8_t* bytes,
                             size_t n) {
  if (!device_ || !bytes) return 0;
  size_t length = n;
  uint8_t* plain = device_->pbeDecrypt(bytes, &length, password, passwordLength);
  return plain && replaceContent(plain, length) ? 255 : 0;
}

uint8_t* SecureBuffer::protectForStorage(int option, size_t* outLength) {
  if (!outLength) return nullptr;
  *outLength = getLength();
  if (!device_) return nullptr;
  uint8_t* result = device_->protectForStorage(at(0), outLength, option);
  if (!result) *outLength = 0;
  return result;
}

bool SecureBuffer::replaceContent(uint8_t* plain, size_t n) {
  // Content lengths are 32-bit. Without this check the cast below would cut a length of
  // 0x100000001 down to 1.
  if (n > std::numeric_limits<uint32_t>::max()) {
    wipeAndFree(plain, n);
    return false;
  }
  setData(plain, static_cast<uint32_t>(n));
  setPosition(0);
  // Comes last because setData still reads plain.
  wipeAndFree(plain, n);
  return true;
}

int SecureBuffer::unprotectFromStorage(int option, const uint8_t* bytes, size_t n) {
  // Null bytes are accepted here when n is 0, unlike in the other decrypting calls; kNoBytes then
  // takes their place.
  if (!device_ || (!bytes && n)) return 0;
  size_t length = n;
  uint8_t* plain = device_->unprotectFromStorage(bytes ? bytes : kNoBytes, &length, option);
  if (!plain) return 0;
  return replaceContent(plain, length) ? 255 : 0;
}

int SecureBuffer::save(const char* path, int option) {
  if (!path) return 0;
  size_t n = 0;
  uint8_t* stored = protectForStorage(option, &n);
  if (!stored) return 0;
  if (n > std::numeric_limits<uint32_t>::max()) {
    wipeAndFree(stored, n);
    return 0;
  }
  Buffer out;
  out.attach(stored, static_cast<uint32_t>(n));
  const uint8_t ok = out.saveFile(path, 0600);
  // Must wait until saveFile has returned, since out reads from this same array.
  wipeAndFree(stored, n);
  if (!ok) return 0;
  setPosition(getLength());
  return 255;
}

int SecureBuffer::load(const char* path, int option) {
  if (!path || !device_) return 0;
  if (!loadFile(path)) return 0;
  size_t length = getLength();
  // The input is the raw file just loaded into this very buffer; replaceContent then puts the
  // result in its place.
  uint8_t* plain = device_->unprotectFromStorage(at(0), &length, option);
  if (!plain) return 0;
  return replaceContent(plain, length) ? 255 : 0;
}
