// The module's waits between tries (a busy card, a transmission to repeat,
// the reader poll) go through one seam, so that tests and fuzz targets can
// take the time out of them. Production waits as the pause asks.
#pragma once

namespace oqp11 {

class IPause {
 public:
  virtual ~IPause() = default;
  virtual void Wait(unsigned micros) = 0;
};

// Waits through the pause in force (the real clock unless one is set).
void PauseMicros(unsigned micros);

// Puts a pause in force for the whole process; null restores the real
// clock. The pause must outlive its use; returns the one it replaces.
IPause* SetPause(IPause* pause);

// A pause that only counts: for tests and fuzz targets.
class CountingPause : public IPause {
 public:
  void Wait(unsigned micros) override {
    ++waits;
    total += micros;
  }
  unsigned long waits = 0;
  unsigned long long total = 0;  // microseconds asked for
};

// Puts a pause in force for a scope.
class ScopedPause {
 public:
  explicit ScopedPause(IPause& pause) : m_previous(SetPause(&pause)) {}
  ~ScopedPause() { SetPause(m_previous); }
  ScopedPause(const ScopedPause&) = delete;
  ScopedPause& operator=(const ScopedPause&) = delete;

 private:
  IPause* m_previous;
};

}  // namespace oqp11
