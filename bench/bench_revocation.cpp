// Revocation by CRL: the path checker (CaPathChecker::checkSignerCertificate
// over the certificate store and its CRL cache, through the built-in
// software token) against OpenSSL's X509_verify_cert with
// X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL, on the 200,000-entry
// CRL of the CRL corpus (testing/pki/make-crl-corpus.sh; every entry
// keyCompromise) and two leaves of its CA, one listed and one not.
//
//   cached  checks with the CRL in the cache, against X509_verify_cert on
//           one store holding the CA and the decoded CRL;
//   cold    a check that takes the CRL afresh (download mode 3: decode,
//           signature, index, search), against d2i_X509_CRL plus a first
//           X509_verify_cert on a new store;
//   lookup  the cache's serial index against X509_CRL_get0_by_serial, on
//           the 20,000- and 200,000-entry CRLs (per lookup, half listed).
//
// No network: the store's HTTP client is answered in process
// (http::setReplySource). Both sides are judged at one instant, a minute
// after the CRL's thisUpdate, and must reach the same verdicts before
// anything is timed. Prints each pair's times and the ratio ours / OpenSSL
// (best of several runs). Run by hand, on a Release build:
//   bench/bench_revocation
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "BestOf.h"
#include "Buffer.h"
#include "CaPathChecker.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "CertificateStore.h"
#include "Crl.h"
#include "CryptoDevice.h"
#include "HttpClient.h"
#include "PKCS11Module.h"
#include "SoftToken.h"
#include "StoreTables.h"
#include "VerifyClock.h"
#include "testsupport.h"

namespace {

using orvo::testing::shellQuote;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_revocation: %s\n", what);
    std::exit(1);
  }
}

constexpr const char* kCrlUrl = "http://crl.bench.test/ca.crl";
std::string gCrlReply;
int gConnections = 0;
std::string serveCrl(int) {
  ++gConnections;
  return gCrlReply;
}

time_t gNow = 0;
time_t fixedNow() { return gNow; }

X509* x509Of(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  require(x, "certificate");
  return x;
}

X509_CRL* crlOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  require(c, "CRL");
  return c;
}

// A leaf of the corpus CA with that serial, valid 2020-2049, naming the
// bench's distribution point: its DER.
std::string makeLeaf(const std::string& dir, const std::string& ca, const std::string& serialHex) {
  const std::string cnf = dir + "/ca.cnf", name = dir + "/leaf-" + serialHex;
  orvo::testing::writeFile(
      cnf, "[ca]\ndefault_ca = d\n[d]\ndatabase = " + dir + "/index.txt\nnew_certs_dir = " + dir +
               "\nserial = " + dir + "/serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
               "[p]\ncommonName = supplied\n[x]\nkeyUsage = critical,nonRepudiation\n"
               "authorityKeyIdentifier = keyid\ncrlDistributionPoints = URI:" +
               std::string(kCrlUrl) + "\n");
  // openssl ca reads whole bytes.
  orvo::testing::writeFile(dir + "/serial", (serialHex.size() % 2 ? "0" : "") + serialHex + "\n");
  std::string log;
  if (orvo::testing::run("test -f " + shellQuote(dir + "/index.txt") + " || : > " +
                         shellQuote(dir + "/index.txt")) != 0 ||
      orvo::testing::run(
          "openssl req -new -newkey rsa:2048 -nodes -keyout " + shellQuote(name + ".key") +
              " -subj " + shellQuote("/CN=Bench " + serialHex) + " -out " +
              shellQuote(name + ".csr") + " 2>/dev/null && openssl ca -batch -notext -config " +
              shellQuote(cnf) + " -cert " + shellQuote(ca + "/ca.pem") + " -keyfile " +
              shellQuote(ca + "/ca.key") + " -in " + shellQuote(name + ".csr") +
              " -startdate 20200101000000Z -enddate 20491231000000Z -extensions x -out " +
              shellQuote(name + ".pem") + " 2>&1 && openssl x509 -in " + shellQuote(name + ".pem") +
              " -outform DER -out " + shellQuote(name + ".der") + " 2>&1",
          &log) != 0) {
    std::fprintf(stderr, "%s", log.c_str());
    require(false, "openssl could not issue a leaf");
  }
  return orvo::testing::readFile(name + ".der");
}

