// Cached CRLs held as their body: the revoked list is walked, not decoded,
// when a CRL is taken from the file "crlCache" or from a server; serials are
// found by their DER INTEGER (encodings judged by openssl asn1parse) in
// 200,000-entry CRLs of `openssl ca` (testing/pki/make-crl-corpus.sh); a
// damaged body is refused and the CRL fetched again; a replaced CRL is
// honoured.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>

#include "CrlSerialIndex.h"
#include "CrlTestSupport.h"
#include "StoreCodes.h"
#include "StoreTables.h"

namespace {

using namespace verifytest;
using orvo::testing::readFile;
using orvo::testing::writeFile;

std::string corpus(const std::string& name) { return orvo::testing::testCrlCorpus().path(name); }

std::unique_ptr<Certificate> corpusCert(const std::string& name) {
  Buffer b;
  if (!b.loadFile(corpus(name).c_str())) return nullptr;
  return certfacts::decodeWholeCertificate(&b);
}

std::string hexText(unsigned long v) {
  char text[32];
  std::snprintf(text, sizeof text, "%lX", v);
  return text;
}

// The DER content of INTEGER:text made by openssl, as hex pairs.
std::string opensslIntegerContent(const std::string& text) {
  const std::string hex =
      sh("openssl asn1parse -genstr " + q("INTEGER:" + text) + " -noout -out /dev/stdout | od -An -tx1 -v");
  std::string bytes;
  for (char c : hex)
    if (c != ' ' && c != '\n') bytes.push_back(c);
  return bytes.size() > 4 ? bytes.substr(4) : std::string("?");  // tag and short length
}

std::string hexPairs(const std::vector<uint8_t>& v) {
  std::string out;
  char pair[3];
  for (uint8_t b : v) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

TEST(CrlSerialIndex, SerialTextsBecomeTheIntegersOpensslEncodes) {
  for (const char* text : {"0", "1", "7F", "80", "FF", "100", "1186A0", "80112233",
                           "7F0102030405060708090A0B0C0D0E0F10111213", "-1", "-7F", "-80", "-81",
                           "-FF", "-100", "-8000", "-8001", "-80112233"}) {
    SCOPED_TRACE(text);
    const std::string t(text);
    const std::string opensslForm = t[0] == '-' ? "-0x" + t.substr(1) : "0x" + t;
    EXPECT_EQ(hexPairs(serialIntegerContent(t)), opensslIntegerContent(opensslForm));
  }
  for (const char* bad : {"", "-", "01", "1g", "x", "-0A"}) EXPECT_TRUE(serialIntegerContent(bad).empty()) << bad;
}

class CrlBodyTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    CertificateStore::setCrlDownloadMode(2);
    CertificateStore::setCrlTimestampCheck(false);
    CertificateStore::setNetworkTimeout(5);
    ASSERT_EQ(store->addCaFile(corpus("ca.der").c_str()), 255);
    ca = corpusCert("ca.der");
    ASSERT_TRUE(ca);
    caEntry = store->findCaEntry(ca->getTBSCertificateRef()->getSubjectRef());
    ASSERT_GE(caEntry, 0);
  }
  void TearDown() override {
    CertificateStore::setCrlDownloadMode(2);
    CertificateStore::setCrlTimestampCheck(true);
    StoreTest::TearDown();
  }
  // A fresh store state holding only the corpus CA.
  void restart() {
    store->clearAll();
    ASSERT_EQ(store->addCaFile(corpus("ca.der").c_str()), 255);
  }
  // 255 revoked, 0 not, with the store's answer; the served file name.
  RevocationAnswer answer(const std::string& served, const std::string& serial) {
    auto dp = pointOf({world.url(served)});
    store->searchCrl(dp.get(), caEntry, serial.c_str(), false, ca.get());
    return store->getCrlAnswer();
  }
  const CrlSlot& slot(size_t i) { return storeTables().crlSlots[i]; }

  CrlWorld world;
  std::unique_ptr<Certificate> ca;
  int32_t caEntry = -1;
};

// Serials 0x100000 onwards are listed, keyCompromise.
constexpr unsigned long kFirst = 0x100000;

