// Round trips of records over hex made by hand, shared by the record tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Buffer.h"
#include "TestUtil.h"

namespace rectest {

using testutil::Bytes;
using testutil::hex;
using testutil::unhex;

// Decodes hex into a fresh T; when it decodes, also checks that the whole
// input was read, that the size matches and that the encoding gives back the
// same bytes (or `reencoded` when given).
template <typename T, typename Decode, typename Encode>
bool roundTrip(const std::string& in, Decode decode, Encode encode, const std::string& reencoded,
               T** out = nullptr) {
  Buffer b;
  const Bytes bytes = unhex(in);
  b.setData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  auto* v = new T();
  const bool ok = decode(*v, b);
  if (ok) {
    EXPECT_EQ(b.getPosition(), b.getLength()) << in;
    Buffer w;
    encode(*v, w);
    const Bytes expected = unhex(reencoded.empty() ? in : reencoded);
    EXPECT_EQ(hex(testutil::content(w)), hex(expected)) << in;
    EXPECT_EQ(v->getEncodedSize(&w), expected.size()) << in;
    // A copy writes the same bytes.
    T* c = v->clone();
    Buffer w2;
    encode(*c, w2);
    EXPECT_EQ(hex(testutil::content(w2)), hex(expected)) << in;
    delete c;
  }
  if (out && ok)
    *out = v;
  else
    delete v;
  return ok;
}

template <typename T>
bool plain(const std::string& in, const std::string& reencoded = "", T** out = nullptr) {
  return roundTrip<T>(
      in, [](T& v, Buffer& b) { return v.decode(&b) != 0; },
      [](const T& v, Buffer& b) { v.encode(&b); }, reencoded, out);
}

template <typename T>
bool tagged(uint8_t tag, const std::string& in, const std::string& reencoded = "") {
  return roundTrip<T>(
      in, [tag](T& v, Buffer& b) { return v.decodeTagged(tag, &b) != 0; },
      [tag](const T& v, Buffer& b) { v.encodeTagged(tag, &b); }, reencoded);
}

}  // namespace rectest