struct OpensslSide {
  X509* ca = nullptr;
  X509_STORE* store = nullptr;
  ~OpensslSide() {
    X509_STORE_free(store);
    X509_free(ca);
  }
  // New store with the CA and this CRL.
  X509_STORE* storeWith(X509_CRL* crl) const {
    X509_STORE* s = X509_STORE_new();
    require(s && X509_STORE_add_cert(s, ca) == 1 && X509_STORE_add_crl(s, crl) == 1, "store");
    X509_STORE_set_flags(s, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    return s;
  }
  // true: OK; false: revoked. Anything else aborts.
  static bool check(X509_STORE* s, X509* leaf) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    require(ctx && X509_STORE_CTX_init(ctx, s, leaf, nullptr) == 1, "store context");
    X509_STORE_CTX_set_time(ctx, 0, gNow);
    const int ok = X509_verify_cert(ctx);
    const int err = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    require(ok == 1 || err == X509_V_ERR_CERT_REVOKED, "openssl: neither valid nor revoked");
    return ok == 1;
  }
};

// true: not revoked; false: revoked. Anything else aborts.
bool oursCheck(CaPathChecker& checker, const Certificate& leaf) {
  const uint8_t r = checker.checkSignerCertificate(leaf, certfacts::kNonRepudiation);
  require(r == 255 && (checker.getErrorCode() == -1 || checker.getErrorCode() == 5128),
          "path checker: neither valid nor revoked");
  return checker.getErrorCode() == -1;
}

std::string hexOf(long v) {
  char text[32];
  std::snprintf(text, sizeof text, "%lX", v);
  return text;
}

void lookups(const std::string& corpus, const char* name, long entries) {
  const std::string der = orvo::testing::readFile(corpus + "/" + name);
  Buffer in;
  in.attach(reinterpret_cast<const uint8_t*>(der.data()), static_cast<uint32_t>(der.size()));
  CertificateList crl;
  require(crl.decode(&in) && crl.getTBSCertListRef(), "CRL decode");
  SerialIndex index;
  const TBSCertList* tbs = crl.getTBSCertListRef();
  require(index.build(tbs->getReceivedBytesRef(), tbs->getReceivedLength()), "CRL body");
  X509_CRL* theirs = crlOf(der);
  // Half listed (spread over the list), half not.
  constexpr int kLookups = 20000;
  std::vector<std::string> keys;
  std::vector<ASN1_INTEGER*> serials;
  for (int i = 0; i < kLookups; ++i) {
    const long v = i % 2 ? 1048576 + (static_cast<long>(i) * 7919) % entries : 0x4000000 + i;
    keys.push_back(normalSerialHex(hexOf(v).c_str()));
    serials.push_back(ASN1_INTEGER_new());
    require(ASN1_INTEGER_set_int64(serials.back(), v) == 1, "serial");
  }
  X509_REVOKED* rev = nullptr;
  X509_CRL_get0_by_serial(theirs, &rev, serials[0]);  // sorts the list once
  int oursFound = 0, theirsFound = 0;
  for (int i = 0; i < kLookups; ++i) {
    oursFound += index.find(keys[i]) >= 0;
    theirsFound += X509_CRL_get0_by_serial(theirs, &rev, serials[i]) == 1;
  }
  require(oursFound == kLookups / 2 && theirsFound == kLookups / 2, "lookup verdicts differ");
  volatile long sink = 0;
  const double a = bestOf(5, [&] {
    for (const std::string& k : keys) sink = sink + index.find(k);
  });
  const double b = bestOf(5, [&] {
    for (ASN1_INTEGER* s : serials) sink = sink + X509_CRL_get0_by_serial(theirs, &rev, s);
  });
  std::printf("%s: lookup ours %.1f ns, X509_CRL_get0_by_serial %.1f ns, ratio %.2f\n", name,
              a / kLookups * 1e9, b / kLookups * 1e9, a / b);
  for (ASN1_INTEGER* s : serials) ASN1_INTEGER_free(s);
  X509_CRL_free(theirs);
}

}  // namespace

