/*
 * Passes HID traffic between the service and simulated device models. Bus::open() gives a
 * SimHandle that shares the device's slot with the bus; write() gathers reports into a command,
 * gets the model's answer, applies the armed faults and queues the reports, and read() hands them
 * out when their time comes. Slots, log and counters are shared by the handles under one bus lock.
 * Half-written commands and queued reports belong to one handle, so only the handle that wrote a
 * command can read its answer.
 */
#include "HidSim.h"

#include <algorithm>
#include <chrono>
#include <deque>

namespace hidsim {

// The length is high byte first and leaves out the 4 header bytes: 300 data bytes give 01 2C.
Bytes HidAnswer(std::uint8_t status, const Bytes& data) {
  Bytes a(4 + data.size());
  a[0] = 0x01;
  a[1] = status;
  a[2] = static_cast<std::uint8_t>(data.size() >> 8);
  a[3] = static_cast<std::uint8_t>(data.size() & 0xFF);
  std::copy(data.begin(), data.end(), a.begin() + 4);
  return a;
}

void Gate::open() {
  std::lock_guard<std::mutex> g(m_);
  open_ = true;
  cv_.notify_all();
}

void Gate::expire() {
  std::lock_guard<std::mutex> g(m_);
  expired_ = true;
  cv_.notify_all();
}

bool Gate::isOpen() {
  std::lock_guard<std::mutex> g(m_);
  return open_;
}

bool Gate::waitHeld(std::uint32_t guardMs) {
  std::unique_lock<std::mutex> g(m_);
  return cv_.wait_for(g, std::chrono::milliseconds(guardMs), [&] { return held_ > 0; });
}

// held_ is raised and announced before the wait, so waitHeld() wakes as soon as a reader is here.
// The result is open_ alone: a read released by expire() gets false, like one whose time-out ran
// out.
bool Gate::pass(int timeoutMs) {
  std::unique_lock<std::mutex> g(m_);
  ++held_;
  cv_.notify_all();
  if (timeoutMs < 0)
    cv_.wait(g, [&] { return open_ || expired_; });
  else
    cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return open_ || expired_; });
  --held_;
  return open_;
}

class SimHandle final : public kelpie::HidDevice {
 public:
  SimHandle(Bus* bus, std::shared_ptr<Bus::Slot> slot) : bus_(bus), slot_(std::move(slot)) {}
  // Locks and logs through the raw bus pointer, so the Bus must outlive its handles.
  ~SimHandle() override {
    std::lock_guard<std::recursive_mutex> g(bus_->m_);
    bus_->record({FrameLog::Close, slot_->info.path, {}, 0});
  }

  int write(const std::uint8_t* data, std::size_t length) override {
    std::lock_guard<std::recursive_mutex> g(bus_->m_);
    ++bus_->stats_.writes;
    bus_->record({FrameLog::Out, slot_->info.path, Bytes(data, data + length), 0});
    if (!slot_->plugged || length == 0 || length > 65) return -1;
    if (slot_->faults.failWrite) {
      slot_->faults.failWrite = false;
      return -1;
    }
    // Byte 0 is the report number and is dropped. A full 65-byte write means more follows: a
    // 70-byte command comes as 65 bytes and then 7, and one of exactly 64 needs a further 1-byte
    // write to end it.
    pending_.insert(pending_.end(), data + 1, data + length);
    if (length == 65) return static_cast<int>(length);
    Bytes cmd;
    cmd.swap(pending_);
    slot_->commands.push_back(cmd);
    if (slot_->commands.size() > Bus::kMaxLogged) slot_->commands.pop_front();
    std::optional<Bytes> answer;
    // The command is whole only when its header's length has come.
    if (cmd.size() < 4 || cmd.size() < 4u + (static_cast<std::size_t>(cmd[2]) << 8 | cmd[3]))
      answer = HidAnswer(0xFF, {});
    else
      answer = slot_->device->onCommand(cmd);
    if (!answer) return static_cast<int>(length);
    HidFaults& f = slot_->faults;
    if (f.errorStatus) {
      (*answer)[1] = *f.errorStatus;
      f.errorStatus.reset();
    }
    // Only the announced length grows; the report count below comes from the real size, so the
    // reader can wait for data that never comes.
    if (f.extraLength) {
      const std::size_t n = ((*answer)[2] << 8 | (*answer)[3]) + f.extraLength;
      (*answer)[2] = static_cast<std::uint8_t>(n >> 8);
      (*answer)[3] = static_cast<std::uint8_t>(n & 0xFF);
      f.extraLength = 0;
    }
    // Rounds up to whole reports: 64 bytes take one, 65 take two. The resize pads the last with
    // zeros, or cuts the answer when reportsDelivered allows fewer.
    std::size_t reports = (answer->size() + 63) / 64;
    if (f.reportsDelivered) {
      reports = std::min(reports, *f.reportsDelivered);
      f.reportsDelivered.reset();
    }
    answer->resize(reports * 64, 0);
    const std::uint64_t now = nowMs();
    for (std::size_t i = 0; i < reports; ++i)
      queue_.push_back({Bytes(answer->begin() + static_cast<std::ptrdiff_t>(i * 64),
                              answer->begin() + static_cast<std::ptrdiff_t>(i * 64 + 64)),
                        now + i * f.reportIntervalMs});
    return static_cast<int>(length);
  }

