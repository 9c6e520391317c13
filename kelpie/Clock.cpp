/*
 * Sends time queries and sleeps to an installed clock, or to the built-in system clock while none
 * is installed.
 */
#include "Clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace kelpie {
namespace {
class SystemClock final : public Clock {
 public:
  std::uint64_t elapsedMs() override {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
  void sleepMs(std::uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  std::time_t wallTime() override { return std::time(nullptr); }
};

SystemClock g_system;
// Not owned, and null stands for g_system; atomic, so a clock can be swapped while other threads
// fetch it.
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Clock& clock() {
  Clock* c = g_clock.load();
  return c ? *c : g_system;
}

void setClock(Clock* c) { g_clock.store(c); }

}  // namespace kelpie
