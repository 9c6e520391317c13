// Small helpers shared by the record classes of this folder (not installed
// for callers).
#pragma once

#include <cstdint>

#include "Buffer.h"
#include "HeapCopy.h"
#include "ObjectIdentifier.h"

namespace pkix {

// Reads a header of the given tag; end receives the position after its
// content (the reader has checked that the content lies in the data).
inline bool readHeaderOf(Buffer* b, uint8_t tag, uint32_t* end) {
  uint8_t t = 0;
  uint32_t length = 0;
  if (!b->readHeader(&t, &length) || t != tag) return false;
  *end = b->getPosition() + length;
  return true;
}

// The tag of the next element, without consuming it.
inline bool peekTag(Buffer* b, uint8_t* tag) {
  uint32_t length = 0;
  return b->peekHeader(tag, &length);
}

template <typename T>
T* copyOf(const T* value) {
  return value ? value->clone() : nullptr;
}

// Replaces an owned member by a copy of value (null clears).
template <typename T>
void replaceWithCopy(T*& member, const T* value) {
  T* fresh = copyOf(value);
  delete member;
  member = fresh;
}

// Replaces owned bytes by a copy of n bytes (null clears: length 0).
inline void replaceBytes(uint8_t*& member, uint32_t& length, const uint8_t* bytes, uint32_t n) {
  uint8_t* fresh = foundation::copyBytes(bytes, n);
  delete[] member;
  member = fresh;
  length = fresh ? n : 0;
}

// Reads an OBJECT IDENTIFIER into a new member (the old one deleted).
inline bool readOid(Buffer* b, ObjectIdentifier*& member) {
  delete member;
  member = new ObjectIdentifier();
  return b->readObjectIdentifier(member) && !member->hasError();
}

}  // namespace pkix

class AlgorithmIdentifier;
class BitString;
class CryptoDevice;

namespace pkix {

// Whether two identifiers have the same encoding (false when one is null).
bool sameEncoding(const AlgorithmIdentifier* a, const AlgorithmIdentifier* b);

// Signs a signed body's bytes with two devices: the digester digests them
// with the algorithm's digest, the signer signs the DigestInfo. Null when
// either step fails.
BitString* signDigested(const uint8_t* bytes, uint32_t n, const AlgorithmIdentifier& algorithm,
                        CryptoDevice* signer, CryptoDevice* digester);

}  // namespace pkix
