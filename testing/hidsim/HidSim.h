// Simulated USB HID devices behind the service's device seam, on virtual
// time. A Bus holds devices by path; each open handle reassembles the
// output reports of one command (a write shorter than 65 bytes ends it),
// hands the command to the device model, and queues its answer as 64-byte
// input reports. Every report in and out, every open and every time-out is
// in the frame log; HID-level faults are armed per device. Waits are on the
// bus's virtual clock when it has one, else on the service's clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Clock.h"
#include "Hid.h"

namespace hidsim {

using Bytes = std::vector<std::uint8_t>;

// Virtual time: sleeps and read time-outs move it forward at once.
class VirtualClock : public kelpie::Clock {
 public:
  std::uint64_t elapsedMs() override { return now_; }
  void sleepMs(std::uint32_t ms) override {
    now_ += ms;
    slept_ += ms;
    ++sleeps_;
  }
  std::time_t wallTime() override { return 1767225600 + static_cast<std::time_t>(now_ / 1000); }
  void advance(std::uint64_t ms) { now_ += ms; }
  std::uint64_t sleptMs() const { return slept_; }
  std::uint64_t sleeps() const { return sleeps_; }

 private:
  std::uint64_t now_ = 100000;
  std::uint64_t slept_ = 0;
  std::uint64_t sleeps_ = 0;
};

// A device model: one complete command in (the HID data the host wrote,
// reassembled), its answer out (HID data: header and data), or nothing.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::optional<Bytes> onCommand(const Bytes& command) = 0;
};

// HID answer: byte 0 = 01, byte 1 status, bytes 2-3 length, then data.
Bytes HidAnswer(std::uint8_t status, const Bytes& data);

// Holds a device's answers back until opened: a read of a held device
// waits (in real time, up to its time-out) for open() or for its time-out,
// and counts as waiting meanwhile, so a test can see that a reader is held
// without timing anything.
class Gate {
 public:
  void open();
  // The reads held here, and those to come, time out at once (a device
  // silent through its time-out, without the wait).
  void expire();
  // Waits until some read is held here, at most guardMs; whether one is.
  bool waitHeld(std::uint32_t guardMs);
  bool isOpen();
  // Blocks a read up to timeoutMs (-1: for ever); true when opened.
  bool pass(int timeoutMs);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  bool expired_ = false;
  int held_ = 0;
};

struct HidFaults {
  int failOpens = 0;                            // the next N opens fail
  std::optional<std::uint8_t> errorStatus;      // the next answer carries this status
  std::size_t extraLength = 0;                  // the next answer announces N more bytes than come
  std::optional<std::size_t> reportsDelivered;  // the next answer: only N reports come
  bool failWrite = false;                       // the next write fails
  bool readError = false;                       // the next read fails
  // Every answer from now on: the reports after the first come this many
  // milliseconds apart (a read waits for one, or times out, on the clock).
  std::uint32_t reportIntervalMs = 0;
  // While set and closed, no answer comes: reads wait on the gate (the
  // answer is delivered once it opens).
  std::shared_ptr<Gate> gate;
};

struct FrameLog {
  enum Kind { Open, OpenFailed, Out, In, Timeout, Close };
  Kind kind;
  std::string path;
  Bytes data;
  int timeoutMs = 0;
};

struct BusStats {
  std::size_t opens = 0, failedOpens = 0, writes = 0, reads = 0, timeouts = 0;
  std::uint64_t timeoutMsWaited = 0;
};

class Bus : public kelpie::HidBackend {
 public:
  static constexpr std::size_t kMaxLogged = 1024;
  // clock: moved forward by read time-outs (may be null).
  explicit Bus(VirtualClock* clock = nullptr) : clock_(clock) {}
  ~Bus() override;

  void add(const std::string& path, std::uint16_t vid, std::uint16_t pid,
           const std::string& product, std::shared_ptr<Device> device);
  // The device leaves the bus; open handles fail from now on.
  void unplug(const std::string& path);
  // Single-threaded tests only; where the service's threads use the bus,
  // withFaults changes them under the bus lock.
  HidFaults& faults(const std::string& path);
  template <class F>
  void withFaults(const std::string& path, F change) {
    std::lock_guard<std::recursive_mutex> g(m_);
    change(slots_.at(path)->faults);
  }
  // Sets (or clears) the gate of a device while other threads use the bus.
  void setGate(const std::string& path, std::shared_ptr<Gate> gate);
  // Complete commands the device received, in order. These and the log are
  // copies taken under the bus lock: the service's threads go on adding.
  std::vector<Bytes> commands(const std::string& path);

  // The newest kMaxLogged frames (a daemon serving for weeks keeps no more).
  std::vector<FrameLog> log() const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return std::vector<FrameLog>(log_.begin(), log_.end());
  }
  BusStats stats() const {
    std::lock_guard<std::recursive_mutex> g(m_);
    return stats_;
  }
  void clearLog() {
    std::lock_guard<std::recursive_mutex> g(m_);
    log_.clear();
    stats_ = BusStats{};
    for (auto& [p, s] : slots_) s->commands.clear();
  }

  int init() override { return 0; }
  std::vector<kelpie::HidDeviceInfo> enumerate() override;
  std::unique_ptr<kelpie::HidDevice> open(const std::string& path) override;

  struct Slot {
    kelpie::HidDeviceInfo info;
    std::shared_ptr<Device> device;
    HidFaults faults;
    std::deque<Bytes> commands;  // the newest kMaxLogged
    bool plugged = true;
  };

 private:
  friend class SimHandle;
  // Appends to the frame log, dropping the oldest past kMaxLogged.
  void record(FrameLog frame);
  mutable std::recursive_mutex m_;
  VirtualClock* clock_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
  std::deque<FrameLog> log_;
  BusStats stats_;
};

// Installs a bus and a virtual clock as the service's seams for a scope.
class ScopedSeams {
 public:
  ScopedSeams(Bus& bus, VirtualClock& clock);
  ~ScopedSeams();
  ScopedSeams(const ScopedSeams&) = delete;
  ScopedSeams& operator=(const ScopedSeams&) = delete;
};

}  // namespace hidsim
