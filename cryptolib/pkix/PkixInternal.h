// Small helpers shared by the record classes of this folder (not installed
// for callers).
#pragma once

#include <cstdint>
#include <functional>

#include "Buffer.h"
#include "HeapCopy.h"
#include "TimeValue.h"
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

// An INTEGER (or the caller's implicit tag over its content) that must lie
// in 0 .. 0xFFFFFFFF; negative values are refused, not wrapped.
inline bool readUnsigned32(Buffer* b, uint8_t tag, uint32_t* v) {
  int64_t wide = 0;
  if (!b->readTaggedInteger64(&wide, tag) || wide < 0 || wide > 0xFFFFFFFFLL) return false;
  *v = static_cast<uint32_t>(wide);
  return true;
}
inline void writeUnsigned32(Buffer* b, uint8_t tag, uint32_t v) {
  b->writeTaggedInteger64(static_cast<int64_t>(v), tag);
}
inline uint32_t sizeOfUnsigned32(const Buffer* b, uint8_t tag, uint32_t v) {
  return b->sizeOfTaggedInteger64(static_cast<int64_t>(v), tag);
}

// Reads a header of the given tag whose content must end exactly at end.
inline bool readHeaderEndingAt(Buffer* b, uint8_t tag, uint32_t end) {
  uint32_t inner = 0;
  return readHeaderOf(b, tag, &inner) && inner == end;
}

// A BIT STRING of whole bytes (a signature): another tag, or any count of
// unused bits other than 0, fails. *data is a new array (null when empty).
inline bool readWholeByteBitString(Buffer* b, uint8_t** data, uint32_t* n) {
  uint8_t tag = 0, unused = 0;
  *data = nullptr;
  *n = 0;
  if (!peekTag(b, &tag) || tag != 3 || !b->readBitString(data, n, &unused)) return false;
  if (unused == 0) return true;
  delete[] * data;
  *data = nullptr;
  *n = 0;
  return false;
}

// Decodes a time into a new member, which must be a GeneralizedTime (an
// OCSP time: its fraction is read).
inline bool decodeGeneralizedTime(Buffer* b, TimeValue*& member) {
  delete member;
  member = new TimeValue();
  return member->decodeWithFraction(b) && member->getType() == TimeValue::kGeneralizedTime;
}

// Stores a copy of a GeneralizedTime; null or another type clears.
inline void setGeneralizedTime(TimeValue*& member, const TimeValue* t) {
  TimeValue* fresh = t && t->getType() == TimeValue::kGeneralizedTime ? t->clone() : nullptr;
  delete member;
  member = fresh;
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

// Replaces an owned byte member by a copy of n bytes (null clears).
inline void replaceBytes(uint8_t*& member, uint32_t& length, const uint8_t* bytes, uint32_t n) {
  uint8_t* fresh = foundation::copyBytes(bytes, n);
  delete[] member;
  member = fresh;
  length = fresh ? n : 0;
}

// The size of an element of inner bytes written under an explicit tag.
inline uint32_t explicitSize(const Buffer* b, uint8_t tag, uint32_t inner) {
  return b->sizeOfHeader(tag, inner) + inner;
}

// The optional last member of a SEQUENCE ending at end, under an explicit
// tag: nothing at end, else that tag over a new T filling the rest exactly.
template <typename T>
bool decodeLastExplicit(Buffer* b, uint8_t tag, uint32_t end, T*& member) {
  if (b->getPosition() > end) return false;
  if (b->getPosition() == end) return true;
  if (!readHeaderEndingAt(b, tag, end)) return false;
  delete member;
  member = new T();
  return member->decode(b) && b->getPosition() == end;
}

// A record written under an explicit tag, and its size.
template <typename T>
uint32_t explicitSizeOf(Buffer* b, uint8_t tag, const T& value) {
  return explicitSize(b, tag, value.getEncodedSize(b));
}
template <typename T>
void writeExplicit(Buffer* b, uint8_t tag, const T& value) {
  b->writeHeader(tag, value.getEncodedSize(b));
  value.encode(b);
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
class SecureBuffer;

namespace pkix {

// Whether two identifiers have the same encoding (false when one is null).
bool sameEncoding(const AlgorithmIdentifier* a, const AlgorithmIdentifier* b);

// Appends the bytes writeBody writes to the buffer, signs them through its
// device with the algorithm and takes them off again: the buffer is left as
// it was. Null when signing fails or gives no bytes. Every record signed
// through a SecureBuffer signs its body here.
BitString* signAppended(SecureBuffer* b, const AlgorithmIdentifier& algorithm,
                        const std::function<void(Buffer*)>& writeBody);

// Signs a signed body's bytes with two devices: the digester digests them
// with the algorithm's digest, the signer signs the DigestInfo. Null when
// either step fails or the signature has no bytes.
BitString* signDigested(const uint8_t* bytes, uint32_t n, const AlgorithmIdentifier& algorithm,
                        CryptoDevice* signer, CryptoDevice* digester);

}  // namespace pkix
