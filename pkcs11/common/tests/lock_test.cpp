#include "SysMarnCriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

struct GlobalLockScope {
  explicit GlobalLockScope(CSysMarnCriticalSection* l) { g_pGlobalCriticalSection = l; }
  ~GlobalLockScope() { g_pGlobalCriticalSection = nullptr; }
};

TEST(ModuleLock, GuardWithoutGlobalLockDoesNothing) {
  ASSERT_EQ(g_pGlobalCriticalSection, nullptr);
  CSysMarnCriticalSection other(true);
  {
    CSysMarnAutoGlobalCriticalSection guard;
    CSysMarnAutoGlobalCriticalSection nested;  // would deadlock if it locked anything
  }
  EXPECT_FALSE(other.IsInitialised());
}

TEST(ModuleLock, SetUpLazilyAndUnlockOfUnusedLockIsHarmless) {
  CSysMarnCriticalSection lock(true);
  EXPECT_FALSE(lock.IsInitialised());
  lock.Unlock();
  EXPECT_FALSE(lock.IsInitialised());
  lock.Lock();
  EXPECT_TRUE(lock.IsInitialised());
  lock.Unlock();
  lock.Destroy();
  EXPECT_FALSE(lock.IsInitialised());
  lock.Lock();  // set up again after Destroy
  lock.Unlock();
}

TEST(ModuleLock, GuardSerialisesThreads) {
  CSysMarnCriticalSection lock(true);
  GlobalLockScope scope(&lock);
  std::atomic<bool> firstInside{false};
  std::atomic<bool> firstLeaving{false};
  bool secondSawRelease = false;
  std::thread second;
  {
    CSysMarnAutoGlobalCriticalSection guard;
    firstInside = true;
    second = std::thread([&] {
      CSysMarnAutoGlobalCriticalSection g;
      secondSawRelease = firstLeaving.load();
    });
    firstLeaving = true;
  }
  second.join();
  EXPECT_TRUE(firstInside);
  EXPECT_TRUE(secondSawRelease);
}

TEST(ModuleLock, GuardReadsPointerAgainAtScopeEnd) {
  auto* lock = new CSysMarnCriticalSection(true);
  g_pGlobalCriticalSection = lock;
  {
    CSysMarnAutoGlobalCriticalSection guard;
    // Finalisation inside the scope: the lock goes away and the pointer is cleared.
    lock->Unlock();
    g_pGlobalCriticalSection = nullptr;
    delete lock;
  }  // must not touch the freed lock (AddressSanitizer would report it)
  SUCCEED();
}

}  // namespace
