// The built-in software token beside SoftHSM2 on the same key (DS0 of the
// test PKI, in SoftHSM2's "Orvo Test" and as a session object of the
// provider), in one run: C_Sign and C_Verify (SHA256_RSA_PKCS over 1 KiB),
// C_Digest (SHA-256 of 1 MiB) and CryptoDevice::verifyDigest with the
// SubjectPublicKeyInfo of DS0. Prints the time per call of each and the
// ratio provider / SoftHSM2.
//
// Disk tokens (PKCS11SLOT set to a private folder): a login that deciphers
// 39 private objects (with the C_Logout that drops them) beside SoftHSM2's
// C_Logout and C_Login, and the store of one token object (the whole file
// written and synced) beside SoftHSM2's token C_CreateObject; then DS0
// signing from a disk token after login beside the same key as a session
// object (ratio disk / session, expected equal within noise).
//
//   bench_softtoken [--seconds S]   (S per measurement, default 0.5)
//
// Targets: signing and digests <= 1.1, verification <= 1.2; the disk rows
// are printed with no target.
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

// Seconds per call over about gSeconds; `untimed` runs after each call,
// outside the clock.
double perCall(const std::function<void()>& f, const std::function<void()>& untimed = nullptr) {
  using Clock = std::chrono::steady_clock;
  f();
  if (untimed) untimed();
  uint64_t n = 0;
  double s = 0, spent = 0;
  while (spent < gSeconds) {
    const auto t0 = Clock::now();
    f();
    s += std::chrono::duration<double>(Clock::now() - t0).count();
    ++n;
    if (untimed) untimed();
    spent += std::chrono::duration<double>(Clock::now() - t0).count();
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

// The private key template of DS0 from its components.
std::vector<CK_ATTRIBUTE> privateKeyTemplate(const std::vector<Bytes>& c, CK_OBJECT_CLASS* cls,
                                             CK_KEY_TYPE* rsa) {
  static const CK_ATTRIBUTE_TYPE parts[] = {
      CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
      CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, cls, sizeof *cls},
                                    {CKA_KEY_TYPE, rsa, sizeof *rsa}};
  for (int i = 0; i < 8; ++i)
    tmpl.push_back({parts[i], const_cast<unsigned char*>(c[i].data()), c[i].size()});
  return tmpl;
}

// A disk token of the provider on `slot`, initialised, with the user PIN
// 12345 and a read-write session logged in as user.
Token diskToken(CK_SLOT_ID slot) {
  Token t;
  check(softTokenGetFunctionList(&t.f) == CKR_OK, "provider list");
  CK_UTF8CHAR so[] = "87654321", user[] = "12345", label[] = "Bench";
  check(t.f->C_InitToken(slot, so, 8, label) == CKR_OK, "C_InitToken");
  check(t.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.s) ==
            CKR_OK,
        "disk session");
  check(t.f->C_Login(t.s, CKU_SO, so, 8) == CKR_OK && t.f->C_InitPIN(t.s, user, 5) == CKR_OK &&
            t.f->C_Logout(t.s) == CKR_OK && t.f->C_Login(t.s, CKU_USER, user, 5) == CKR_OK,
        "disk PINs");
  return t;
}

