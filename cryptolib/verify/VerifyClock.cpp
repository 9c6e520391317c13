#include "VerifyClock.h"

#include <atomic>

#include "TimeValue.h"

namespace {
std::atomic<VerifyClock::Source> clockSource{nullptr};
}  // namespace

void VerifyClock::setSource(Source source) { clockSource.store(source); }

time_t VerifyClock::now() {
  const Source s = clockSource.load();
  return s ? s() : std::time(nullptr);
}

TimeValue* VerifyClock::nowValue() {
  auto* t = new TimeValue();
  t->setUtcTime(now());
  return t;
}
