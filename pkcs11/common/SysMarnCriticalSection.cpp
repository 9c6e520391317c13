#include "SysMarnCriticalSection.h"

CSysMarnCriticalSection* g_pGlobalCriticalSection = nullptr;

CSysMarnCriticalSection::CSysMarnCriticalSection(bool destroyOnDelete)
    : m_initialised(false), m_destroyOnDelete(destroyOnDelete), m_mutex() {}

CSysMarnCriticalSection::~CSysMarnCriticalSection() {
  if (m_initialised && m_destroyOnDelete) Destroy();
}

void CSysMarnCriticalSection::Init() {
  if (m_initialised) return;
  pthread_mutex_init(&m_mutex, nullptr);  // default attributes: not recursive
  m_initialised = true;
}

void CSysMarnCriticalSection::Lock() {
  if (!m_initialised) Init();
  pthread_mutex_lock(&m_mutex);
}

void CSysMarnCriticalSection::Unlock() {
  if (m_initialised) pthread_mutex_unlock(&m_mutex);
}

void CSysMarnCriticalSection::Destroy() {
  if (!m_initialised) return;
  m_initialised = false;
  pthread_mutex_destroy(&m_mutex);
}

CSysMarnAutoGlobalCriticalSection::CSysMarnAutoGlobalCriticalSection() {
  if (g_pGlobalCriticalSection) g_pGlobalCriticalSection->Lock();
}

CSysMarnAutoGlobalCriticalSection::~CSysMarnAutoGlobalCriticalSection() {
  if (g_pGlobalCriticalSection) g_pGlobalCriticalSection->Unlock();
}
