/*
 * Checks the file cache through its public calls: stores and reads by path and byte range, hiding
 * of PIN-restricted data, expiry, the profile settings and the list of selected paths. Each test
 * builds its own cache, so no state passes between tests. P and Seq make paths and data; where
 * settings matter, a ProfileFile supplies them, and the expiry test puts a Clock in place of the
 * time source so that ages are exact.
 */
#include "CKProfile.h"
#include "FileCacheSystem.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

DFEF_Path P(std::initializer_list<unsigned short> fids, bool verified = false) {
  std::vector<unsigned short> v(fids);
  DFEF_Path p(v.data(), v.size(), 0);
  p.pinVerified = verified ? 1 : 0;
  return p;
}

Bytes Seq(std::size_t n, unsigned char first = 0) {
  Bytes b(n);
  // Byte i holds first + i modulo 256, so a byte read back tells which offset it came from.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + i);
  return b;
}

// A profile read from a private file.
class ProfileFile {
 public:
  explicit ProfileFile(const std::string& text) {
    dir_ = orvo::testing::makePrivateTempDir("p11cache");
    path_ = dir_ + "/mod.so.conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ReadProfileFile opens it.
    std::ofstream(path_) << text;
    profile_.ReadProfileFile(path_.c_str());
  }
  ~ProfileFile() { std::filesystem::remove_all(dir_); }
  const CCKProfile& profile() const { return profile_; }

 private:
  std::string dir_, path_;
  CCKProfile profile_;
};

struct Clock {
  std::time_t now = 1'000'000;
  std::function<std::time_t()> fn() {
    // The function keeps a pointer to this Clock, so later changes of now reach the cache, and the
    // Clock must outlive every use of it.
    return [this] { return now; };
  }
};

TEST(FileCache, HitWithEitherFormOfThePath) {
  CFileCacheSystem cache;
  Bytes data = Seq(100);
  cache.Put(P({0x3F00, 0x2FFF, 0x0020}), 0, 100, data.data(), 0);
  EXPECT_TRUE(cache.isCached(P({0x2FFF, 0x0020}), 10, 20));
  for (auto path : {P({0x2FFF, 0x0020}), P({0x3F00, 0x2FFF, 0x0020})}) {
    long len = 20;
    unsigned char* p = nullptr;
    unsigned char partial = 9;
    EXPECT_EQ(cache.Get(path, 10, len, p, partial), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 10);
    EXPECT_EQ(partial, 0);
    EXPECT_EQ(len, 20);
  }
  EXPECT_FALSE(cache.isCached(P({0x2FFF, 0x0020}), 50, 60));  // ends at 109
  EXPECT_FALSE(cache.isCached(P({0x2FFF, 0x0021}), 0, 1));
}

TEST(FileCache, OverlappingPutsUpdateOlderChunks) {
  CFileCacheSystem cache;
  Bytes a = Seq(100, 0), b(21, 0xEE);
  auto path = P({0x2FFF, 0x0020});
  cache.Put(path, 0, 100, a.data(), 0);
  // Covers offsets 99 to 119, so just one byte overlaps the first store.
  cache.Put(path, 99, 21, b.data(), 0);
  long len = 100;
  unsigned char* p = nullptr;
  unsigned char partial = 0;
  ASSERT_EQ(cache.Get(path, 0, len, p, partial), 0);
  EXPECT_EQ(p[98], 98);
  EXPECT_EQ(p[99], 0xEE);

  // A partial hit: the beginning of the range is held.
  len = 150;
  // Asks for 50 to 199. Only 50 to 99 count as held, hence a length of 50: the run stops at the
  // end of the first store although 100 to 119 were stored too.
  EXPECT_EQ(cache.Get(path, 50, len, p, partial), CFileCacheSystem::kMiss);
  EXPECT_EQ(len, 50);
  EXPECT_EQ(partial, 1);
  EXPECT_EQ(p[0], 50);
}

