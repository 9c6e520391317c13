// The built-in software token beside SoftHSM2 on the same key (DS0 of the
// test PKI, in SoftHSM2's "Orvo Test" and as a session object of the
// provider), in one run: C_Sign and C_Verify (SHA256_RSA_PKCS over 1 KiB),
// C_Digest (SHA-256 of 1 MiB) and CryptoDevice::verifyDigest with the
// SubjectPublicKeyInfo of DS0. Prints the time per call of each and the
// ratio provider / SoftHSM2.
//
//   bench_softtoken [--seconds S]   (S per measurement, default 0.5)
//
// Targets: signing and digests <= 1.1, verification <= 1.2.
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "CryptoDevice.h"
#include "DigestInfo.h"
#include "PKCS11Module.h"
#include "SoftToken.h"
#include "SubjectPublicKeyInfo.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
double gSeconds = 0.5;

// Seconds per call over about gSeconds.
double perCall(const std::function<void()>& f) {
  using Clock = std::chrono::steady_clock;
  f();
  uint64_t n = 0;
  const auto t0 = Clock::now();
  double s = 0;
  while (s < gSeconds) {
    f();
    ++n;
    s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return s / static_cast<double>(n);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_softtoken: %s failed\n", what);
    std::exit(1);
  }
}

// The RSA components of a PEM key as big-endian bytes.
std::vector<Bytes> components(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  check(f != nullptr, "opening the key");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  check(key != nullptr, "reading the key");
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::vector<Bytes> out;
  for (const char* name : names) {
    BIGNUM* bn = nullptr;
    check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, name);
    Bytes b(BN_num_bytes(bn));
    BN_bn2bin(bn, b.data());
    BN_clear_free(bn);
    out.push_back(b);
  }
  EVP_PKEY_free(key);
  return out;
}

struct Token {
  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE s = 0;
  CK_OBJECT_HANDLE priv = 0, pub = 0;
};

CK_OBJECT_HANDLE findByLabel(const Token& t, CK_OBJECT_CLASS cls, const std::string& label) {
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  check(t.f->C_FindObjectsInit(t.s, tmpl, 2) == CKR_OK, "C_FindObjectsInit");
  check(t.f->C_FindObjects(t.s, &h, 1, &n) == CKR_OK && n == 1, "finding DS0");
  t.f->C_FindObjectsFinal(t.s);
  return h;
}

