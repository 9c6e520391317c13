// DirectoryString, AttributeValue and ExtKeyUsageSyntax from outside bytes:
// an AttributeValue re-encodes to the bytes it was read from; an EKU list
// re-encodes (minimal lengths) into a list with the same purposes.
#include "AttributeValues.h"
#include "Buffer.h"

#include <cstring>

namespace {
void attributeValue(const uint8_t* data, size_t size) {
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  AttributeValue v;
  if (!v.decode(&b)) return;
  AttributeValue* c = v.clone();
  Buffer out;
  c->encode(&out);
  // Only the bytes the decoder consumed are compared, so data after the value is allowed: if 5 of
  // 9 bytes were read, those 5 must come back. Encoding the clone puts the copy under the same
  // test.
  if (out.getLength() != b.getPosition() || std::memcmp(out.getData(), data, out.getLength()) != 0)
    __builtin_trap();
  if (c->getEncodedSize(&out) != out.getLength()) __builtin_trap();
  delete c;
}

void extKeyUsage(const uint8_t* data, size_t size) {
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  ExtKeyUsageSyntax v;
  if (!v.decode(&b)) return;
  ExtKeyUsageSyntax* c = v.clone();
  Buffer out;
  c->encode(&out);
  if (c->getEncodedSize(&out) != out.getLength()) __builtin_trap();
  ExtKeyUsageSyntax back;
  // Compared by count, then purpose by purpose in order, because the bytes may differ: a length
  // read as 81 05 is written as 05.
  if (!back.decode(&out) || back.getCount() != v.getCount()) __builtin_trap();
  for (int32_t i = 0; i < v.getCount(); ++i) {
    char* t = v.getPurposeText(i);
    if (!back.purposeEquals(i, t)) __builtin_trap();
    delete[] t;
  }
  delete c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  attributeValue(data, size);
  extKeyUsage(data, size);
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  DirectoryString d;
  if (d.decode(&b)) {
    DirectoryString* c = d.clone();
    // Under tag 12 (UTF8String) the clone is not held to equality. Its text and encoding are still
    // produced below, but their results go unchecked, so only a crash or memory fault would show.
    if (d.getTag() != 12 && !c->equals(&d)) __builtin_trap();
    delete[] c->toText();
    Buffer out;
    c->encode(&out);
    delete c;
  }
  return 0;
}