TEST(FileCache, RestrictedChunksAndTheUnverifiedOverwrite) {
  CFileCacheSystem cache;
  Bytes secret(40, 0x55), pub(40, 0x11), part(10, 0x22);
  cache.Put(P({0x2FFF, 0x0030}, true), 0, 40, secret.data(), 0);
  long len = 40;
  unsigned char* p = nullptr;
  unsigned char partial = 0;
  EXPECT_FALSE(cache.isCached(P({0x2FFF, 0x0030}), 0, 40));
  EXPECT_EQ(cache.Get(P({0x2FFF, 0x0030}), 0, len, p, partial), CFileCacheSystem::kHiddenByPin);
  EXPECT_TRUE(cache.isCached(P({0x2FFF, 0x0030}, true), 0, 40));

  // An unverified store that only touches part of the chunk leaves it hidden.
  cache.Put(P({0x2FFF, 0x0030}), 5, 10, part.data(), 0);
  EXPECT_FALSE(cache.isCached(P({0x2FFF, 0x0030}), 0, 40));
  // The assignment yields len itself, so Get receives 5 by reference. Offsets 20 to 24 lie outside
  // the 5 to 14 just stored.
  EXPECT_EQ(cache.Get(P({0x2FFF, 0x0030}), 20, len = 5, p, partial),
            CFileCacheSystem::kHiddenByPin);

  // One that overwrites all of it makes it visible.
  cache.Put(P({0x2FFF, 0x0030}), 0, 40, pub.data(), 0);
  len = 40;
  ASSERT_EQ(cache.Get(P({0x2FFF, 0x0030}), 0, len, p, partial), 0);
  EXPECT_EQ(p[0], 0x11);
  EXPECT_EQ(p[39], 0x11);
}

TEST(FileCache, PartialOverwriteNeverExposesRestrictedBytes) {
  CFileCacheSystem cache;
  Bytes secret(64, 0x55), pub(32, 0x11);
  auto verified = P({0x2FFF, 0x0031}, true), plain = P({0x2FFF, 0x0031});
  cache.Put(verified, 0, 64, secret.data(), 0);
  cache.Put(plain, 32, 32, pub.data(), 0);  // new bytes inside the chunk: stored there
  long len = 64;
  unsigned char* p = nullptr;
  unsigned char partial = 0;
  // Any result but 0 will do here; the first 32 bytes of the range are still the secret ones.
  EXPECT_NE(cache.Get(plain, 0, len, p, partial), 0);
  len = 32;
  EXPECT_NE(cache.Get(plain, 0, len, p, partial), 0);  // the secret half stays hidden
}

TEST(FileCache, ExpiryFollowsTheSettings) {
  ProfileFile conf("[Global]\nUseCacheExpire = true\n");
  CFileCacheSystem cache(conf.profile());
  Clock clock;
  cache.SetClock(clock.fn());
  Bytes d = Seq(10);
  cache.Put(P({0x2FFF, 0x0020}), 0, 10, d.data(), 0);
  // No timeout is given, so the default applies: the entry still counts at an age of 119 seconds
  // and no longer at 120.
  clock.now += 119;
  EXPECT_TRUE(cache.isCached(P({0x2FFF, 0x0020}), 0, 10));
  clock.now += 1;
  EXPECT_FALSE(cache.isCached(P({0x2FFF, 0x0020}), 0, 10));
  cache.Put(P({0x2FFF, 0x0020}), 0, 10, d.data(), 0);  // refreshed by a new store
  EXPECT_TRUE(cache.isCached(P({0x2FFF, 0x0020}), 0, 10));
}

TEST(FileCache, SettingsTable) {
  struct Case {
    const char* text;
    bool enabled;
    bool expire;
    long long seconds;
  };
  // The timeout is read even when expiry is off, -1 stands for none set, and a value that is not a
  // number gives 0. The value TRUE does not switch expiry on. The last case changes both the
  // spelling of the key and the value, so it does not show which of the two makes the line
  // ineffective.
  const Case cases[] = {
      {"", true, false, -1},
      {"[Global]\nUseCacheExpireTimeoutSeconds = 30\n", true, false, 30},
      {"[Global]\nUseCacheExpire = true\nUseCacheExpireTimeoutSeconds = 30\n", true, true, 30},
      {"[Global]\nUseCacheExpire = true\nUseCacheExpireTimeoutSeconds = soon\n", true, true, 0},
      {"[Global]\nUseCacheExpire = TRUE\n", true, false, -1},
      {"[Global]\nDisableCacheSystem = true\n", false, false, -1},
      {"[Global]\ndisablecachesystem = yes\n", true, false, -1},
  };
  for (const auto& c : cases) {
    ProfileFile conf(c.text);
    CFileCacheSystem cache(conf.profile());
    EXPECT_EQ(cache.IsEnabled(), c.enabled) << c.text;
    EXPECT_EQ(cache.UsesExpiry(), c.expire) << c.text;
    EXPECT_EQ(cache.ExpireSeconds(), c.seconds) << c.text;
  }
}

TEST(FileCache, ZeroLifetimeNeverCountsAsCached) {
  ProfileFile conf("[Global]\nUseCacheExpire = true\nUseCacheExpireTimeoutSeconds = 0\n");
  CFileCacheSystem cache(conf.profile());
  Bytes d = Seq(10);
  cache.Put(P({0x0020}), 0, 10, d.data(), 0);
  // Holds even within the second of the store: an age of 0 is not below a lifetime of 0.
  EXPECT_FALSE(cache.isCached(P({0x0020}), 0, 10));
}