// A CRL costs memory flat in its size: the 7 MB CRL of 200,000 entries
// with its signature forged is refused before its list is read, the
// genuine one is taken and searched, written to the cache file and read
// back from it, each while the process grows by less than half the CRL's
// size (decoding the list whole costs several times its size). openssl
// crl judges both signatures.
TEST_F(CrlBodyTest, CrlCostsMemoryFlatInItsSize) {
  const std::string genuine = readFile(corpus("crl-200000.der"));
  std::string forged = genuine;
  forged.back() = static_cast<char>(forged.back() ^ 0x01);
  writeFile(world.www("forged.crl"), forged);
  writeFile(world.www("genuine.crl"), genuine);
  writeFile(world.www("warm.crl"), readFile(corpus("crl-20000.der")));
  for (const char* name : {"forged.crl", "genuine.crl"})
    EXPECT_EQ(sh("openssl crl -inform DER -noout -in " + q(world.www(name)) + " -CAfile " +
                 q(corpus("ca.pem")) + " 2>&1 | head -1"),
              std::string(name[0] == 'f' ? "verify failure" : "verify OK"))
        << name;
  ASSERT_EQ(answer("warm.crl", hexText(kFirst)), RevocationAnswer::kRevoked);  // code paths warmed

  const long bound = static_cast<long>(genuine.size() / 2 / 1024);
  const long forgedGrowth = peakGrowthKb([&] {
    EXPECT_EQ(answer("forged.crl", hexText(kFirst)), RevocationAnswer::kNoAnswer);
    EXPECT_EQ(store->getErrorCode(), 5137);
  });
  if (forgedGrowth < 0) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
  EXPECT_LT(forgedGrowth, bound);

  const long genuineGrowth = peakGrowthKb([&] {
    EXPECT_EQ(answer("genuine.crl", hexText(kFirst + 199999)), RevocationAnswer::kRevoked);
    EXPECT_EQ(answer("genuine.crl", hexText(kFirst + 200000)), RevocationAnswer::kNotRevoked);
  });
  EXPECT_LT(genuineGrowth, bound);
  EXPECT_EQ(world.requests("genuine.crl"), 1);

  // Written to the file "crlCache" and read back from it alike.
  const std::string file = dir + "/crlCache";
  const long saveGrowth = peakGrowthKb([&] { ASSERT_EQ(store->saveCrlCache(file.c_str()), 255); });
  EXPECT_LT(saveGrowth, bound);
  restart();
  CertificateStore::setCrlDownloadMode(4);  // from the file only
  const long loadGrowth = peakGrowthKb([&] {
    ASSERT_EQ(store->loadCrlCache(file.c_str()), 255);
    EXPECT_EQ(answer("genuine.crl", hexText(kFirst + 199999)), RevocationAnswer::kRevoked);
  });
  EXPECT_LT(loadGrowth, bound);
  std::printf("growth in kB for a %ld kB CRL: forged %ld, genuine %ld, saved %ld, loaded %ld\n",
              static_cast<long>(genuine.size() / 1024), forgedGrowth, genuineGrowth, saveGrowth, loadGrowth);
}

// Two runs saving the cache file at once, each holding a CRL of its own
// (loaded from a file of its own): the file keeps both CRLs, whichever
// saves last, as each reads the file under its lock and keeps the CRLs
// the other wrote. Two processes, started together, some rounds.
TEST_F(CrlBodyTest, TwoRunsSavingTheCacheAtOnceKeepBothCrls) {
  const std::string small = readFile(corpus("crl-20000.der"));
  writeFile(world.www("a.crl"), small);
  writeFile(world.www("b.crl"), small);
  const std::string file = dir + "/crlCache", own[2] = {dir + "/crlCache-a", dir + "/crlCache-b"};
  ASSERT_EQ(answer("a.crl", hexText(kFirst)), RevocationAnswer::kRevoked);
  ASSERT_EQ(store->saveCrlCache(own[0].c_str()), 255);
  restart();
  ASSERT_EQ(answer("b.crl", hexText(kFirst)), RevocationAnswer::kRevoked);
  ASSERT_EQ(store->saveCrlCache(own[1].c_str()), 255);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ::unlink(file.c_str());
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t runs[2];
    for (int k = 0; k < 2; ++k) {
      runs[k] = ::fork();
      ASSERT_GE(runs[k], 0);
      if (runs[k] == 0) {
        ::close(go[1]);
        char c;
        while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        store->clearAll();
        CertificateStore::setCrlDownloadMode(4);
        const bool saved = store->addCaFile(corpus("ca.der").c_str()) == 255 &&
                           store->loadCrlCache(own[k].c_str()) == 255 && store->getCrlCount() == 1 &&
                           store->saveCrlCache(file.c_str()) == 255;
        ::_exit(saved ? 0 : 1);
      }
    }
    ::close(go[0]);
    ::close(go[1]);  // both start
    for (pid_t p : runs) {
      int status = 0;
      ASSERT_EQ(::waitpid(p, &status, 0), p);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    restart();
    CertificateStore::setCrlDownloadMode(4);  // from the file only
    ASSERT_EQ(store->loadCrlCache(file.c_str()), 255);
    ASSERT_EQ(store->getCrlCount(), 2);
    std::vector<std::string> urls = {slot(0).url, slot(1).url};
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{world.url("a.crl"), world.url("b.crl")}));
    EXPECT_EQ(answer("a.crl", hexText(kFirst)), RevocationAnswer::kRevoked);
    EXPECT_EQ(answer("b.crl", hexText(kFirst)), RevocationAnswer::kRevoked);
    CertificateStore::setCrlDownloadMode(2);
  }
  EXPECT_EQ(world.requests("a.crl") + world.requests("b.crl"), 2);
}

