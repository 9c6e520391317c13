// Round trip of a record decoded from fuzz input: what decodes writes bytes
// of its own size that decode again, to the end, to the same encoding.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "Buffer.h"

namespace fuzzsupport {

template <typename T>
void recordRoundTrip(const uint8_t* data, size_t size) {
  Buffer b;
  b.attach(data, static_cast<uint32_t>(size));
  T value;
  if (!value.decode(&b)) return;
  std::unique_ptr<T> copy(value.clone());
  Buffer first;
  copy->encode(&first);
  if (copy->getEncodedSize(&first) != first.getLength()) __builtin_trap();
  Buffer in;
  in.setData(first.getData(), first.getLength());
  T again;
  if (!again.decode(&in) || in.getPosition() != in.getLength()) __builtin_trap();
  Buffer second;
  again.encode(&second);
  if (second.getLength() != first.getLength() ||
      (first.getLength() && std::memcmp(first.getData(), second.getData(), first.getLength())))
    __builtin_trap();
}

}  // namespace fuzzsupport
