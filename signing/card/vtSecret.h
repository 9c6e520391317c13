// A private copy of a PIN or PUK, wiped when it goes out of scope.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

namespace vt {

class Secret {
 public:
  Secret(const unsigned char* bytes, size_t length) : bytes_(bytes, bytes + length) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  unsigned char* data() { return bytes_.empty() ? nullptr : bytes_.data(); }
  unsigned long size() const { return static_cast<unsigned long>(bytes_.size()); }

 private:
  std::vector<unsigned char> bytes_;
};

// Length of the text in buf, up to the first NUL but never beyond length.
inline size_t textLength(const unsigned char* buf, size_t length) {
  if (!buf) return 0;
  const void* nul = std::memchr(buf, 0, length);
  return nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - buf) : length;
}

}  // namespace vt
