// Certificates: our decode + encode against OpenSSL's d2i_X509 + i2d_X509,
// and our decodeAndDigestTbs + verifySignature (through the crypto device
// over SoftHSM2) against d2i_X509 + X509_verify, on the RSA certificates of
// the ca-certificates package and the certificate corpus of testing/pki.
//
// Before timing, every certificate must re-encode to its input on both sides
// and verify on both sides with its issuer's key. Prints the time ratio
// ours / OpenSSL of each pair (best of several runs). Run by hand on a
// Release build:
//   bench/bench_certificates [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BestOf.h"
#include "Buffer.h"
#include "Certificate.h"
#include "CryptoDevice.h"
#include "PKCS11Module.h"
#include "SecureBuffer.h"
#include "SubjectPublicKeyInfo.h"
#include "TBSCertificate.h"
#include "testsupport.h"

namespace {

// One row of the benchmark. `der` is the input of every pass, and `issuerDer` is read only when
// the keys are prepared. A row's index in `samples()` is also its index in `Keys::ours` and
// `Keys::theirs`.
struct Sample {
  std::string name;
  std::vector<uint8_t> der;
  std::vector<uint8_t> issuerDer;  // the issuer certificate (itself for roots)
};

std::vector<uint8_t> fileBytes(const std::string& path) {
  const std::string s = orvo::testing::readFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> derOf(X509* x) {
  unsigned char* p = nullptr;
  // With a null `p`, `i2d_X509` allocates the buffer itself, so it goes back through
  // `OPENSSL_free`. On an error `n` is negative and the length is clamped to 0, which gives an
  // empty vector.
  const int n = i2d_X509(x, &p);
  std::vector<uint8_t> out(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  return out;
}

// RSA roots of ca-certificates, and the RSA certificates of the corpus.
const std::vector<Sample>& samples() {
  // Built on the first call and unchanged afterwards, so the order stays fixed and the keys can be
  // matched by index.
  static const std::vector<Sample> all = [] {
    std::vector<Sample> out;
    std::string list;
    orvo::testing::run("dpkg -L ca-certificates | grep '\\.crt$'", &list);
    size_t start = 0;
    while (start < list.size()) {
      size_t end = list.find('\n', start);
      // A last line without a newline ends at the end of the text; `start` then becomes
      // `list.size() + 1` and the loop stops.
      if (end == std::string::npos) end = list.size();
      const std::string path = list.substr(start, end - start);
      start = end + 1;
      FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
      if (!f) continue;
      // Takes the first certificate of the file. An empty path, a file that does not open or one
      // without a readable certificate is skipped silently.
      X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
      if (!x) continue;
      // `X509_get0_pubkey` lends the key, so there is nothing to free here. A root is stored as
      // its own issuer.
      if (EVP_PKEY_get_base_id(X509_get0_pubkey(x)) == EVP_PKEY_RSA)
        out.push_back({path, derOf(x), derOf(x)});
      X509_free(x);
    }
    const auto& corpus = orvo::testing::testCertCorpus();
    // The corpus has two issuers: the certificates listed below are checked with the key of
    // `root.der`, `chain-leaf.der` with that of `inter.der`.
    const std::vector<std::uint8_t> root = fileBytes(corpus.path("root.der"));
    const std::vector<std::uint8_t> inter = fileBytes(corpus.path("inter.der"));
    for (const char* n : {"san.der", "aki.der", "bc-ca.der", "eku.der", "aia.der", "sha1.der",
                          "sha384.der", "sha512.der", "hb-v1.der", "hb-uids.der", "hb-x400.der"})
      out.push_back({n, fileBytes(corpus.path(n)), root});
    out.push_back({"chain-leaf.der", fileBytes(corpus.path("chain-leaf.der")), inter});
    return out;
  }();
  return all;
}

// The device over the SoftHSM2 test token, with a session open.
struct Device {
  // Declared before `device`, which is built on a pointer to it: members are destroyed in reverse
  // order, so the module outlives the device.
  PKCS11Module module{orvo::testing::testSoftHsm().module.c_str()};
  std::unique_ptr<CryptoDevice> device;
  Device() {
    module.C_Initialize();
    device = std::make_unique<CryptoDevice>(&module);
    device->openSession(0, "12345678", 8);
  }
};

Device& device() {
  static Device d;
  return d;
}

// Returns a key that the caller owns, or null when the certificate does not decode.
std::unique_ptr<SubjectPublicKeyInfo> subjectKey(const std::vector<uint8_t>& der) {
  Buffer b;
  b.setData(der.data(), static_cast<uint32_t>(der.size()));
  Certificate c;
  if (!c.decode(&b)) return nullptr;
  return std::unique_ptr<SubjectPublicKeyInfo>(
      c.getTBSCertificateRef()->getSubjectPublicKeyInfo());
}

size_t oursDecodeEncode() {
  size_t bytes = 0;
  Buffer in, out;
  for (const Sample& s : samples()) {
    in.attach(s.der.data(), static_cast<uint32_t>(s.der.size()));
    Certificate c;
    // A failed decode would make the pass shorter and the ratio meaningless, so it ends the
    // program instead of being skipped.
    if (!c.decode(&in)) std::abort();
    // The buffer is reused by all samples; emptying it makes `getLength` count this certificate
    // alone.
    out.clear();
    c.encode(&out);
    bytes += out.getLength();
  }
  return bytes;
}

size_t opensslDecodeEncode() {
  size_t bytes = 0;
  for (const Sample& s : samples()) {
    // `d2i_X509` moves the pointer it is given past what it read, hence a local copy for each
    // certificate.
    const unsigned char* p = s.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(s.der.size()));
    if (!x) std::abort();
    unsigned char* out = nullptr;
    bytes += static_cast<size_t>(i2d_X509(x, &out));
    OPENSSL_free(out);
    X509_free(x);
  }
  return bytes;
}

// Issuer keys prepared once, as a verifier holds its CA list.
struct Keys {
  std::vector<std::unique_ptr<SubjectPublicKeyInfo>> ours;
  std::vector<EVP_PKEY*> theirs;
  Keys() {
    for (const Sample& s : samples()) {
      ours.push_back(subjectKey(s.issuerDer));
      const unsigned char* p = s.issuerDer.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(s.issuerDer.size()));
      // `X509_get_pubkey` takes a reference of its own, so the key stays valid after the
      // certificate is freed.
      theirs.push_back(X509_get_pubkey(x));
      X509_free(x);
    }
  }
};

// The first call decodes every issuer. `checkSamples` makes that call, so the cost does not fall
// into a timed pass.
Keys& keys() {
  static Keys k;
  return k;
}

int oursVerify() {
  int valid = 0;
  CryptoDevice* d = device().device.get();
  SecureBuffer in(d, 10);
  const auto& all = samples();
  for (size_t i = 0; i < all.size(); ++i) {
    in.setData(all[i].der.data(), static_cast<uint32_t>(all[i].der.size()));
    Certificate c;
    // The order matters: decoding also takes the digest of the signed part, and the signature is
    // checked only if that succeeded.
    if (c.decodeAndDigestTbs(&in) && c.verifySignature(d, keys().ours[i].get())) ++valid;
  }
  return valid;
}

int opensslVerify() {
  int valid = 0;
  const auto& all = samples();
  for (size_t i = 0; i < all.size(); ++i) {
    const unsigned char* p = all[i].der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(all[i].der.size()));
    // `X509_verify` can also return a negative value on an error, so only 1 counts as valid.
    // `X509_free` accepts the null of a failed decode.
    if (x && X509_verify(x, keys().theirs[i]) == 1) ++valid;
    X509_free(x);
  }
  return valid;
}

