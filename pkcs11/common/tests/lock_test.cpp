#include "SysMarnCriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// Finalisation clears the pointer while calls may still be inside their
// scope: each guard unlocks the lock it took, so the lock is free again.
TEST(ModuleLock, GuardUnlocksTheLockItTookWhenThePointerIsClearedMeanwhile) {
  static CSysMarnCriticalSection lock(false);
  g_pGlobalCriticalSection = &lock;
  {
    CSysMarnAutoGlobalCriticalSection guard;
    g_pGlobalCriticalSection = nullptr;
  }
  std::atomic<bool> taken{false};
  std::thread other([&] {
    lock.Lock();
    taken = true;
    lock.Unlock();
  });
  other.join();  // a lock left held would hang here
  EXPECT_TRUE(taken);
}

// Two first uses at once: the mutex is set up before either.
TEST(ModuleLock, FirstUsesFromManyThreadsShareOneMutex) {
  CSysMarnCriticalSection lock(true);
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        lock.Lock();
        ++counter;
        lock.Unlock();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
