/*
 * Keeps the interrupt state behind a per-thread pointer, so a wait finds its Interrupt without
 * being handed one. trigger() sets the flag and then makes the eventfd readable, which wakes a
 * poll already blocked. Scope and Activity each save what they replace and put it back, so nested
 * ones must end in reverse order of creation.
 */
#include "NetInterrupt.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace net {

namespace {
thread_local Interrupt* installed = nullptr;
thread_local std::string failure;
}

// Non-blocking, so the read in clear() returns at once when nothing was triggered. If eventfd
// fails, fd_ is negative and only the flag carries the trigger.
Interrupt::Interrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Interrupt::~Interrupt() {
  if (fd_ >= 0) ::close(fd_);
}

void Interrupt::trigger() {
  triggered_ = true;
  const uint64_t one = 1;
  if (fd_ >= 0) {
    // The counter only grows: a failure (it is full) leaves it readable.
    [[maybe_unused]] const ssize_t w = ::write(fd_, &one, sizeof one);
  }
}

void Interrupt::clear() {
  uint64_t count = 0;
  if (fd_ >= 0) {
    // One read takes the whole counter back to zero, however many triggers added to it.
    [[maybe_unused]] const ssize_t r = ::read(fd_, &count, sizeof count);
  }
  triggered_ = false;
  struck_ = false;
}

std::string Interrupt::activity() const {
  std::lock_guard<std::mutex> g(lock_);
  return activity_;
}

void Interrupt::setActivity(const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  activity_ = text;
}

Interrupt* Interrupt::current() { return installed; }

Interrupt::Scope::Scope(Interrupt* interrupt) : previous_(installed) { installed = interrupt; }

Interrupt::Scope::~Scope() { installed = previous_; }

Activity::Activity(const std::string& text) : interrupt_(Interrupt::current()) {
  if (!interrupt_) return;
  previous_ = interrupt_->activity();
  interrupt_->setActivity(text);
}

Activity::~Activity() {
  if (interrupt_) interrupt_->setActivity(previous_);
}

void noteFailure(const std::string& why) { failure = why; }

std::string lastFailure() { return failure; }

void clearFailure() { failure.clear(); }

}  // namespace net
