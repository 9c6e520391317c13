// CRLs: our CertificateList::decode against OpenSSL's d2i_X509_CRL, and our
// decodeAndDigestTbs + verifySignature (through the crypto device over
// SoftHSM2) against d2i_X509_CRL + X509_CRL_verify, on the 20,000- and
// 200,000-entry CRLs of the CRL corpus (every entry with a reason code).
//
// Before timing, both sides must take the whole CRL and accept its
// signature. Prints the time ratio ours / OpenSSL of each pair (best of
// several runs) and the heap bytes per entry that one decode allocates on
// each side (operator new and OpenSSL's allocator counted). Run by hand on a
// Release build:
//   bench/bench_crls
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "BestOf.h"
#include "Buffer.h"
#include "Certificate.h"
#include "Crl.h"
#include "CryptoDevice.h"
#include "PKCS11Module.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"
#include "testsupport.h"

// ---- heap byte counters ---------------------------------------------------
namespace {
unsigned long long gBytes = 0;
// Out of line, so the compiler does not pair an inlined operator delete's
// free() with the operator new that made the pointer.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace
void* operator new(std::size_t n) {
  gBytes += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  gBytes += n;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return ::operator new(n, std::nothrow);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {
void* countingMalloc(size_t n, const char*, int) {
  gBytes += n;
  return std::malloc(n);
}
void* countingRealloc(void* p, size_t n, const char*, int) {
  gBytes += n;
  return std::realloc(p, n);
}
void countingFree(void* p, const char*, int) { std::free(p); }

std::vector<uint8_t> fileBytes(const std::string& path) {
  const std::string s = orvo::testing::readFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

struct Device {
  PKCS11Module module{orvo::testing::testSoftHsm().module.c_str()};
  std::unique_ptr<CryptoDevice> device;
  Device() {
    module.C_Initialize();
    device = std::make_unique<CryptoDevice>(&module);
    device->openSession(0, "12345678", 8);
  }
};

void run(const char* name, int entries, Device& dev) {
  const auto& corpus = orvo::testing::testCrlCorpus();
  const std::vector<uint8_t> der = fileBytes(corpus.path(name));
  const std::vector<uint8_t> caDer = fileBytes(corpus.path("ca.der"));
  if (der.empty() || caDer.empty()) std::abort();

  // Keys prepared once, as a verifier holds its CA list.
  Buffer cb;
  cb.setData(caDer.data(), static_cast<uint32_t>(caDer.size()));
  Certificate ca;
  if (!ca.decode(&cb)) std::abort();
  std::unique_ptr<SubjectPublicKeyInfo> key(ca.getTBSCertificateRef()->getSubjectPublicKeyInfo());
  const unsigned char* cp = caDer.data();
  X509* caX = d2i_X509(nullptr, &cp, static_cast<long>(caDer.size()));
  EVP_PKEY* caKey = X509_get_pubkey(caX);

  auto ours = [&] {
    Buffer in;
    in.attach(der.data(), static_cast<uint32_t>(der.size()));
    CertificateList crl;
    if (!crl.decode(&in)) std::abort();
  };
  auto theirs = [&] {
    const unsigned char* p = der.data();
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    if (!crl) std::abort();
    X509_CRL_free(crl);
  };
  auto oursVerify = [&] {
    SecureBuffer in(dev.device.get(), 10);
    in.attach(der.data(), static_cast<uint32_t>(der.size()));
    CertificateList crl;
    if (!crl.decodeAndDigestTbs(&in) || !crl.verifySignature(dev.device.get(), key.get()))
      std::abort();
  };
  auto theirsVerify = [&] {
    const unsigned char* p = der.data();
    X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    if (!crl || X509_CRL_verify(crl, caKey) != 1) std::abort();
    X509_CRL_free(crl);
  };
  oursVerify();
  theirsVerify();

  unsigned long long before = gBytes;
  ours();
  const double oursBytes = double(gBytes - before) / entries;
  before = gBytes;
  theirs();
  const double theirsBytes = double(gBytes - before) / entries;

  const double a = bestOf(5, ours), b = bestOf(5, theirs);
  const double c = bestOf(3, oursVerify), d = bestOf(3, theirsVerify);
  std::printf("%s: decode ours %.3f ms, d2i_X509_CRL %.3f ms, ratio %.2f\n", name, a * 1e3, b * 1e3,
              a / b);
  std::printf("%s: heap bytes per entry ours %.0f, d2i_X509_CRL %.0f, ratio %.2f\n", name,
              oursBytes, theirsBytes, oursBytes / theirsBytes);
  std::printf(
      "%s: decodeAndDigestTbs+verifySignature %.3f ms, d2i+X509_CRL_verify %.3f ms, "
      "ratio %.2f\n",
      name, c * 1e3, d * 1e3, c / d);
  EVP_PKEY_free(caKey);
  X509_free(caX);
}
}  // namespace

int main() {
  // Before OpenSSL allocates anything.
  if (CRYPTO_set_mem_functions(countingMalloc, countingRealloc, countingFree) != 1)
    std::fprintf(stderr, "OpenSSL allocations are not counted\n");
  Device dev;
  run("crl-20000.der", 20000, dev);
  run("crl-200000.der", 200000, dev);
  return 0;
}