  int read(std::uint8_t* buf, std::size_t length, int timeoutMs) override {
    std::shared_ptr<Gate> gate;
    {
      // Copied under the lock because setGate() may replace the gate from another thread during
      // the wait.
      std::lock_guard<std::recursive_mutex> g(bus_->m_);
      gate = slot_->faults.gate;
    }
    // A held device: nothing comes until the gate opens (not under the
    // bus lock: other devices go on).
    if (gate && !gate->pass(timeoutMs)) {
      std::lock_guard<std::recursive_mutex> g(bus_->m_);
      // Counted and logged, but the virtual clock and timeoutMsWaited stay as they are, since a
      // gate waits in real time.
      ++bus_->stats_.reads;
      ++bus_->stats_.timeouts;
      bus_->record({FrameLog::Timeout, slot_->info.path, {}, timeoutMs});
      return 0;
    }
    std::lock_guard<std::recursive_mutex> g(bus_->m_);
    ++bus_->stats_.reads;
    if (!slot_->plugged) return -1;
    if (slot_->faults.readError) {
      slot_->faults.readError = false;
      return -1;
    }
    const std::uint64_t now = nowMs();
    const std::uint64_t due = queue_.empty() ? 0 : queue_.front().dueMs;
    // A report due within the time-out is waited for and delivered; otherwise the read times out.
    // With 50 ms to go and a time-out of 30, this read returns 0 and, on the virtual clock, the
    // next finds 20 left. An empty queue returns 0 even for a negative time-out.
    if (!queue_.empty() && due > now &&
        (timeoutMs < 0 || due - now <= static_cast<std::uint64_t>(timeoutMs)))
      waitMs(due - now);
    else if (queue_.empty() || due > now) {
      ++bus_->stats_.timeouts;
      bus_->record({FrameLog::Timeout, slot_->info.path, {}, timeoutMs});
      if (timeoutMs > 0) {
        bus_->stats_.timeoutMsWaited += static_cast<std::uint64_t>(timeoutMs);
        // A silent device leaves the time-out to pass on the virtual clock
        // only; one still answering is waited for.
        if (bus_->clock_)
          bus_->clock_->advance(static_cast<std::uint64_t>(timeoutMs));
        else if (!queue_.empty())
          waitMs(static_cast<std::uint64_t>(timeoutMs));
      }
      return 0;
    }
    Bytes r = std::move(queue_.front().report);
    queue_.pop_front();
    const std::size_t n = std::min(length, r.size());
    std::copy(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n), buf);
    bus_->record({FrameLog::In, slot_->info.path,
                  Bytes(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n)), timeoutMs});
    return static_cast<int>(n);
  }

  std::string error() override { return slot_->plugged ? "simulated error" : "device unplugged"; }

 private:
  struct Queued {
    Bytes report;
    std::uint64_t dueMs;  // when the device hands it over
  };
  std::uint64_t nowMs() {
    return bus_->clock_ ? bus_->clock_->elapsedMs() : kelpie::clock().elapsedMs();
  }
  void waitMs(std::uint64_t ms) {
    if (bus_->clock_)
      bus_->clock_->advance(ms);
    else
      kelpie::clock().sleepMs(static_cast<std::uint32_t>(ms));
  }

  Bus* bus_;
  std::shared_ptr<Bus::Slot> slot_;
  Bytes pending_;
  std::deque<Queued> queue_;
};

Bus::~Bus() = default;

void Bus::add(const std::string& path, std::uint16_t vid, std::uint16_t pid,
              const std::string& product, std::shared_ptr<Device> device) {
  std::lock_guard<std::recursive_mutex> g(m_);
  auto s = std::make_shared<Slot>();
  s->info = {path, vid, pid, product};
  s->device = std::move(device);
  // A path already in use keeps its place but gets a new slot; handles open on the old slot stay
  // with the old device.
  if (!slots_.count(path)) order_.push_back(path);
  slots_[path] = s;
}

void Bus::unplug(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(m_);
  auto it = slots_.find(path);
  if (it == slots_.end()) return;
  // Open handles keep the slot alive after it leaves the map, and learn from this flag that the
  // device is gone.
  it->second->plugged = false;
  slots_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), path), order_.end());
}

// Takes no lock, and throws std::out_of_range for a path not on the bus.
HidFaults& Bus::faults(const std::string& path) { return slots_.at(path)->faults; }
void Bus::setGate(const std::string& path, std::shared_ptr<Gate> gate) {
  std::lock_guard<std::recursive_mutex> g(m_);
  slots_.at(path)->faults.gate = std::move(gate);
}
std::vector<Bytes> Bus::commands(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(m_);
  const auto& c = slots_.at(path)->commands;
  return std::vector<Bytes>(c.begin(), c.end());
}

void Bus::record(FrameLog frame) {
  log_.push_back(std::move(frame));
  if (log_.size() > kMaxLogged) log_.pop_front();
}

std::vector<kelpie::HidDeviceInfo> Bus::enumerate() {
  std::lock_guard<std::recursive_mutex> g(m_);
  std::vector<kelpie::HidDeviceInfo> out;
  for (const auto& p : order_) out.push_back(slots_.at(p)->info);
  return out;
}

std::unique_ptr<kelpie::HidDevice> Bus::open(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(m_);
  auto it = slots_.find(path);
  // With failOpens at 2, two opens fail and the third succeeds.
  if (it == slots_.end() || it->second->faults.failOpens > 0) {
    if (it != slots_.end()) --it->second->faults.failOpens;
    ++stats_.failedOpens;
    record({FrameLog::OpenFailed, path, {}, 0});
    return nullptr;
  }
  ++stats_.opens;
  record({FrameLog::Open, path, {}, 0});
  return std::make_unique<SimHandle>(this, it->second);
}

ScopedSeams::ScopedSeams(Bus& bus, VirtualClock& clock) {
  kelpie::setHidBackend(&bus);
  kelpie::setClock(&clock);
}

// Sets both seams to null, not to what they held before, so an inner scope would also end an outer
// one.
ScopedSeams::~ScopedSeams() {
  kelpie::setHidBackend(nullptr);
  kelpie::setClock(nullptr);
}

}  // namespace hidsim
