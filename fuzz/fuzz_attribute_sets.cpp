// Attribute sets from outside bytes. The first byte chooses the form: a
// SET (definite or indefinite), the [0] tagged form of signed attributes, a
// SEQUENCE OF (AttributeList) or one Attribute. What decodes writes the
// definite form, of its own size, which decodes again to the same bytes.
#include <cstring>
#include <memory>

#include "Attributes.h"
#include "Buffer.h"

namespace {
template <typename T, typename Decode, typename Encode>
void roundTrip(const uint8_t* data, size_t size, Decode decode, Encode encode) {
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  T value;
  if (!decode(value, b)) return;
  std::unique_ptr<T> copy(value.clone());
  Buffer first;
  encode(*copy, first);
  if (copy->getEncodedSize(&first) != first.getLength()) __builtin_trap();
  Buffer in;
  in.setData(first.getData(), first.getLength());
  T again;
  if (!decode(again, in) || in.getPosition() != in.getLength()) __builtin_trap();
  Buffer second;
  encode(again, second);
  if (second.getLength() != first.getLength() ||
      (first.getLength() && std::memcmp(first.getData(), second.getData(), first.getLength())))
    __builtin_trap();
}

template <typename T>
void plain(const uint8_t* data, size_t size) {
  roundTrip<T>(
      data, size, [](T& v, Buffer& b) { return v.decode(&b) != 0; },
      [](const T& v, Buffer& b) { v.encode(&b); });
}

template <typename T>
void tagged(const uint8_t* data, size_t size, uint8_t tag) {
  roundTrip<T>(
      data, size, [tag](T& v, Buffer& b) { return v.decodeTagged(tag, &b) != 0; },
      [tag](const T& v, Buffer& b) { v.encodeTagged(tag, &b); });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const uint8_t* value = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 5) {
    case 0: plain<AttributeSet>(value, n); break;
    case 1: tagged<AttributeSet>(value, n, 0xA0); break;
    case 2: tagged<AttributeSet>(value, n, 0xA1); break;
    case 3: plain<AttributeList>(value, n); break;
    default: plain<Attribute>(value, n); break;
  }
  return 0;
}
