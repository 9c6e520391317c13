// Clock and sleep seam of the service. Production uses the monotonic clock,
// nanosleep and time(); tests install a virtual clock so that
// caches, retries and pauses run on virtual time.
#pragma once

#include <cstdint>
#include <ctime>

namespace kelpie {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t elapsedMs() = 0;  // monotonic milliseconds
  virtual void sleepMs(std::uint32_t ms) = 0;
  virtual std::time_t wallTime() = 0;  // seconds since the epoch
};

// The clock in use; setClock(nullptr) restores the system clock. The
// installed clock must outlive its use.
Clock& clock();
void setClock(Clock* c);

// Milliseconds of the service clock (the readers' time base).
inline std::uint64_t get_elapsed_time() { return clock().elapsedMs(); }

}  // namespace kelpie