int main() {
  const std::string corpus = orvo::testing::testCrlCorpus().dir;
  const std::string work = orvo::testing::makePrivateTempDir("bench-revocation");
  const std::string crlDer = orvo::testing::readFile(corpus + "/crl-200000.der");
  const std::string caDer = orvo::testing::readFile(corpus + "/ca.der");
  require(!crlDer.empty() && !caDer.empty(), "CRL corpus missing");
  gCrlReply = "HTTP/1.0 200 OK\r\nContent-Type: application/pkix-crl\r\nContent-Length: " +
              std::to_string(crlDer.size()) + "\r\n\r\n" + crlDer;
  // A leaf in the middle of the list and one not on it.
  const std::string revokedDer = makeLeaf(work, corpus, hexOf(1048576 + 100000));
  const std::string goodDer = makeLeaf(work, corpus, hexOf(0x4000000));

  // One instant for both sides: a minute after the CRL's thisUpdate.
  {
    X509_CRL* c = crlOf(crlDer);
    struct tm tm {};
    require(ASN1_TIME_to_tm(X509_CRL_get0_lastUpdate(c), &tm) == 1, "thisUpdate");
    gNow = timegm(&tm) + 60;
    X509_CRL_free(c);
  }
  VerifyClock::setSource(fixedNow);
  http::setReplySource(serveCrl);

  // Ours: the verifier's device, store and checker.
  CertificateStore::initStoreTables();
  installSoftToken();
  PKCS11Module module;
  module.C_Initialize();
  CryptoDevice device(&module);
  require(device.openSession(0, nullptr, 0) == 255, "software token");
  Semaphore lock(0, 1);
  CertificateStore store(&device, &lock);
  store.clearAll();
  require(store.addCaFile((corpus + "/ca.der").c_str()) == 255, "CA list");
  CertificateStore::setCrlTimestampCheck(false);
  CaPathChecker checker(&store, &device, &lock);
  Buffer rb, gb;
  rb.setData(reinterpret_cast<const uint8_t*>(revokedDer.data()),
             static_cast<uint32_t>(revokedDer.size()));
  gb.setData(reinterpret_cast<const uint8_t*>(goodDer.data()), static_cast<uint32_t>(goodDer.size()));
  auto revoked = certfacts::decodeWholeCertificate(&rb);
  auto good = certfacts::decodeWholeCertificate(&gb);
  require(revoked && good, "leaves");

  // OpenSSL's.
  OpensslSide theirs;
  theirs.ca = x509Of(caDer);
  X509* revokedX = x509Of(revokedDer);
  X509* goodX = x509Of(goodDer);
  X509_CRL* crlX = crlOf(crlDer);
  theirs.store = theirs.storeWith(crlX);

  // Same verdicts first (and the CRL taken into the cache).
  CertificateStore::setCrlDownloadMode(2);
  require(!oursCheck(checker, *revoked) && oursCheck(checker, *good), "our verdicts");
  require(!OpensslSide::check(theirs.store, revokedX) && OpensslSide::check(theirs.store, goodX),
          "openssl verdicts");

  constexpr int kCached = 200;
  const int before = gConnections;
  const double a = bestOf(5, [&] {
    for (int i = 0; i < kCached; ++i) oursCheck(checker, i % 2 ? *good : *revoked);
  });
  require(gConnections == before, "the cached checks went to the network");
  const double b = bestOf(5, [&] {
    for (int i = 0; i < kCached; ++i) OpensslSide::check(theirs.store, i % 2 ? goodX : revokedX);
  });
  std::printf("cached: checkSignerCertificate %.1f us, X509_verify_cert %.1f us, ratio %.2f\n",
              a / kCached * 1e6, b / kCached * 1e6, a / b);

  CertificateStore::setCrlDownloadMode(3);
  const double c = bestOf(3, [&] { oursCheck(checker, *revoked); });
  require(gConnections > before, "the cold check took no CRL");
  const double d = bestOf(3, [&] {
    X509_CRL* fresh = crlOf(crlDer);
    X509_STORE* s = theirs.storeWith(fresh);
    OpensslSide::check(s, revokedX);
    X509_STORE_free(s);
    X509_CRL_free(fresh);
  });
  std::printf("cold (200,000 entries): take the CRL and check %.2f ms, d2i_X509_CRL + first "
              "X509_verify_cert %.2f ms, ratio %.2f\n",
              c * 1e3, d * 1e3, c / d);

  lookups(corpus, "crl-20000.der", 20000);
  lookups(corpus, "crl-200000.der", 200000);

  http::setReplySource(nullptr);
  VerifyClock::setSource(nullptr);
  X509_CRL_free(crlX);
  X509_free(goodX);
  X509_free(revokedX);
  store.clearAll();
  device.closeSession();
  return 0;
}
