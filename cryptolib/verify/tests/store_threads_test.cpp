// Stores on several threads over one device and its lock: adds, lookups,
// saves and a clear running at once leave a list within its bound whose
// file loads back.
#include <atomic>
#include <thread>
#include <vector>

#include "VerifyTestSupport.h"

namespace {

using namespace verifytest;
using orvo::testing::writeFile;

TEST_F(StoreTest, ThreadsAddFindSaveAndClearTogether) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 80;  // 640 subjects in all: more than fit
  const std::vector<std::string> certs = manySubjects(kThreads * kPerThread);
  for (size_t i = 0; i < certs.size(); ++i)
    writeFile(dir + "/c" + std::to_string(i) + ".der", certs[i]);
  auto leaf = certOf("leaf-inter");
  ASSERT_EQ(add("inter.der"), 255);
  const std::string listFile = dir + "/caCertsList";
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CertificateStore s(softDevice().device.get(), &softDevice().lock);
      for (int i = 0; i < kPerThread; ++i) {
        const std::string f = dir + "/c" + std::to_string(t * kPerThread + i) + ".der";
        if (!s.addCaFile(f.c_str()) && s.getErrorCode() != 5195) ++failures;
        const int32_t e = s.findCaEntry(leaf->getTBSCertificateRef()->getIssuerRef());
        if (e >= 0) {
          std::unique_ptr<Certificate> copy(leaf->clone());
          s.findIssuerCertificate(copy.get(), e, nullptr);
        }
        if (i % 20 == 0 && !s.saveCaList(listFile.c_str())) ++failures;
        if (t == 3 && i == kPerThread / 2) s.clearAll();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(store->getCaCount(), 512);
  EXPECT_GT(store->getCaCount(), 0);
  ASSERT_EQ(store->saveCaList(listFile.c_str()), 255);
  const int32_t count = store->getCaCount();
  store->clearAll();
  ASSERT_EQ(store->loadCaList(listFile.c_str()), 255);
  EXPECT_EQ(store->getCaCount(), count);
}

}  // namespace
