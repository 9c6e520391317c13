// SecureBuffer: a Buffer bound to a CryptoDevice that digests and signs its
// content, or byte ranges of it, through the device, and saves and loads its
// content through the device's storage transformation.
//
// The device is borrowed: it must outlive the buffer, and its algorithm state
// is shared by every buffer over it.
//
// Content longer than kOneCallLimit bytes goes to the device in pieces of
// kPieceSize (init, updates, final); shorter content in one call. Each
// operation says which size it compares with the limit. A range that does not
// lie inside the content, a failed init or a failed update gives null: the
// device never finishes a digest or signature over part of the range.
// Results are new objects or arrays the caller frees.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Buffer.h"

class AlgorithmIdentifier;
class BitString;
class CryptoDevice;
class DigestInfo;
class Key;
class SubjectPublicKeyInfo;

class SecureBuffer : public Buffer {
 public:
  static constexpr uint32_t kOneCallLimit = 0x7FFFF;
  static constexpr uint32_t kPieceSize = 0x80000;

  explicit SecureBuffer(CryptoDevice* device);
  SecureBuffer(CryptoDevice* device, uint32_t capacity);
  // Empty storage of other's capacity over other's device (no content).
  SecureBuffer(const SecureBuffer& other);
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  ~SecureBuffer() override;

  CryptoDevice* getDevice() const { return device_; }

  // The device's answers, unchanged (255 known, 0 not).
  int setDigestAlgorithm(const AlgorithmIdentifier* algorithm);
  int setSignatureAlgorithm(const AlgorithmIdentifier* algorithm);
  int setKeyAlgorithm(const AlgorithmIdentifier* algorithm);
  int setCipherAlgorithm(const AlgorithmIdentifier* algorithm);

  // Digests; the size compared with kOneCallLimit is the content length for
  // all four.
  DigestInfo* digest();                                 // [0, length)
  DigestInfo* digestFrom(uint32_t offset);              // [offset, length)
  DigestInfo* digestToPosition();                       // [0, position)
  DigestInfo* digestFromToPosition(uint32_t offset);    // [offset, position)
  DigestInfo* digestRange(uint32_t from, uint32_t to);  // one device call
  // Always init, updates of pieceSize bytes (the rest last), final.
  DigestInfo* digestRangeInPieces(uint32_t from, uint32_t to, uint32_t pieceSize);

  // Signatures with the device's selected private key: [0, length) compared
  // by length, [offset, length) compared by length - offset.
  BitString* sign();
  BitString* signFrom(uint32_t offset);

  // The content encrypted with the device's key mechanism under the key: a
  // new array with its length in *outLength, null on failure.
  uint8_t* publicEncrypt(const SubjectPublicKeyInfo* key, size_t* outLength);
  // Replaces the content (position 0) with the bytes decrypted by the
  // device's selected private key, or by a key object given in memory: 255,
  // or 0 with the content unchanged.
  int privateDecrypt(const uint8_t* bytes, size_t n);
  int decryptWithKey(const Key* key, const uint8_t* bytes, size_t n);

  // The content encrypted with the device's password-based cipher (after
  // setCipherAlgorithm with a password-based identifier) under the
  // password: a new array with its length in *outLength, null on failure.
  uint8_t* pbeEncrypt(const uint8_t* password, uint32_t passwordLength, size_t* outLength);
  // Replaces the content (position 0) with the bytes decrypted the same
  // way: 255, or 0 with the content unchanged.
  int pbeDecrypt(const uint8_t* password, uint32_t passwordLength, const uint8_t* bytes, size_t n);

  // The content transformed by the device for storage: a new array with its
  // length in *outLength, null when the device has none.
  uint8_t* protectForStorage(int option, size_t* outLength);
  // Replaces the content (position 0) with the device's reverse
  // transformation of the bytes: 255, or 0 with the content unchanged.
  int unprotectFromStorage(int option, const uint8_t* bytes, size_t n);
  // Writes the transformed content to path through a temporary file (mode
  // 0600, less by the umask) renamed over it when complete: 255, or 0 with
  // any old file left as it was. The read position ends at the length.
  int save(const char* path, int option);
  // Reads path and replaces the content with its reverse transformation:
  // 255; 0 when the file cannot be read, or when the device gives nothing
  // (the raw file bytes are then the content).
  int load(const char* path, int option);

 private:
  const uint8_t* at(uint32_t offset) const;
  bool rangeValid(uint32_t from, uint32_t to) const;
  // Updates of kPieceSize bytes over [from, to), the rest last; false at
  // the first failed update.
  template <typename Update>
  bool feedPieces(uint32_t from, uint32_t to, Update update);
  DigestInfo* digestPieces(uint32_t from, uint32_t to, uint32_t compared);
  BitString* signPieces(uint32_t from, uint32_t to, uint32_t compared);
  bool replaceContent(uint8_t* plain, size_t n);  // wipes and frees plain

  CryptoDevice* device_;  // borrowed
};
