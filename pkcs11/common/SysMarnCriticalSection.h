// The module-wide lock and its scope guard.
#pragma once

#include <pthread.h>

#include <atomic>

// A plain, non-recursive mutex. It holds the platform's static initialiser
// value from construction, so two first calls at once cannot both set it up;
// "initialised" only records that it has been used.
class CSysMarnCriticalSection {
 public:
  explicit CSysMarnCriticalSection(bool destroyOnDelete);
  ~CSysMarnCriticalSection();

  CSysMarnCriticalSection(const CSysMarnCriticalSection&) = delete;
  CSysMarnCriticalSection& operator=(const CSysMarnCriticalSection&) = delete;

  void Init();
  void Lock();
  void Unlock();
  void Destroy();
  // In the child of fork(): the mutex may have been held by a thread that
  // does not exist here; it starts again unlocked.
  void ResetAfterFork();

  bool IsInitialised() const { return m_initialised; }

 private:
  std::atomic<bool> m_initialised;
  bool m_destroyOnDelete;
  pthread_mutex_t m_mutex;
};

// The module-wide lock; null while the module is not initialised. It
// points at a lock that lives as long as the module is loaded.
extern CSysMarnCriticalSection* g_pGlobalCriticalSection;

// Locks the lock behind g_pGlobalCriticalSection for the life of the scope
// (nothing when the pointer is null) and unlocks the lock it locked, even
// when finalisation cleared the pointer meanwhile.
class CSysMarnAutoGlobalCriticalSection {
 public:
  CSysMarnAutoGlobalCriticalSection();
  ~CSysMarnAutoGlobalCriticalSection();
  CSysMarnAutoGlobalCriticalSection(const CSysMarnAutoGlobalCriticalSection&) = delete;
  CSysMarnAutoGlobalCriticalSection& operator=(const CSysMarnAutoGlobalCriticalSection&) = delete;

 private:
  CSysMarnCriticalSection* m_locked;  // borrowed
};
