/*
 * Keeps a growing table of untyped pointers and builds two lists of AlgorithmIdentifier on it, one
 * coded as a SEQUENCE and one as a SET. The base never frees an item, while the lists own theirs:
 * they store clones or new objects and delete them in their destructors, before the base frees the
 * table. The work common to both lists sits in free functions over the base. Encoding sums the
 * item sizes for the header and then writes the items in the same order; decoding reads the header
 * and appends each item once it has parsed.
 */
#include "PointerArray.h"

#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "ObjectIdentifier.h"

#include <cstring>
#include <new>

namespace {
constexpr int64_t kMaxSlots = 0x7FFFFFFF;
}  // namespace

// Frees the table alone. It is not virtual, so a list must be deleted through its own type for its
// items to go too.
PointerArray::~PointerArray() { delete[] items_; }

// The table grows by at least the growth step and at least doubles, so n
// appends copy O(n) slots in all: a list read from hostile input cannot buy
// quadratic time with many small items.
void PointerArray::append(void* p) {
  // Also true for a new array, where both are 0, so the first append makes the first table.
  if (count_ == capacity_) {
    // Step 1 gives capacities 1, 2, 4, 8; step 10 gives 10, 20, 40.
    const int64_t step = growthStep_ > capacity_ ? growthStep_ : capacity_;
    int64_t fresh = int64_t(capacity_) + step;
    if (fresh > kMaxSlots) fresh = kMaxSlots;
    // Reached when the table already has kMaxSlots slots and cannot grow.
    if (fresh <= capacity_) throw std::bad_alloc();
    // Allocated before any member changes, so a throw leaves the array as it was.
    void** table = new void*[static_cast<size_t>(fresh)];
    if (count_) std::memcpy(table, items_, sizeof(void*) * static_cast<size_t>(count_));
    for (int64_t i = count_; i < fresh; ++i) table[i] = nullptr;
    delete[] items_;
    items_ = table;
    capacity_ = static_cast<int32_t>(fresh);
  }
  items_[count_++] = p;
}

void* PointerArray::get(int32_t i) const {
  if (!items_ || i < 0 || i >= count_) return nullptr;
  return items_[i];
}

// Replaces a slot below the count and cannot append. The old pointer is dropped, not deleted, so
// an owner must fetch it first.
uint8_t PointerArray::setAt(void* p, int32_t i) {
  if (!items_ || i < 0 || i >= count_) return 0;
  items_[i] = p;
  return 1;
}

uint8_t PointerArray::clearAt(int32_t i) { return setAt(nullptr, i); }

// Closes the gap and keeps the order: removing index 0 of A, B, C leaves B, C and a null spare
// slot, with the capacity unchanged. The removed item is not deleted.
uint8_t PointerArray::removeAt(int32_t i) {
  if (!items_ || i < 0 || i >= count_) return 0;
  for (int32_t k = i; k + 1 < count_; ++k) items_[k] = items_[k + 1];
  items_[--count_] = nullptr;
  return 1;
}

void PointerArray::removeLast() {
  if (count_ > 0) items_[--count_] = nullptr;
}

// Drops null slots and shrinks the table to fit: A, null, B becomes A, B with count and capacity
// 2. Later items move to lower indexes. With no item left the table is null and the next append
// makes a new one.
void PointerArray::compact() {
  int32_t n = 0;
  for (int32_t i = 0; i < count_; ++i)
    if (items_[i]) ++n;
  void** table = n ? new void*[static_cast<size_t>(n)] : nullptr;
  int32_t k = 0;
  for (int32_t i = 0; i < count_; ++i)
    if (items_[i]) table[k++] = items_[i];
  delete[] items_;
  items_ = table;
  count_ = capacity_ = n;
}

// Copies the count but not the pointers: three items give three null slots and one spare, which
// setAt can fill because they lie below the count.
PointerArray* PointerArray::cloneShell() const {
  auto* c = new PointerArray(static_cast<uint32_t>(growthStep_));
  c->capacity_ = count_ + 1;
  c->items_ = new void*[static_cast<size_t>(c->capacity_)]();
  c->count_ = count_;
  return c;
}

// ------------------------------------------------ AlgorithmIdentifierList

