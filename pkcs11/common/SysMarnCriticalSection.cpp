/*
 * Lock records first use before taking the mutex, Unlock acts only once that use is recorded, and
 * Destroy returns the object to its unused state. The guard reads the global pointer once, on
 * entry, and keeps that copy for its unlock.
 */
#include "SysMarnCriticalSection.h"

CSysMarnCriticalSection* g_pGlobalCriticalSection = nullptr;

namespace {

const pthread_mutex_t kFreshMutex = PTHREAD_MUTEX_INITIALIZER;  // default type: not recursive

}  // namespace

CSysMarnCriticalSection::CSysMarnCriticalSection(bool destroyOnDelete)
    : m_initialised(false), m_destroyOnDelete(destroyOnDelete), m_mutex(kFreshMutex) {}

CSysMarnCriticalSection::~CSysMarnCriticalSection() {
  if (m_initialised && m_destroyOnDelete) Destroy();
}

void CSysMarnCriticalSection::Init() { m_initialised = true; }

void CSysMarnCriticalSection::Lock() {
  if (!m_initialised) Init();
  pthread_mutex_lock(&m_mutex);
}

void CSysMarnCriticalSection::Unlock() {
  if (m_initialised) pthread_mutex_unlock(&m_mutex);
}

void CSysMarnCriticalSection::Destroy() {
  // Only the caller that turns the flag off destroys the mutex; before first use nothing happens.
  if (!m_initialised.exchange(false)) return;
  pthread_mutex_destroy(&m_mutex);
  m_mutex = kFreshMutex;  // usable again
}

// Overwrites without destroying, since destroying a locked mutex is undefined.
void CSysMarnCriticalSection::ResetAfterFork() { m_mutex = kFreshMutex; }

CSysMarnAutoGlobalCriticalSection::CSysMarnAutoGlobalCriticalSection()
    : m_locked(g_pGlobalCriticalSection) {
  if (m_locked) m_locked->Lock();
}

CSysMarnAutoGlobalCriticalSection::~CSysMarnAutoGlobalCriticalSection() {
  if (m_locked) m_locked->Unlock();
}
