/*
 * Waits on a semaphore at construction, posts it at destruction.
 */
#include "StoreLocks.h"

#include <cerrno>

SemaphoreGuard::SemaphoreGuard(Semaphore* s) : s_(s) {
  if (!s_) return;
  while (s_->wait() != 0 && errno == EINTR) {
  }
}

SemaphoreGuard::~SemaphoreGuard() {
  if (s_) s_->post();
}