// The two lists of AlgorithmIdentifier share these.
namespace {
const AlgorithmIdentifier* itemAt(const PointerArray* list, int32_t i) {
  return static_cast<const AlgorithmIdentifier*>(list->get(i));
}

AlgorithmIdentifier* cloneItem(const PointerArray* list, int32_t i) {
  auto* item = itemAt(list, i);
  return item ? item->clone() : nullptr;
}

// Null slots are cloned as null, so each index means the same in the copy.
template <typename List>
List* cloneList(const List* list) {
  auto* c = new List();
  for (int32_t i = 0; i < list->getCount(); ++i) c->append(cloneItem(list, i));
  return c;
}

// Leaves the slots pointing at deleted items, so it suits only a destructor.
void deleteItems(PointerArray* list) {
  for (int32_t i = 0; i < list->getCount(); ++i)
    delete static_cast<AlgorithmIdentifier*>(list->get(i));
}

// Must skip the same null slots as encodeItems, since the header's length comes from this sum.
uint32_t itemsSize(const PointerArray* list, Buffer* b) {
  uint32_t n = 0;
  for (int32_t i = 0; i < list->getCount(); ++i) {
    auto* item = itemAt(list, i);
    if (item) n += item->getEncodedSize(b);
  }
  return n;
}

void encodeItems(const PointerArray* list, Buffer* b) {
  for (int32_t i = 0; i < list->getCount(); ++i) {
    auto* item = itemAt(list, i);
    if (item) item->encode(b);
  }
}

// Appends to whatever the list holds. An item that fails is deleted here, but those decoded before
// it stay in the list after a false return.
bool decodeItems(PointerArray* list, Buffer* b, uint32_t len, uint8_t definite) {
  return decodeListContent(b, len, definite, [&]() {
    auto* item = new AlgorithmIdentifier();
    if (!item->decode(b)) {
      delete item;
      return false;
    }
    list->append(item);
    return true;
  });
}
}  // namespace

AlgorithmIdentifierList::AlgorithmIdentifierList(const AlgorithmIdentifier* item) { add(item); }
AlgorithmIdentifierList::AlgorithmIdentifierList(const char* oidText) { add(oidText); }
AlgorithmIdentifierList::AlgorithmIdentifierList(const char* oidText, uint8_t flag) {
  add(oidText, flag);
}
AlgorithmIdentifierList::AlgorithmIdentifierList(const ObjectIdentifier* oid) { add(oid); }
AlgorithmIdentifierList::AlgorithmIdentifierList(const ObjectIdentifier* oid, uint8_t flag) {
  add(oid, flag);
}
AlgorithmIdentifierList::~AlgorithmIdentifierList() { deleteItems(this); }

// A null item is ignored, whereas the overloads below append a new item whatever they are given.
void AlgorithmIdentifierList::add(const AlgorithmIdentifier* item) {
  if (item) append(item->clone());
}
void AlgorithmIdentifierList::add(const char* oidText) { append(new AlgorithmIdentifier(oidText)); }
void AlgorithmIdentifierList::add(const char* oidText, uint8_t flag) {
  append(new AlgorithmIdentifier(oidText, flag));
}
void AlgorithmIdentifierList::add(const ObjectIdentifier* oid) {
  append(new AlgorithmIdentifier(oid));
}
void AlgorithmIdentifierList::add(const ObjectIdentifier* oid, uint8_t flag) {
  append(new AlgorithmIdentifier(oid, flag));
}

// Hides the base get: this one returns a copy that the caller must delete, while getRef returns
// the list's own item.
AlgorithmIdentifier* AlgorithmIdentifierList::get(int32_t i) const { return cloneItem(this, i); }

const AlgorithmIdentifier* AlgorithmIdentifierList::getRef(int32_t i) const {
  return itemAt(this, i);
}

AlgorithmIdentifierList* AlgorithmIdentifierList::clone() const { return cloneList(this); }

uint32_t AlgorithmIdentifierList::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(itemsSize(this, b));
}

void AlgorithmIdentifierList::encode(Buffer* b) const {
  b->writeSequenceHeader(itemsSize(this, b));
  encodeItems(this, b);
}

bool AlgorithmIdentifierList::decode(Buffer* b) {
  uint32_t len = 0;
  if (!b->readSequenceHeader(&len)) return false;
  // 255 marks the content as definite, so the items must end exactly at len.
  return decodeItems(this, b, len, 255);
}

// --------------------------------------------- DigestAlgorithmIdentifiers

DigestAlgorithmIdentifiers::DigestAlgorithmIdentifiers(const AlgorithmIdentifier* item) {
  add(item);
}
DigestAlgorithmIdentifiers::~DigestAlgorithmIdentifiers() { deleteItems(this); }

void DigestAlgorithmIdentifiers::add(const AlgorithmIdentifier* item) {
  if (item) append(item->clone());
}

AlgorithmIdentifier* DigestAlgorithmIdentifiers::get(int32_t i) const { return cloneItem(this, i); }

const AlgorithmIdentifier* DigestAlgorithmIdentifiers::getRef(int32_t i) const {
  return itemAt(this, i);
}

DigestAlgorithmIdentifiers* DigestAlgorithmIdentifiers::clone() const { return cloneList(this); }

uint32_t DigestAlgorithmIdentifiers::getEncodedSize(Buffer* b) const {
  return b->sizeOfSet(itemsSize(this, b));
}

void DigestAlgorithmIdentifiers::encode(Buffer* b) const {
  b->writeSetHeader(itemsSize(this, b));
  encodeItems(this, b);
}

bool DigestAlgorithmIdentifiers::decode(Buffer* b) {
  uint32_t len = 0;
  uint8_t definite = 255;
  // This header call also reports the form, which decides whether the items end by length or at
  // the end-of-contents octets.
  if (!b->readSetHeaderEx(&len, &definite)) return false;
  return decodeItems(this, b, len, definite);
}