TEST_F(CrlBodyTest, LargeCachedCrlIsReadWithoutDecodingItsEntries) {
  writeFile(world.www("big.crl"), readFile(corpus("crl-200000.der")));
  const std::string listed = hexText(kFirst + 100000), last = hexText(kFirst + 199999);
  ASSERT_EQ(answer("big.crl", listed), RevocationAnswer::kRevoked);
  const std::string file = dir + "/crlCache";
  ASSERT_EQ(store->saveCrlCache(file.c_str()), 255);

  restart();
  CertificateStore::setCrlDownloadMode(4);  // from the file only
  ASSERT_EQ(store->loadCrlCache(file.c_str()), 255);
  ASSERT_EQ(store->getCrlCount(), 1);
  // Taken as a body: the list is counted, no entry of it is decoded.
  ASSERT_TRUE(slot(0).crl);
  EXPECT_EQ(slot(0).crl->getRevokedCertificatesRef(), nullptr);
  EXPECT_EQ(slot(0).serials.entryCount(), 200000u);
  EXPECT_FALSE(slot(0).serials.sorted());

  // The same answers by the walk and, after a few searches, by the table.
  const struct {
    std::string serial;
    RevocationAnswer want;
  } cases[] = {{listed, RevocationAnswer::kRevoked},
               {hexText(kFirst), RevocationAnswer::kRevoked},
               {last, RevocationAnswer::kRevoked},
               {hexText(kFirst - 1), RevocationAnswer::kNotRevoked},
               {hexText(kFirst + 200000), RevocationAnswer::kNotRevoked},
               {"-" + listed, RevocationAnswer::kNotRevoked},
               {"00" + listed, RevocationAnswer::kRevoked}};
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.serial + " pass " + std::to_string(pass));
      EXPECT_EQ(answer("big.crl", c.serial), c.want);
      if (c.want == RevocationAnswer::kRevoked) {
        EXPECT_EQ(store->getRevocationReason(), 1);  // keyCompromise
        EXPECT_TRUE(std::unique_ptr<TimeValue>(store->getRevocationDate()));
      }
    }
  EXPECT_TRUE(slot(0).serials.sorted());
  EXPECT_EQ(world.requests("big.crl"), 1);

  // Saved again to the same bytes.
  const std::string again = dir + "/again";
  ASSERT_EQ(store->saveCrlCache(again.c_str()), 255);
  EXPECT_EQ(readFile(again), readFile(file));
}

// The corpus leaves with a serial whose top bit is set and a 20-byte serial
// (superseded, no reason), by their certificates' own serial texts.
TEST_F(CrlBodyTest, SerialsAreFoundAsTheCertificatesWriteThem) {
  writeFile(world.www("reasons.crl"), readFile(corpus("crl-reasons.der")));
  for (const char* leaf : {"leaf-kc.der", "leaf-hold.der", "leaf-comp.der", "leaf-top.der", "leaf-20.der"}) {
    SCOPED_TRACE(leaf);
    std::unique_ptr<Certificate> c = corpusCert(leaf);
    ASSERT_TRUE(c);
    std::unique_ptr<char[]> serial(c->getTBSCertificateRef()->getSerialNumberText(16));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(answer("reasons.crl", serial.get()), RevocationAnswer::kRevoked);
  }
  EXPECT_TRUE(slot(0).serials.sorted());
}

