/*
 * Builds tag-length-value elements from heap blobs, so that calls can be nested with each result
 * passed straight into the next builder. The variadic builders all end in derTagList, which joins
 * the parts with derConcat and then puts the header in front. Inputs are freed on failure as well
 * as on success, so a caller must not touch a blob after passing it on.
 */
#include "vtDerBlob.h"

#include <cstring>
#include <memory>
#include <new>

#include "vtDer.h"

namespace {

using Owned = std::unique_ptr<DerBlob, void (*)(DerBlob*)>;

Owned own(DerBlob* b) { return Owned(b, DerBlobFree); }

DerBlob* integerUnder(uint8_t tag, const unsigned char* bytes, size_t length) {
  if (!bytes && length) return nullptr;
  const bool pad = length > 0 && (bytes[0] & 0x80);
  // The new blob is zeroed, so the pad byte is already in place and only the value is copied after
  // it: 80 under tag 02 gives 02 02 00 80.
  DerBlob* content = DerBlobNew(nullptr, length + (pad ? 1 : 0), 0);
  if (!content) return nullptr;
  if (length) std::memcpy(content->bytes.data() + (pad ? 1 : 0), bytes, length);
  return derTag(tag, content, nullptr);
}

}  // namespace

DerBlob* DerBlobNew(const unsigned char* bytes, size_t capacity, size_t n) {
  if (n > capacity) return nullptr;
  auto* blob = new (std::nothrow) DerBlob;
  if (!blob) return nullptr;
  try {
    blob->bytes.assign(capacity, 0);
  } catch (const std::bad_alloc&) {
    delete blob;
    return nullptr;
  }
  if (bytes && n) std::memcpy(blob->bytes.data(), bytes, n);
  return blob;
}

void DerBlobFree(DerBlob* blob) { delete blob; }

DerBlob* derConcat(DerBlob* a, DerBlob* b) {
  // Ownership is taken before any check, so each early return frees both inputs. They must be two
  // different blobs, or the same one would be deleted twice.
  Owned first = own(a), second = own(b);
  const size_t na = a ? a->bytes.size() : 0, nb = b ? b->bytes.size() : 0;
  if (na > SIZE_MAX - nb) return nullptr;
  DerBlob* out = DerBlobNew(nullptr, na + nb, 0);
  if (!out) return nullptr;
  if (na) std::memcpy(out->bytes.data(), a->bytes.data(), na);
  if (nb) std::memcpy(out->bytes.data() + na, b->bytes.data(), nb);
  return out;
}

DerBlob* derTagList(uint8_t tag, DerBlob* first, va_list rest) {
  // A null first blob becomes an empty one here, whereas a null further on ends the list.
  DerBlob* content = derConcat(first, nullptr);
  for (DerBlob* next; (next = va_arg(rest, DerBlob*)) != nullptr;) {
    if (!content) {
      DerBlobFree(next);
      continue;  // every blob is consumed all the same
    }
    content = derConcat(content, next);
  }
  if (!content) return nullptr;
  Owned body = own(content);
  std::string header;
  try {
    header = vt::der::header(tag, content->bytes.size());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  DerBlob* head = DerBlobNew(reinterpret_cast<const unsigned char*>(header.data()), header.size(),
                             header.size());
  // derConcat frees the released body; if head is null, body still owns the content and frees it
  // on return.
  return head ? derConcat(head, body.release()) : nullptr;
}

DerBlob* derTag(uint8_t tag, DerBlob* first, ...) {
  va_list rest;
  va_start(rest, first);
  DerBlob* out = derTagList(tag, first, rest);
  va_end(rest);
  return out;
}

DerBlob* derSequence(DerBlob* first, ...) {
  va_list rest;
  va_start(rest, first);
  DerBlob* out = derTagList(0x30, first, rest);
  va_end(rest);
  return out;
}

// Elements stay in the order given, with no sorting by encoding.
DerBlob* derSet(DerBlob* first, ...) {
  va_list rest;
  va_start(rest, first);
  DerBlob* out = derTagList(0x31, first, rest);
  va_end(rest);
  return out;
}

DerBlob* derInteger(const unsigned char* bytes, size_t length) {
  return integerUnder(0x02, bytes, length);
}

DerBlob* derTaggedInteger1(const unsigned char* bytes, size_t length) {
  return integerUnder(0x01, bytes, length);
}
