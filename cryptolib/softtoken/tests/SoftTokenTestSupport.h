// Support for the software token tests: the function list in process or
// through the loadable module, RSA keys from the test PKI entered as session
// objects, secret keys from hex, and openssl as the judge.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Hex.h"
#include "SoftToken.h"
#include "testsupport.h"

namespace softtoken_test {

using Bytes = std::vector<unsigned char>;
namespace ot = orvo::testing;

inline Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The bytes of B for a PKCS#11 call: never null, also when B is empty.
inline CK_BYTE_PTR in(const Bytes& b) {
  static CK_BYTE none = 0;
  return b.empty() ? &none : const_cast<CK_BYTE_PTR>(b.data());
}

// The provider's list in this process.
inline CK_FUNCTION_LIST* inProcessList() {
  CK_FUNCTION_LIST* list = nullptr;
  if (softTokenGetFunctionList(&list) != CKR_OK) throw std::runtime_error("no function list");
  return list;
}

// The list of testing/softtoken-p11 (its own provider), opened once.
inline CK_FUNCTION_LIST* moduleList() {
  static CK_FUNCTION_LIST* list = [] {
    void* h = dlopen(SOFTTOKEN_P11_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error(dlerror());
    auto entry = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    CK_FUNCTION_LIST* l = nullptr;
    if (!entry || entry(&l) != CKR_OK) throw std::runtime_error("module gave no list");
    return l;
  }();
  return list;
}

enum class Road { kInProcess, kModule };
inline std::string roadName(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::kInProcess ? "InProcess" : "Module";
}
inline CK_FUNCTION_LIST* listFor(Road road) {
  return road == Road::kInProcess ? inProcessList() : moduleList();
}

// A private folder shared by the test program.
inline const std::string& workDir() {
  static const std::string dir = ot::makePrivateTempDir("softtoken");
  return dir;
}

// Puts the files in place of the words "IN" and "OUT" of openssl's
// arguments. Only a whole word is replaced: the arguments also hold paths
// (quoted) under a folder of random letters, which may spell "IN" or "OUT".
inline std::string placeOpensslFiles(const std::string& args, const std::string& in,
                                     const std::string& out) {
  std::string a;
  for (size_t i = 0; i < args.size();) {
    if (args[i] == ' ') {
      a += args[i++];
      continue;
    }
    const size_t end = std::min(args.find(' ', i), args.size());
    const std::string word = args.substr(i, end - i);
    a += word == "IN" ? ot::shellQuote(in) : word == "OUT" ? ot::shellQuote(out) : word;
    i = end;
  }
  return a;
}

// Runs openssl over input bytes (written to a file whose path replaces
// the word "IN" in the arguments); returns what it writes to the file "OUT".
inline Bytes openssl(const std::string& args, const Bytes& input = {}) {
  static int counter = 0;
  const std::string base = workDir() + "/io" + std::to_string(++counter);
  ot::writeFile(base + ".in", std::string(input.begin(), input.end()));
  const std::string a = placeOpensslFiles(args, base + ".in", base + ".out");
  if (ot::run("openssl " + a) != 0) throw std::runtime_error("openssl " + a);
  return toBytes(ot::readFile(base + ".out"));
}

// The 2048-bit key with public exponent 3, made once.
inline std::string e3KeyPath() {
  static const std::string path = ot::seededKey(workDir(), "e3", "rsa:2048:3");
  return path;
}

// Key files by the names the tests use: DS0, R1024, R3072, E3.
inline std::string keyPath(const std::string& name) {
  if (name == "E3") return e3KeyPath();
  const auto& pki = ot::testPki();
  if (name == "DS0") return pki.path("ds0.key");
  if (name == "R1024") return pki.path("rsa1024.key");
  if (name == "R3072") return pki.path("rsa3072.key");
  throw std::runtime_error("no key " + name);
}

inline std::string publicKeyPath(const std::string& name) {
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::string p = workDir() + "/" + name + ".pub";
  if (ot::run("openssl pkey -in " + ot::shellQuote(keyPath(name)) + " -pubout -out " +
              ot::shellQuote(p)) != 0)
    throw std::runtime_error("pkey -pubout");
  return made[name] = p;
}

// The components that `openssl rsa -text` prints, as big-endian bytes (the
// modulus keeps its leading 00).
struct RsaComponents {
  std::map<std::string, Bytes> parts;
  const Bytes& operator[](const std::string& k) const { return parts.at(k); }
};

inline const RsaComponents& rsaComponents(const std::string& name) {
  static std::map<std::string, RsaComponents> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  std::string text;
  if (ot::run("openssl rsa -in " + ot::shellQuote(keyPath(name)) + " -text -noout", &text) != 0)
    throw std::runtime_error("openssl rsa -text");
  RsaComponents c;
  std::istringstream in(text);
  std::string line, field, hex;
  auto flush = [&] {
    if (!field.empty() && !hex.empty()) c.parts[field] = ot::FromHex(hex);
    hex.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == ' ') {
      for (char ch : line)
        if (ch != ' ') hex += ch;
      continue;
    }
    flush();
    field = line.substr(0, line.find(':'));
    const size_t x = line.find("(0x");
    if (x != std::string::npos) {  // publicExponent: 65537 (0x10001)
      std::string h = line.substr(x + 3, line.find(')', x) - x - 3);
      if (h.size() % 2) h = "0" + h;
      c.parts[field] = ot::FromHex(h);
      field.clear();
    }
  }
  flush();
  return cache[name] = c;
}

inline CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, const void* p, CK_ULONG n) {
  return CK_ATTRIBUTE{t, const_cast<void*>(p), n};
}

