/*
 * Takes a semaphore and posts it at scope end; a failed try nulls s_, so the destructor posts
 * nothing.
 */
#include "StoreLocks.h"

#include <cerrno>

SemaphoreGuard::SemaphoreGuard(Semaphore* s) : s_(s) {
  if (!s_) return;
  while (s_->wait() != 0 && errno == EINTR) {
  }
}

SemaphoreGuard::SemaphoreGuard(Semaphore* s, Try) : s_(s) {
  if (!s_) return;
  int r;
  while ((r = s_->tryWait()) != 0 && errno == EINTR) {
  }
  if (r != 0) s_ = nullptr;
}

SemaphoreGuard::~SemaphoreGuard() {
  if (s_) s_->post();
}