void BM_OursDecodeEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(oursDecodeEncode());
  // One iteration is a pass over the whole set, so the item rate is in certificates: 10 iterations
  // over 100 samples give 1000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples().size()));
}
void BM_OpensslD2iI2d(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(opensslDecodeEncode());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples().size()));
}
void BM_OursDigestAndVerify(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(oursVerify());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples().size()));
}
void BM_OpensslD2iVerify(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(opensslVerify());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samples().size()));
}
BENCHMARK(BM_OursDecodeEncode);
BENCHMARK(BM_OpensslD2iI2d);
BENCHMARK(BM_OursDigestAndVerify);
BENCHMARK(BM_OpensslD2iVerify);

// Both sides take every sample and give back its bytes, and agree on every
// signature, before anything is timed.
bool checkSamples() {
  bool ok = true;
  Buffer in, out;
  for (const Sample& s : samples()) {
    in.setData(s.der.data(), static_cast<uint32_t>(s.der.size()));
    Certificate c;
    out.clear();
    // The comma operator encodes only after a successful decode, and the lengths are compared
    // first so that `std::equal` never reads past the output. A mismatch is reported and the loop
    // goes on, so one run names every failing certificate.
    if (!c.decode(&in) || (c.encode(&out), out.getLength() != s.der.size()) ||
        !std::equal(s.der.begin(), s.der.end(), out.getData())) {
      std::fprintf(stderr, "%s: not written back\n", s.name.c_str());
      ok = false;
    }
  }
  const int ours = oursVerify(), theirs = opensslVerify();
  std::printf("%zu certificates; signatures valid: ours %d, OpenSSL %d\n", samples().size(), ours,
              theirs);
  // Equal counts are not enough: if both sides accepted 90 of 100, they would agree and the check
  // would still fail.
  return ok && ours == theirs && ours == static_cast<int>(samples().size());
}

}  // namespace

int main(int argc, char** argv) {
  if (!checkSamples()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Measured apart from the registered benchmarks, so their command line options do not change
  // these ratios. Below 1 means ours is faster: 3 ms against 4 ms prints 0.75. The target is only
  // printed and does not affect the exit status.
  const double codec = bestOf(20, [] { oursDecodeEncode(); }) /
                       bestOf(20, [] { opensslDecodeEncode(); });
  const double verify = bestOf(5, [] { oursVerify(); }) / bestOf(5, [] { opensslVerify(); });
  std::printf("ratio ours / OpenSSL, decode + encode (target <= 1.0): %.2f\n", codec);
  std::printf("ratio ours / OpenSSL, digest + verify (device over SoftHSM2): %.2f\n", verify);
  benchmark::Shutdown();
  return 0;
}
