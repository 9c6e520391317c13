// Helpers of the key, cipher, RSA, MAC and derivation tests: keys made by
// the openssl command line, DER of our records, scripted generators.
#pragma once

#include "Buffer.h"
#include "RandomGenerator.h"
#include "TestUtil.h"
#include "testsupport.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace keytest {

using testutil::Bytes;

// Hex without spaces, as the openssl command line takes it.
inline std::string hexPlain(const Bytes& b) {
  std::string s = testutil::hex(b);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The DER our record writes.
template <class T>
Bytes der(const T& record) {
  Buffer b;
  record.encode(&b);
  return testutil::content(b);
}

// Decodes DER into a record; false when it fails or leaves bytes over.
template <class T>
bool decodeAll(T& record, const Bytes& bytes) {
  Buffer b;
  b.setData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return record.decode(&b) && b.getPosition() == b.getLength();
}

// Runs openssl (exit status 0 expected) and gives the bytes of OUT.
inline Bytes opensslOut(const std::string& args, const std::string& out) {
  std::string cmd = "openssl " + args;
  if (testutil::run(cmd) != 0) return {};
  return testutil::readFile(out);
}

// An RSA key in PKCS#8 PEM made by openssl: the test PKI's for 1024, 2048
// and 3072 bits with e = 65537, else the seeded key of the bits and exponent
// (cached); returns its path.
inline std::string opensslRsaKey(int bits, int e = 65537) {
  if (e == 65537 && (bits == 1024 || bits == 2048 || bits == 3072))
    return orvo::testing::testPki().path(bits == 1024   ? "rsa1024.key"
                                         : bits == 2048 ? "ds0.key"
                                                        : "rsa3072.key");
  static std::map<std::pair<int, int>, std::string> made;
  auto it = made.find({bits, e});
  if (it != made.end()) return it->second;
  const std::string p =
      orvo::testing::seededKey(testutil::tempDir(), "rsa" + std::to_string(bits) + "_" + std::to_string(e),
                               "rsa:" + std::to_string(bits) + ":" + std::to_string(e));
  made[{bits, e}] = p;
  return p;
}

// A generator whose bytes come from a function of the running byte index.
class ScriptedGenerator : public RandomGenerator {
 public:
  explicit ScriptedGenerator(std::function<bool(uint8_t*, int32_t)> f) : fill_(std::move(f)) {}
  bool fill(uint8_t* bytes, int32_t n) override { return fill_(bytes, n); }

 private:
  std::function<bool(uint8_t*, int32_t)> fill_;
};

}  // namespace keytest
