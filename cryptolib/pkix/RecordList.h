// The SEQUENCE OF / SET OF list classes of the PKIX and CMS records, written
// once: a PointerArray whose slots point to owned items of one record class.
//
// Item must offer clone(), getEncodedSize(Buffer*), encode(Buffer*) and a
// decode(Buffer*) whose result is non-zero on success.
//
// Decoding is bounded: every item must end inside the list's content and the
// last one exactly at its end (definite form), or the list must be closed by
// end-of-contents octets (indefinite form, lists that accept it only). A
// failing item is deleted; items appended before it stay in the list. A
// decode appends to what the list holds: decode into fresh lists.
//
// Results: decoders give true or false; get() returns a new copy the caller
// deletes, null when the index is out of range.
#pragma once

#include <cstdint>

#include "Buffer.h"
#include "PointerArray.h"

template <typename Derived, typename Item, uint8_t kUniversalTag, bool kIndefinite = false>
class RecordList : public PointerArray {
 public:
  RecordList() = default;
  explicit RecordList(uint32_t step) : PointerArray(step) {}
  explicit RecordList(const Item* first) { append(first); }
  ~RecordList() {
    for (int32_t i = 0; i < count_; ++i) delete static_cast<Item*>(items_[i]);
  }
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;

  Derived* clone() const {
    auto* c = new Derived();
    for (int32_t i = 0; i < count_; ++i) c->PointerArray::append(getRef(i)->clone());
    return c;
  }

  // A copy of the item is appended (null appends nothing).
  void append(const Item* item) {
    if (item) PointerArray::append(item->clone());
  }
  // Takes ownership of an item made with new.
  void adopt(Item* item) {
    if (item) PointerArray::append(item);
  }
  Item* get(int32_t i) const {
    const Item* item = getRef(i);
    return item ? item->clone() : nullptr;
  }
  const Item* getRef(int32_t i) const { return static_cast<const Item*>(PointerArray::get(i)); }
  // Replaces item i by a copy; false when i is out of range or item is null.
  bool set(int32_t i, const Item* item) {
    if (!item || i < 0 || i >= count_) return false;
    delete static_cast<Item*>(items_[i]);
    items_[i] = item->clone();
    return true;
  }
  // Deletes item i and closes the gap; false when i is out of range.
  bool remove(int32_t i) {
    if (i < 0 || i >= count_) return false;
    delete static_cast<Item*>(items_[i]);
    return removeAt(i) != 0;
  }

  uint32_t getEncodedSize(Buffer* b) const {
    const uint32_t n = contentSize(b);
    return b->sizeOfHeader(kUniversalTag, n) + n;
  }
  void encode(Buffer* b) const { encodeTagged(kUniversalTag, b); }
  // The given tag in place of the universal one; the size is unchanged.
  void encodeTagged(uint8_t tag, Buffer* b) const {
    b->writeHeader(tag, contentSize(b));
    for (int32_t i = 0; i < count_; ++i) getRef(i)->encode(b);
  }
  bool decode(Buffer* b) { return decodeTagged(kUniversalTag, b); }
  // The header must carry the given tag; on another tag nothing is consumed.
  bool decodeTagged(uint8_t tag, Buffer* b) {
    const uint32_t start = b->getPosition();
    uint8_t t = 0, definite = 255;
    uint32_t length = 0;
    const bool header =
        kIndefinite ? b->readHeaderEx(&t, &length, &definite) : b->readHeader(&t, &length);
    if (!header || t != tag) {
      b->setPosition(start);
      return false;
    }
    return decodeListContent(b, length, definite, [&] {
      auto* item = new Item();
      if (!item->decode(b)) {
        delete item;
        return false;
      }
      PointerArray::append(item);
      return true;
    });
  }

 protected:
  uint32_t contentSize(Buffer* b) const {
    uint32_t n = 0;
    for (int32_t i = 0; i < count_; ++i) n += getRef(i)->getEncodedSize(b);
    return n;
  }
};