// Session objects made through C_CreateObject.
inline CK_OBJECT_HANDLE createRsaPrivate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                         const std::string& name) {
  const RsaComponents& c = rsaComponents(name);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE kt = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  std::vector<CK_ATTRIBUTE> t = {attr(CKA_CLASS, &cls, sizeof cls),
                                 attr(CKA_KEY_TYPE, &kt, sizeof kt), attr(CKA_SIGN, &yes, 1),
                                 attr(CKA_LABEL, name.data(), name.size())};
  static const std::pair<const char*, CK_ATTRIBUTE_TYPE> kParts[] = {
      {"modulus", CKA_MODULUS},
      {"publicExponent", CKA_PUBLIC_EXPONENT},
      {"privateExponent", CKA_PRIVATE_EXPONENT},
      {"prime1", CKA_PRIME_1},
      {"prime2", CKA_PRIME_2},
      {"exponent1", CKA_EXPONENT_1},
      {"exponent2", CKA_EXPONENT_2},
      {"coefficient", CKA_COEFFICIENT}};
  for (const auto& [field, type] : kParts)
    t.push_back(attr(type, c[field].data(), c[field].size()));
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = f->C_CreateObject(s, t.data(), t.size(), &h);
  if (rv != CKR_OK) throw std::runtime_error("C_CreateObject private " + std::to_string(rv));
  return h;
}

inline CK_OBJECT_HANDLE createRsaPublic(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                        const std::string& name) {
  const RsaComponents& c = rsaComponents(name);
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE kt = CKK_RSA;
  CK_ATTRIBUTE t[] = {
      attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &kt, sizeof kt),
      attr(CKA_MODULUS, c["modulus"].data(), c["modulus"].size()),
      attr(CKA_PUBLIC_EXPONENT, c["publicExponent"].data(), c["publicExponent"].size())};
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = f->C_CreateObject(s, t, 4, &h);
  if (rv != CKR_OK) throw std::runtime_error("C_CreateObject public " + std::to_string(rv));
  return h;
}

inline CK_OBJECT_HANDLE createSecret(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_KEY_TYPE type,
                                     const Bytes& value, CK_RV* rvOut = nullptr) {
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &type, sizeof type),
                      attr(CKA_VALUE, value.data(), value.size())};
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = f->C_CreateObject(s, t, 3, &h);
  if (rvOut) {
    *rvOut = rv;
    return h;
  }
  if (rv != CKR_OK) throw std::runtime_error("C_CreateObject secret " + std::to_string(rv));
  return h;
}

// Deterministic test data.
inline Bytes pattern(size_t n, unsigned seed = 1) {
  Bytes b(n);
  unsigned x = seed * 2654435761u + 12345;
  for (auto& c : b) {
    x = x * 1103515245u + 12345;
    c = static_cast<unsigned char>(x >> 16);
  }
  return b;
}

// Base of the suites over one road: a read-only session on slot 0, closed
// with every session object at the end.
class SoftTokenRoad : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    f = listFor(GetParam());
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  }
  void TearDown() override { f->C_CloseAllSessions(0); }

  // One-call data step with a length query first; the result, or empty
  // with the code in *rv.
  template <typename Call>
  Bytes twoStep(Call call, CK_RV* rv = nullptr) {
    CK_ULONG n = 0;
    CK_RV r = call(nullptr, &n);
    Bytes out;
    if (r == CKR_OK) {
      out.resize(n);
      r = call(out.data(), &n);
      out.resize(r == CKR_OK ? n : 0);
    }
    if (rv) {
      *rv = r;
    } else {
      EXPECT_EQ(r, CKR_OK);
    }
    return out;
  }

  Bytes sign(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const Bytes& data, CK_RV* rv = nullptr) {
    CK_MECHANISM mech{m, nullptr, 0};
    CK_RV r = f->C_SignInit(s, &mech, key);
    if (r != CKR_OK) {
      if (rv)
        *rv = r;
      else
        ADD_FAILURE() << "C_SignInit " << r;
      return {};
    }
    return twoStep(
        [&](CK_BYTE_PTR o, CK_ULONG_PTR n) { return f->C_Sign(s, in(data), data.size(), o, n); },
        rv);
  }

  CK_RV verify(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig) {
    CK_MECHANISM mech{m, nullptr, 0};
    CK_RV r = f->C_VerifyInit(s, &mech, key);
    if (r != CKR_OK) return r;
    return f->C_Verify(s, in(data), data.size(), in(sig), sig.size());
  }

  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE s = 0;
};

}  // namespace softtoken_test