// Stores a data object on a token; its handle.
CK_OBJECT_HANDLE storeData(const Token& t, bool isPrivate, const Bytes& value) {
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data, sizeof data},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_PRIVATE, &priv, 1},
                         {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()}};
  CK_OBJECT_HANDLE h = 0;
  check(t.f->C_CreateObject(t.s, tmpl, 4, &h) == CKR_OK, "C_CreateObject on a token");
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
  std::vector<CK_ATTRIBUTE> tmpl = privateKeyTemplate(c, &privClass, &rsa);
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
  // Disk tokens in a private folder, named before the provider is made.
  const std::string folder = orvo::testing::makePrivateTempDir("bench-softtoken");
  setenv("PKCS11SLOT", (folder + "/tok").c_str(), 1);
  CryptoDevice *hsmDevice = nullptr, *ourDevice = nullptr;
  PKCS11Module *hsmModule = nullptr, *ourModule = nullptr;
  Token hsm = softHsm(&hsmDevice, &hsmModule);
  std::printf("%-42s %12s %12s %8s %8s\n", "work", "SoftHSM2 us", "provider us", "ratio", "target");

  // Disk tokens first, while the object table is empty: a login deciphers
  // 39 private objects, and one token object is stored.
  {
    const Token disk = diskToken(2);
    const Bytes record(200, 0x5A);
    for (int i = 0; i < 39; ++i) storeData(disk, true, record);
    CK_UTF8CHAR ourPin[] = "12345", hsmPin[] = "12345678";
    const double hsmLogin = perCall([&] {
      check(
          hsm.f->C_Logout(hsm.s) == CKR_OK && hsm.f->C_Login(hsm.s, CKU_USER, hsmPin, 8) == CKR_OK,
          "SoftHSM2 login");
    });
    const double ourLogin = perCall([&] {
      check(disk.f->C_Logout(disk.s) == CKR_OK &&
                disk.f->C_Login(disk.s, CKU_USER, ourPin, 5) == CKR_OK,
            "disk login");
    });
    check(softtoken::objectsInUse() == 39, "39 objects deciphered");
    // SoftHSM2 gives private objects new handles after a login.
    hsm.priv = findByLabel(hsm, CKO_PRIVATE_KEY, "DS0");
    std::printf("%-42s %12.1f %12.1f %8.2f %8s\n", "C_Logout + C_Login, 39 private objects",
                hsmLogin * 1e6, ourLogin * 1e6, ourLogin / hsmLogin, "-");
    disk.f->C_CloseSession(disk.s);
    const Token store = diskToken(3);
    // SoftHSM2 stores through a read-write session of its own.
    Token hsmRw = hsm;
    CK_SESSION_INFO info{};
    check(hsm.f->C_GetSessionInfo(hsm.s, &info) == CKR_OK &&
              hsm.f->C_OpenSession(info.slotID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                   nullptr, &hsmRw.s) == CKR_OK,
          "SoftHSM2 read-write session");
    CK_OBJECT_HANDLE made = 0;
    const double hsmStore = perCall([&] { made = storeData(hsmRw, false, record); },
                                    [&] { hsm.f->C_DestroyObject(hsmRw.s, made); });
    hsm.f->C_CloseSession(hsmRw.s);
    const double ourStore = perCall([&] { made = storeData(store, false, record); },
                                    [&] { store.f->C_DestroyObject(store.s, made); });
    std::printf("%-42s %12.1f %12.1f %8.2f %8s\n", "token C_CreateObject (file synced)",
                hsmStore * 1e6, ourStore * 1e6, ourStore / hsmStore, "-");
    store.f->C_CloseSession(store.s);
  }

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
  for (const Row& r : rows) {
    const double a = perCall(r.hsmWork), b = perCall(r.ourWork);
    std::printf("%-42s %12.1f %12.1f %8.2f %8.2f\n", r.what, a * 1e6, b * 1e6, b / a, r.target);
  }

  // DS0 from a disk token after login, beside DS0 as a session object.
  {
    Token disk = diskToken(1);
    CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    const std::vector<Bytes> parts = components(keyPath);
    std::vector<CK_ATTRIBUTE> tmpl = privateKeyTemplate(parts, &privClass, &rsa);
    tmpl.push_back({CKA_TOKEN, &yes, 1});
    tmpl.push_back({CKA_PRIVATE, &yes, 1});
    check(disk.f->C_CreateObject(disk.s, tmpl.data(), tmpl.size(), &disk.priv) == CKR_OK,
          "DS0 on the disk token");
    Bytes diskSig;
    signOnce(disk, &diskSig);
    check(diskSig == ourSig, "equal signatures from the disk token");
    const double session = perCall([&] {
      Bytes s;
      signOnce(ours, &s);
    });
    const double fromDisk = perCall([&] {
      Bytes s;
      signOnce(disk, &s);
    });
    std::printf("%-42s %12s %12.1f %8.2f %8s\n", "C_Sign DS0 disk token / session object", "-",
                fromDisk * 1e6, fromDisk / session, "1.00");
    disk.f->C_CloseSession(disk.s);
  }
  delete ourDevice;
  delete hsmDevice;
  delete ourModule;
  delete hsmModule;
  return 0;
}
