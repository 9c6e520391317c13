// Scope guards over the store's mutexes and semaphores. A semaphore wait
// interrupted by a signal is retried, so a guard always holds what it names.
// A null semaphore (a store made without a device lock) guards nothing.
#pragma once

#include "Base64.h"

class MutexGuard {
 public:
  explicit MutexGuard(Mutex& m) : m_(m) { m_.lock(); }
  ~MutexGuard() { m_.unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& m_;
};

class SemaphoreGuard {
 public:
  explicit SemaphoreGuard(Semaphore* s);
  // Takes the semaphore only when that needs no wait; holds() tells.
  enum Try { kTry };
  SemaphoreGuard(Semaphore* s, Try);
  ~SemaphoreGuard();
  bool holds() const { return s_ != nullptr; }
  SemaphoreGuard(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

 private:
  Semaphore* s_;
};
