// The module-wide lock and its scope guard.
#pragma once

#include <pthread.h>

// A plain, non-recursive mutex that is set up on first use.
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

  bool IsInitialised() const { return m_initialised; }

 private:
  bool m_initialised;
  bool m_destroyOnDelete;
  pthread_mutex_t m_mutex;
};

// The module-wide lock; null while the module is not initialised.
extern CSysMarnCriticalSection* g_pGlobalCriticalSection;

// Locks the lock behind g_pGlobalCriticalSection for the life of the scope
// (nothing when the pointer is null). The destructor reads the pointer
// again, so a scope in which finalisation deleted the lock and cleared the
// pointer does not touch the freed lock.
class CSysMarnAutoGlobalCriticalSection {
 public:
  CSysMarnAutoGlobalCriticalSection();
  ~CSysMarnAutoGlobalCriticalSection();
  CSysMarnAutoGlobalCriticalSection(const CSysMarnAutoGlobalCriticalSection&) = delete;
  CSysMarnAutoGlobalCriticalSection& operator=(const CSysMarnAutoGlobalCriticalSection&) = delete;
};