// The cache file with its CRL body damaged in place (owner and mode kept):
// refused as unreadable, nothing loaded; the CRL is then fetched again and
// answers.
TEST_F(CrlBodyTest, DamagedBodyInTheCacheFileIsRefusedAndTheCrlFetchedAgain) {
  writeFile(world.www("r.crl"), readFile(corpus("crl-20000.der")));
  const std::string listed = hexText(kFirst + 12345);
  ASSERT_EQ(answer("r.crl", listed), RevocationAnswer::kRevoked);
  const std::string file = dir + "/crlCache";
  ASSERT_EQ(store->saveCrlCache(file.c_str()), 255);
  const std::string good = readFile(file);
  // The listed entry: 30 len 02 03 <serial> 17 0d ...
  static_assert(kFirst + 12345 == 0x103039);
  const size_t at = good.find(std::string("\x02\x03\x10\x30\x39", 5));
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(good[at + 5], '\x17');
  const struct {
    const char* what;
    size_t offset;
    std::string bytes;
  } damage[] = {
      {"serial not an INTEGER", at, "\x04"},
      {"serial with a needless leading zero", at + 2, std::string("\x00\x10\x30", 3)},
      {"date not a time", at + 5, "\x04"},
      {"entry longer than its members", at - 1, std::string(1, static_cast<char>(good[at - 1] + 1))},
      {"entry shorter than its members", at - 1, std::string(1, static_cast<char>(good[at - 1] - 1))},
  };
  for (const auto& d : damage) {
    SCOPED_TRACE(d.what);
    std::string bad = good;
    bad.replace(d.offset, d.bytes.size(), d.bytes);
    writeFile(file, bad);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    restart();
    EXPECT_EQ(store->loadCrlCache(file.c_str()), 0);
    EXPECT_EQ(store->getErrorCode(), 5149);
    EXPECT_EQ(store->getCrlCount(), 0);
    const int before = world.requests("r.crl");
    EXPECT_EQ(answer("r.crl", listed), RevocationAnswer::kRevoked);
    EXPECT_EQ(world.requests("r.crl"), before + 1);
  }
  // The date text of the entry searched damaged: the entry does not
  // decode, so the CRL answers nothing (not conforming: its entry cannot
  // be read) and is fetched again next time.
  {
    std::string bad = good;
    bad.replace(at + 7, 2, "ZZ");
    writeFile(file, bad);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    restart();
    ASSERT_EQ(store->loadCrlCache(file.c_str()), 255);
    const int before = world.requests("r.crl");
    EXPECT_EQ(answer("r.crl", listed), RevocationAnswer::kNoAnswer);
    EXPECT_EQ(store->getErrorCode(), static_cast<int32_t>(storecode::kCrlNotConforming));
    EXPECT_EQ(answer("r.crl", listed), RevocationAnswer::kRevoked);
    EXPECT_EQ(world.requests("r.crl"), before + 1);
  }
  // Cut short: the SET's length no longer matches.
  writeFile(file, good.substr(0, good.size() / 2));
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  restart();
  EXPECT_EQ(store->loadCrlCache(file.c_str()), 0);
  EXPECT_EQ(store->getCrlCount(), 0);
}

// A cache file replaced by one holding a newer CRL of the point (another
// process saved it), and a newer CRL on the server: each is what answers.
TEST_F(CrlBodyTest, ReplacedCrlIsHonoured) {
  const std::string good = world.leaf("good", "inter", "2001");
  const std::string revoked = world.leaf("revoked", "inter", "2002");
  world.revoke("inter", revoked, "-crl_reason keyCompromise");
  restart();
  ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
  ASSERT_EQ(store->addCaFile(pki("inter.der").c_str()), 255);
  ca = certOf("inter");
  caEntry = store->findCaEntry(ca->getTBSCertificateRef()->getSubjectRef());
  auto restartInter = [&] {
    restart();
    ASSERT_EQ(store->addCaFile(pki("root.der").c_str()), 255);
    ASSERT_EQ(store->addCaFile(pki("inter.der").c_str()), 255);
  };

  world.crl("p.crl", "inter", -2 * kDay, 7 * kDay);
  ASSERT_EQ(answer("p.crl", "2001"), RevocationAnswer::kNotRevoked);
  const std::string file = dir + "/crlCache";
  ASSERT_EQ(store->saveCrlCache(file.c_str()), 255);
  const std::string old = readFile(file);

  // A newer CRL that lists 2001 too, taken by another store and saved
  // over the file.
  world.revoke("inter", good, "-crl_reason superseded");
  world.crl("p.crl", "inter", -kDay, 7 * kDay);
  const std::string newer = dir + "/newer";
  restartInter();
  CertificateStore::setCrlDownloadMode(3);
  ASSERT_EQ(answer("p.crl", "2001"), RevocationAnswer::kRevoked);
  ASSERT_EQ(store->saveCrlCache(newer.c_str()), 255);
  ASSERT_EQ(rename(newer.c_str(), file.c_str()), 0);

  restartInter();
  CertificateStore::setCrlDownloadMode(4);
  ASSERT_EQ(store->loadCrlCache(file.c_str()), 255);
  const int before = world.requests("p.crl");
  EXPECT_EQ(answer("p.crl", "2001"), RevocationAnswer::kRevoked);
  EXPECT_EQ(store->getRevocationReason(), 4);  // superseded
  EXPECT_EQ(answer("p.crl", "2002"), RevocationAnswer::kRevoked);
  EXPECT_EQ(world.requests("p.crl"), before);

  // The old file, and a newer CRL on the server that lists 2001: once
  // fetched it replaces the cached one.
  writeFile(file, old);
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  restartInter();
  ASSERT_EQ(store->loadCrlCache(file.c_str()), 255);
  EXPECT_EQ(answer("p.crl", "2001"), RevocationAnswer::kNotRevoked);
  CertificateStore::setCrlDownloadMode(3);
  EXPECT_EQ(answer("p.crl", "2001"), RevocationAnswer::kRevoked);
}

}  // namespace
