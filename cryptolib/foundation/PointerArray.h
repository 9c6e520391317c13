// Growable array of untyped pointers under every SEQUENCE OF / SET OF list
// class. It never owns what its slots point to.
//
// A full table grows by the growth step or by its own size, whichever is
// larger: the first table has `step` slots (1 by default), later ones at
// least double, so appending n items costs O(n) copies whatever the step.
#pragma once

#include <cstdint>

class PointerArray {
 public:
  PointerArray() = default;
  explicit PointerArray(uint32_t step) : growthStep_(step ? static_cast<int32_t>(step) : 1) {}
  ~PointerArray();
  PointerArray(const PointerArray&) = delete;
  PointerArray& operator=(const PointerArray&) = delete;

  void append(void* p);
  void* get(int32_t i) const;
  uint8_t setAt(void* p, int32_t i);
  uint8_t clearAt(int32_t i);
  uint8_t removeAt(int32_t i);
  void removeLast();
  void compact();
  int32_t getCount() const { return count_; }
  int32_t getCapacity() const { return capacity_; }
  PointerArray* cloneShell() const;

 protected:
  void** items_ = nullptr;
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  int32_t growthStep_ = 1;
};

// Decodes the items of a SEQUENCE OF / SET OF whose header has been read.
// Each call of decodeItem must consume bytes and the items must end exactly
// at the content end (definite) or at the end-of-contents octets.
class Buffer;
template <typename DecodeOne>
bool decodeListContent(Buffer* b, uint32_t length, uint8_t definite, DecodeOne&& decodeItem);
#include "PointerArrayImpl.h"

class AlgorithmIdentifier;
class ObjectIdentifier;

// SEQUENCE OF AlgorithmIdentifier (definite length only).
class AlgorithmIdentifierList : public PointerArray {
 public:
  AlgorithmIdentifierList() = default;
  explicit AlgorithmIdentifierList(const AlgorithmIdentifier* item);
  explicit AlgorithmIdentifierList(const char* oidText);
  AlgorithmIdentifierList(const char* oidText, uint8_t flag);
  explicit AlgorithmIdentifierList(const ObjectIdentifier* oid);
  AlgorithmIdentifierList(const ObjectIdentifier* oid, uint8_t flag);
  ~AlgorithmIdentifierList();

  void add(const AlgorithmIdentifier* item);
  void add(const char* oidText);
  void add(const char* oidText, uint8_t flag);
  void add(const ObjectIdentifier* oid);
  void add(const ObjectIdentifier* oid, uint8_t flag);
  AlgorithmIdentifier* get(int32_t i) const;
  const AlgorithmIdentifier* getRef(int32_t i) const;
  AlgorithmIdentifierList* clone() const;
  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);
};

// SET OF AlgorithmIdentifier (digestAlgorithms of a signed data); reads the
// definite and the indefinite form, written in list order (not sorted).
class DigestAlgorithmIdentifiers : public PointerArray {
 public:
  DigestAlgorithmIdentifiers() = default;
  explicit DigestAlgorithmIdentifiers(const AlgorithmIdentifier* item);
  ~DigestAlgorithmIdentifiers();

  void add(const AlgorithmIdentifier* item);
  AlgorithmIdentifier* get(int32_t i) const;
  const AlgorithmIdentifier* getRef(int32_t i) const;
  DigestAlgorithmIdentifiers* clone() const;
  uint32_t getEncodedSize(Buffer* b) const;
  void encode(Buffer* b) const;
  bool decode(Buffer* b);
};
