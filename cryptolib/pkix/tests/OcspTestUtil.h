// Helpers of the OCSP and time-stamp record tests: the corpus of
// testing/pki/make-ocsp-corpus.sh, decoding files into records, hex without
// spaces, and the fields of `openssl ocsp -resp_text` listings.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Buffer.h"
#include "TestUtil.h"
#include "TimeValue.h"
#include "testsupport.h"

namespace ocsptest {

using testutil::Bytes;

inline std::string path(const std::string& name) {
  return orvo::testing::testOcspCorpus().path(name);
}
inline Bytes file(const std::string& name) { return testutil::readFile(path(name)); }
inline std::string text(const std::string& name) {
  const Bytes b = file(name);
  return std::string(b.begin(), b.end());
}

// Upper-case hex without spaces.
inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

inline std::string owned(char* s) {
  std::unique_ptr<char[]> hold(s);
  return s ? std::string(s) : std::string("(null)");
}

// A record of type T decoded from bytes; null when the decode fails or
// leaves bytes behind.
template <typename T>
std::unique_ptr<T> decodeAll(const Bytes& der) {
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  auto v = std::make_unique<T>();
  if (!v->decode(&b) || b.getPosition() != b.getLength()) return nullptr;
  return v;
}
template <typename T>
std::unique_ptr<T> decodeHex(const std::string& h) {
  return decodeAll<T>(testutil::unhex(h));
}

template <typename T>
Bytes encoded(const T& v) {
  Buffer out;
  v.encode(&out);
  EXPECT_EQ(v.getEncodedSize(&out), out.getLength());
  return testutil::content(out);
}

// A time as openssl prints it ("Dec  9 22:30:13 2036 GMT"); "" for null.
inline std::string opensslTime(const TimeValue* t) {
  if (!t) return "";
  char buf[64];
  t->formatGmt(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT");
  return buf;
}

// The value after "Label: " on the lines of a listing, in order.
inline std::vector<std::string> fields(const std::string& listing, const std::string& label) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  std::string line;
  const std::string key = label + ":";
  while (std::getline(in, line)) {
    const size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos || line.compare(at, key.size(), key) != 0) continue;
    std::string v = line.substr(at + key.size());
    v.erase(0, v.find_first_not_of(' '));
    while (!v.empty() && v.back() == ' ') v.pop_back();
    out.push_back(v);
  }
  return out;
}
inline std::string field(const std::string& listing, const std::string& label) {
  const auto all = fields(listing, label);
  return all.empty() ? "" : all.front();
}

}  // namespace ocsptest