TEST(FileCache, DisabledCacheHoldsNothing) {
  ProfileFile conf("[Global]\nDisableCacheSystem = true\n");
  CFileCacheSystem cache(conf.profile());
  Bytes d = Seq(10);
  cache.Put(P({0x0020}), 0, 10, d.data(), 0);
  long len = 10;
  unsigned char* p = nullptr;
  unsigned char partial = 7;
  EXPECT_FALSE(cache.isCached(P({0x0020}), 0, 10));
  EXPECT_EQ(cache.Get(P({0x0020}), 0, len, p, partial), CFileCacheSystem::kMiss);
  EXPECT_EQ(partial, 7);  // outputs not written
  EXPECT_FALSE(cache.Remove(P({0x0020})));
  cache.PutSelect(P({0x0020}));
  EXPECT_FALSE(cache.isSelectCached(P({0x0020})));
}

TEST(FileCache, RemoveAndEmptyEntries) {
  CFileCacheSystem cache;
  cache.Put(P({0x2FFF, 0x0040}), 0, 0, nullptr, 0);  // creates the entry only
  EXPECT_TRUE(cache.Remove(P({0x3F00, 0x2FFF, 0x0040})));
  EXPECT_FALSE(cache.Remove(P({0x2FFF, 0x0040})));
  Bytes d = Seq(10);
  cache.Put(P({0x2FFF}), 0, 10, d.data(), 0);
  cache.Put(P({0x2FFF, 0x0041}), 0, 10, d.data(), 0);
  EXPECT_TRUE(cache.Remove(P({0x2FFF})));
  EXPECT_TRUE(cache.isCached(P({0x2FFF, 0x0041}), 0, 10));  // only the exact path goes
  cache.Clear();
  EXPECT_FALSE(cache.isCached(P({0x2FFF, 0x0041}), 0, 10));
}

TEST(FileCache, WholeContentStoresReplaceTheChunk) {
  CFileCacheSystem cache;
  Bytes a = Seq(50), b(20, 0x77);
  cache.Put(P({0x0050}), 0, 50, a.data(), 1);
  // The last argument 1 marks the data as the whole content, so the old bytes 20 to 49 must go.
  // With 0, older bytes outside the new range stay, as the overlap test shows.
  cache.Put(P({0x0050}), 0, 20, b.data(), 1);
  EXPECT_FALSE(cache.isCached(P({0x0050}), 0, 50));
  EXPECT_TRUE(cache.isCached(P({0x0050}), 0, 20));
}

TEST(FileCache, StoresLongerThanAChunkAreSplit) {
  CFileCacheSystem cache;
  Bytes big(70000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 13);
  cache.Put(P({0x0060}), 0, static_cast<long>(big.size()), big.data(), 0);
  long len = 100;
  unsigned char* p = nullptr;
  unsigned char partial = 0;
  ASSERT_EQ(cache.Get(P({0x0060}), 65600, len, p, partial), 0);
  // 65600 * 13 = 852800, which leaves 64 in one byte.
  EXPECT_EQ(p[0], static_cast<unsigned char>(65600 * 13));
  EXPECT_TRUE(cache.isCached(P({0x0060}), 0, 32768));
}

TEST(FileCache, SelectList) {
  CFileCacheSystem cache;
  auto a = P({0x3F00, 0x2FFF});
  cache.PutSelect(a);
  cache.PutSelect(P({0x2FFF, 0x0020}));
  cache.PutSelect(P({0x1FFF}));
  // 2FF0 differs from 2FFF in its last digit only, so it shows that the removal below compares
  // whole identifiers.
  cache.PutSelect(P({0x2FF0, 0x0020}));
  EXPECT_TRUE(cache.isSelectCached(P({0x2FFF})));
  DFEF_Path* stored = cache.GetSelect(P({0x3F00, 0x2FFF}));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->count, 1u);  // stored without the leading 3F00

  auto flagged = P({0x2FFF}, true);
  flagged.isDF = 1;
  // A second store of the same path updates the flags of its entry, which was first stored with
  // pinVerified 0.
  cache.PutSelect(flagged);
  stored = cache.GetSelect(P({0x2FFF}));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->pinVerified, 1);
  EXPECT_EQ(stored->isDF, 1);

  // Unlike Remove, this also drops the paths below the given one: 2FFF takes 2FFF/0020 with it,
  // while 1FFF and 2FF0/0020 stay.
  cache.RemoveSelect(P({0x2FFF}));
  EXPECT_FALSE(cache.isSelectCached(P({0x2FFF})));
  EXPECT_FALSE(cache.isSelectCached(P({0x2FFF, 0x0020})));
  EXPECT_TRUE(cache.isSelectCached(P({0x1FFF})));
  EXPECT_TRUE(cache.isSelectCached(P({0x2FF0, 0x0020})));
}

}  // namespace