Token softHsm(CryptoDevice** device, PKCS11Module** module) {
  const auto& hsm = orvo::testing::testSoftHsm();
  *module = new PKCS11Module(hsm.module.c_str());
  check((*module)->C_Initialize() == CKR_OK, "SoftHSM2 C_Initialize");
  *device = new CryptoDevice(*module);
  Token t;
  void* lib = dlopen(hsm.module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  auto entry = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  check(entry && entry(&t.f) == CKR_OK, "SoftHSM2 list");
  int slot = -1;
  for (uint32_t i = 0; i < (*device)->getSlotCount() && slot < 0; ++i) {
    std::unique_ptr<CK_TOKEN_INFO> info((*device)->getTokenInfo(static_cast<int>(i)));
    if (info && std::string(reinterpret_cast<char*>(info->label), 9) == "Orvo Test") slot = i;
  }
  check(slot >= 0, "the Orvo Test token");
  check((*device)->openSession(slot, "12345678", 8) == 255, "SoftHSM2 device session");
  t.s = (*device)->getSession();
  t.priv = findByLabel(t, CKO_PRIVATE_KEY, "DS0");
  t.pub = findByLabel(t, CKO_PUBLIC_KEY, "DS0");
  return t;
}

Token builtIn(CryptoDevice** device, PKCS11Module** module, const std::string& keyPath) {
  installSoftToken();
  *module = new PKCS11Module();
  check((*module)->C_Initialize() == CKR_OK, "provider C_Initialize");
  *device = new CryptoDevice(*module);
  check((*device)->openSession(0, nullptr, 0) == 255, "provider device session");
  Token t;
  check(softTokenGetFunctionList(&t.f) == CKR_OK, "provider list");
  t.s = (*device)->getSession();
  const std::vector<Bytes> c = components(keyPath);
  CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  const CK_ATTRIBUTE_TYPE parts[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                     CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                     CKA_EXPONENT_2, CKA_COEFFICIENT};
  std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &privClass, sizeof privClass},
                                    {CKA_KEY_TYPE, &rsa, sizeof rsa}};
  for (int i = 0; i < 8; ++i)
    tmpl.push_back({parts[i], const_cast<unsigned char*>(c[i].data()), c[i].size()});
  check(t.f->C_CreateObject(t.s, tmpl.data(), tmpl.size(), &t.priv) == CKR_OK, "private key");
  tmpl[0].pValue = &pubClass;
  check(t.f->C_CreateObject(t.s, tmpl.data(), 4, &t.pub) == CKR_OK, "public key");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) gSeconds = std::atof(argv[i + 1]);
  const std::string keyPath = orvo::testing::testPki().path("ds0.key");
  CryptoDevice *hsmDevice = nullptr, *ourDevice = nullptr;
  PKCS11Module *hsmModule = nullptr, *ourModule = nullptr;
  const Token hsm = softHsm(&hsmDevice, &hsmModule);
  const Token ours = builtIn(&ourDevice, &ourModule, keyPath);

  Bytes data(1024), big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 31 + 7);
  std::copy(big.begin(), big.begin() + 1024, data.begin());

  auto signOnce = [&](const Token& t, Bytes* sig) {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    sig->resize(512);
    CK_ULONG n = sig->size();
    check(t.f->C_SignInit(t.s, &m, t.priv) == CKR_OK &&
              t.f->C_Sign(t.s, data.data(), data.size(), sig->data(), &n) == CKR_OK,
          "C_Sign");
    sig->resize(n);
  };
  Bytes hsmSig, ourSig;
  signOnce(hsm, &hsmSig);
  signOnce(ours, &ourSig);
  check(hsmSig == ourSig, "equal signatures");
  auto verifyOnce = [&](const Token& t) {
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
    check(t.f->C_VerifyInit(t.s, &m, t.pub) == CKR_OK &&
              t.f->C_Verify(t.s, data.data(), data.size(), ourSig.data(), ourSig.size()) == CKR_OK,
          "C_Verify");
  };
  auto digestOnce = [&](const Token& t) {
    CK_MECHANISM m{CKM_SHA256, nullptr, 0};
    unsigned char out[32];
    CK_ULONG n = sizeof out;
    check(t.f->C_DigestInit(t.s, &m) == CKR_OK &&
              t.f->C_Digest(t.s, big.data(), big.size(), out, &n) == CKR_OK,
          "C_Digest");
  };

  // The verifier's call: a DigestInfo, the signature and DS0's key.
  std::string spkiDer;
  orvo::testing::run(
      "openssl pkey -in " + orvo::testing::shellQuote(keyPath) + " -pubout -outform DER", &spkiDer);
  Buffer spkiBuffer;
  spkiBuffer.setData(reinterpret_cast<const uint8_t*>(spkiDer.data()),
                     static_cast<uint32_t>(spkiDer.size()));
  SubjectPublicKeyInfo spki;
  check(spki.decode(&spkiBuffer), "SubjectPublicKeyInfo");
  BitString signature(ourSig.data(), static_cast<uint32_t>(ourSig.size()));
  check(ourDevice->setDigestAlgorithm("2.16.840.1.101.3.4.2.1") == 0 &&
            hsmDevice->setDigestAlgorithm("2.16.840.1.101.3.4.2.1") == 0 &&
            ourDevice->setSignatureAlgorithm("1.2.840.113549.1.1.11") == 0 &&
            hsmDevice->setSignatureAlgorithm("1.2.840.113549.1.1.11") == 0,
        "algorithms");
  std::unique_ptr<DigestInfo> digest(ourDevice->digest(data.data(), data.size()));
  check(digest != nullptr, "digest");
  auto deviceVerify = [&](CryptoDevice* d) {
    check(d->verifyDigest(signature, *digest, spki) == 255, "verifyDigest");
  };

  struct Row {
    const char* what;
    std::function<void()> hsmWork, ourWork;
    double target;
  } rows[] = {
      {"C_Sign SHA256_RSA_PKCS 1 KiB",
       [&] {
         Bytes s;
         signOnce(hsm, &s);
       },
       [&] {
         Bytes s;
         signOnce(ours, &s);
       },
       1.1},
      {"C_Verify SHA256_RSA_PKCS 1 KiB", [&] { verifyOnce(hsm); }, [&] { verifyOnce(ours); }, 1.2},
      {"C_Digest SHA-256 1 MiB", [&] { digestOnce(hsm); }, [&] { digestOnce(ours); }, 1.1},
      {"CryptoDevice::verifyDigest with an SPKI", [&] { deviceVerify(hsmDevice); },
       [&] { deviceVerify(ourDevice); }, 1.2},
  };
  std::printf("%-42s %12s %12s %8s %8s\n", "work", "SoftHSM2 us", "provider us", "ratio", "target");
  for (const Row& r : rows) {
    const double a = perCall(r.hsmWork), b = perCall(r.ourWork);
    std::printf("%-42s %12.1f %12.1f %8.2f %8.2f\n", r.what, a * 1e6, b * 1e6, b / a, r.target);
  }
  delete ourDevice;
  delete hsmDevice;
  delete ourModule;
  delete hsmModule;
  return 0;
}
