// A large CRL downloaded from a local server (testing/netfix/httpfix.py):
// the certificate store's revocation search (download, signature over the
// body as received, index of the revoked list, search) against our HTTP
// client's fetch plus d2i_X509_CRL, X509_CRL_verify and
// X509_CRL_get0_by_serial, on a genuine CRL and on the same CRL with its
// signature forged. The CRL is the 200,000-entry CRL of the CRL corpus
// (testing/pki/make-crl-corpus.sh) with its list repeated with other
// serials COPIES times (1 to 24; default 7, about 50 MB; 14 gives 100 MB),
// signed again by the corpus CA.
//
// Each run is a fresh child process; it prints the wall time and how far
// the child's resident memory rose above its level before the run (its
// peak reset through /proc/self/clear_refs), and the ratios ours /
// OpenSSL. Both sides must reach the same verdict (revoked; refused when
// forged). Run by hand, on a Release build:
//   bench/bench_crl_download [COPIES]
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "Buffer.h"
#include "Certificate.h"
#include "CertificateStore.h"
#include "Crl.h"
#include "CryptoDevice.h"
#include "GeneralName.h"
#include "HttpClient.h"
#include "PKCS11Module.h"
#include "Base64.h"
#include "SoftToken.h"
#include "TBSCertificate.h"
#include "testsupport.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_crl_download: %s\n", what);
    std::exit(1);
  }
}

// ---- DER of the synthetic CRL ----------------------------------------------
struct Tlv {
  size_t start = 0, content = 0, end = 0;
};

Tlv tlvAt(const std::string& d, size_t at) {
  Tlv t;
  t.start = at;
  size_t p = at + 1;
  size_t len = static_cast<uint8_t>(d.at(p++));
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(d.at(p++));
  }
  t.content = p;
  t.end = p + len;
  require(t.end <= d.size(), "corpus CRL frame");
  return t;
}

