// The verifier's crypto device (softDevice(), VerifyHarness.h), the store's
// files and the path PKI, for the tests of the certificate store, the CRL
// cache, OCSP and the path check.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "Buffer.h"
#include "Certificate.h"
#include "CertificateFacts.h"
#include "CertificateStore.h"
#include "CryptoDevice.h"
#include "Name.h"
#include "PKCS11Module.h"
#include "SoftToken.h"
#include "TBSCertificate.h"
#include "VerifyHarness.h"
#include "testsupport.h"

namespace verifytest {

inline const orvo::testing::Pki& pathPki() { return orvo::testing::testPathPki(); }
inline std::string pki(const std::string& name) { return pathPki().path(name); }

inline std::string sh(const std::string& cmd) {
  std::string out;
  orvo::testing::run(cmd, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline std::string q(const std::string& s) { return orvo::testing::shellQuote(s); }

inline std::string fileMode(const std::string& path) { return sh("stat -c %a " + q(path)); }

inline std::unique_ptr<Certificate> certOf(const std::string& name) {
  Buffer b;
  if (!b.loadFile(pki(name + ".der").c_str())) return nullptr;
  return certfacts::decodeWholeCertificate(&b);
}

// n DER certificates of distinct subjects "CN=Many <i>", i from first
// (root's body under another subject and root's signature: the store does
// not check signatures when adding).
inline std::vector<std::string> manySubjects(int n, int first = 0) {
  auto root = certOf("root");
  std::vector<std::string> out;
  const char* oids[] = {"2.5.4.3"};
  const char* keys[] = {"CN"};
  for (int i = first; i < first + n; ++i) {
    Name name(("CN=Many " + std::to_string(i)).c_str(), 19, oids, keys, 1);
    std::unique_ptr<TBSCertificate> tbs(root->getTBSCertificate());
    tbs->setSubject(&name);
    std::unique_ptr<Certificate> c(root->clone());
    c->setTBSCertificate(tbs.get());
    Buffer b;
    c->encode(&b);
    out.emplace_back(reinterpret_cast<const char*>(b.getData()), b.getLength());
  }
  return out;
}

inline std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// Each of words found in the notes, one after another in this order.
inline void expectWordsInOrder(const std::vector<std::string>& notes, const std::vector<std::string>& words) {
  std::string all;
  for (const std::string& n : notes) all += n + "\n";
  size_t at = 0;
  for (const std::string& w : words) {
    const size_t found = all.find(w, at);
    EXPECT_NE(found, std::string::npos) << w << " in " << all;
    if (found != std::string::npos) at = found + w.size();
  }
}

// A store over the shared device with an empty CA list.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(softDevice().opened);
    store = std::make_unique<CertificateStore>(softDevice().device.get(), &softDevice().lock);
    store->clearAll();
  }
  void TearDown() override { store->clearAll(); }
  uint8_t add(const std::string& name) { return store->addCaFile(pki(name).c_str()); }

  std::unique_ptr<CertificateStore> store;
  std::string dir = orvo::testing::makePrivateTempDir("verify");
};

}  // namespace verifytest