std::string element(uint8_t tag, const std::string& content) {
  std::string h(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    h.push_back(static_cast<char>(n));
  } else {
    std::string bytes;
    for (size_t v = n; v; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    h.push_back(static_cast<char>(0x80 | bytes.size()));
    h += bytes;
  }
  return h + content;
}

// The corpus CRL with its list repeated copies times, copy k with the
// first byte of every 3-byte serial raised by 4k, signed again.
std::string bigCrl(const std::string& der, int copies, const std::string& keyPem) {
  const Tlv whole = tlvAt(der, 0);
  const Tlv tbs = tlvAt(der, whole.content);
  const Tlv algorithm = tlvAt(der, tbs.end);
  std::string members, list;
  for (size_t at = tbs.content; at < tbs.end;) {
    const Tlv m = tlvAt(der, at);
    const bool isList = der[at] == 0x30 && at > tbs.content && list.empty() &&
                        m.content < m.end && der[m.content] == 0x30 &&
                        der[tlvAt(der, m.content).content] == 0x02;
    if (isList && members.find('\x17') != std::string::npos) {
      for (int k = 0; k < copies; ++k)
        for (size_t e = m.content; e < m.end;) {
          const Tlv entry = tlvAt(der, e);
          std::string bytes = der.substr(entry.start, entry.end - entry.start);
          const Tlv serial = tlvAt(der, entry.content);
          require(serial.end - serial.content == 3, "3-byte serials");
          bytes[serial.content - entry.start] = static_cast<char>(bytes[serial.content - entry.start] + 4 * k);
          list += bytes;
          e = entry.end;
        }
      members += element(0x30, list);
    } else {
      members += der.substr(m.start, m.end - m.start);
    }
    at = m.end;
  }
  require(!list.empty(), "corpus CRL list");
  const std::string body = element(0x30, members);
  BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  require(key, "corpus CA key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  require(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1,
          "signature size");
  std::string signature(n, '\0');
  require(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &n,
                         reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1,
          "signature");
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  signature.resize(n);
  return element(0x30, body + der.substr(algorithm.start, algorithm.end - algorithm.start) +
                           element(0x03, std::string(1, '\0') + signature));
}

// ---- one measured run in a child ---------------------------------------------
long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

struct Run {
  double ms = 0;
  long growthKb = 0;
  int verdict = -1;  // 1 revoked, 0 refused or not found
};

// setUp runs first in the child, unmeasured; then run is measured.
Run measured(const std::function<void()>& setUp, const std::function<int()>& run) {
  int fds[2];
  require(pipe(fds) == 0, "pipe");
  const pid_t pid = fork();
  require(pid >= 0, "fork");
  if (pid == 0) {
    close(fds[0]);
    setUp();
    const long before = statusKb("VmRSS");
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const auto start = std::chrono::steady_clock::now();
    Run r;
    r.verdict = run();
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.growthKb = statusKb("VmHWM") - before;
    const ssize_t w = write(fds[1], &r, sizeof r);
    _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  Run r;
  const ssize_t got = read(fds[0], &r, sizeof r);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  require(got == static_cast<ssize_t>(sizeof r) && WIFEXITED(status) && WEXITSTATUS(status) == 0, "child run");
  return r;
}

std::unique_ptr<DistributionPoint> pointOf(const std::string& url) {
  Buffer b;
  b.writeHeader(0x86, static_cast<uint32_t>(url.size()));
  b.append(reinterpret_cast<const uint8_t*>(url.data()), static_cast<uint32_t>(url.size()));
  b.setPosition(0);
  GeneralName n;
  require(n.decode(&b), "URI");
  GeneralNames names;
  names.append(&n);
  DistributionPointName dpn;
  dpn.setFullName(&names);
  auto dp = std::make_unique<DistributionPoint>();
  dp->setDistributionPoint(&dpn);
  return dp;
}

}  // namespace

int main(int argc, char** argv) {
  const int copies = argc > 1 ? std::atoi(argv[1]) : 7;
  require(copies >= 1 && copies <= 24, "COPIES is 1 to 24");
  const std::string corpus = orvo::testing::testCrlCorpus().dir;
  const std::string work = orvo::testing::makePrivateTempDir("bench-crl-download");
  const std::string crl = bigCrl(orvo::testing::readFile(corpus + "/crl-200000.der"), copies,
                                 orvo::testing::readFile(corpus + "/ca.key"));
  std::string forged = crl;
  forged.back() = static_cast<char>(forged.back() ^ 1);
  orvo::testing::writeFile(work + "/genuine.crl", crl);
  orvo::testing::writeFile(work + "/forged.crl", forged);
  const std::string caDer = orvo::testing::readFile(corpus + "/ca.der");
  orvo::testing::FixtureProcess server(orvo::testing::sourceDir() + "/testing/netfix/httpfix.py",
                                       {"--root", work, "--lifetime", "3600"}, "HTTP_URL");
  std::string base = server.url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The last serial of the last copy: listed.
  const long listed = 0x100000 + 199999 + 0x40000L * (copies - 1);
  char serialHex[16];
  std::snprintf(serialHex, sizeof serialHex, "%lX", listed);

  std::printf("CRL of %d entries, %.1f MB\n", 200000 * copies, crl.size() / 1e6);
  std::printf("| CRL | ours ms | OpenSSL ms | ratio | ours peak growth MB | OpenSSL peak growth MB | ratio |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const char* name : {"genuine.crl", "forged.crl"}) {
    const std::string url = base + "/files/" + name;
    // Ours: the store's search, as a verification makes it.
    std::unique_ptr<PKCS11Module> module;
    std::unique_ptr<CryptoDevice> device;
    std::unique_ptr<Semaphore> lock;
    std::unique_ptr<CertificateStore> store;
    std::unique_ptr<DistributionPoint> dp;
    int32_t entry = -1;
    const Run ours = measured(
        [&] {
          CertificateStore::initStoreTables();
          installSoftToken();
          module = std::make_unique<PKCS11Module>();
          module->C_Initialize();
          device = std::make_unique<CryptoDevice>(module.get());
          require(device->openSession(0, nullptr, 0) == 255, "software token");
          lock = std::make_unique<Semaphore>(0, 1);
          store = std::make_unique<CertificateStore>(device.get(), lock.get());
          store->clearAll();
          require(store->addCaFile((corpus + "/ca.der").c_str()) == 255, "CA list");
          CertificateStore::setCrlTimestampCheck(false);
          CertificateStore::setCrlDownloadMode(3);
          Buffer cb;
          cb.setData(reinterpret_cast<const uint8_t*>(caDer.data()), static_cast<uint32_t>(caDer.size()));
          Certificate ca;
          require(ca.decode(&cb) != 0, "CA");
          entry = store->findCaEntry(ca.getTBSCertificateRef()->getSubjectRef());
          dp = pointOf(url);
        },
        [&] {
          store->searchCrl(dp.get(), entry, serialHex);
          return store->getCrlAnswer() == RevocationAnswer::kRevoked ? 1 : 0;
        });
    // OpenSSL: the same bytes through our client, then decoded, checked
    // and searched by OpenSSL.
    EVP_PKEY* key = nullptr;
    const Run theirs = measured(
        [&] {
          const auto* p = reinterpret_cast<const unsigned char*>(caDer.data());
          X509* ca = d2i_X509(nullptr, &p, static_cast<long>(caDer.size()));
          key = X509_get_pubkey(ca);
          X509_free(ca);
        },
        [&] {
          Buffer b;
          if (!httpFetch(url.c_str(), &b)) return 0;
          const unsigned char* p = b.getData();
          X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(b.getLength()));
          int verdict = 0;
          if (c && X509_CRL_verify(c, key) == 1) {
            ASN1_INTEGER* serial = ASN1_INTEGER_new();
            ASN1_INTEGER_set(serial, listed);
            X509_REVOKED* hit = nullptr;
            verdict = X509_CRL_get0_by_serial(c, &hit, serial) == 1 ? 1 : 0;
            ASN1_INTEGER_free(serial);
          }
          X509_CRL_free(c);
          return verdict;
        });
    const int want = name[0] == 'g' ? 1 : 0;
    require(ours.verdict == want && theirs.verdict == want, "verdicts");
    std::printf("| %s | %.0f | %.0f | %.2f | %.1f | %.1f | %.3f |\n", name, ours.ms, theirs.ms, ours.ms / theirs.ms,
                ours.growthKb / 1024.0, theirs.growthKb / 1024.0,
                static_cast<double>(ours.growthKb) / static_cast<double>(theirs.growthKb > 0 ? theirs.growthKb : 1));
  }
  return 0;
}
