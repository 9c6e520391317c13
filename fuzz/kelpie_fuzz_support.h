// Shared pieces of the service's fuzz targets: a simulated device that
// answers each command with the next chunk of the fuzz input, on a bus and
// clock installed as the service's seams, traces off.
//
// Chunk: flags (1 byte), length (2 bytes, big-endian, at most kMaxChunk),
// payload. Flags: 0x01 wrap the payload as an HID answer (header with its
// length), 0x02 wrap it as a PN53x controller frame inside that answer
// (0x04: extended frame), 0x08 HID error status. Without 0x01 the payload
// is the raw answer. An exhausted input leaves the device silent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HidSim.h"
#include "Pn53xDevice.h"
#include "Log.h"
#include "scratch_folder.h"

namespace kelpiefuzz {

using hidsim::Bytes;

constexpr std::size_t kMaxChunk = 1200;

class ScriptDevice : public hidsim::Device {
 public:
  ScriptDevice(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  std::optional<Bytes> onCommand(const Bytes&) override {
    if (end_ - p_ < 3) return std::nullopt;
    const std::uint8_t flags = p_[0];
    std::size_t n = static_cast<std::size_t>(p_[1]) << 8 | p_[2];
    p_ += 3;
    if (n > kMaxChunk) n = kMaxChunk;
    if (n > static_cast<std::size_t>(end_ - p_)) n = static_cast<std::size_t>(end_ - p_);
    Bytes payload(p_, p_ + n);
    p_ += n;
    if (!(flags & 0x01)) return payload;
    const std::uint8_t status = (flags & 0x08) ? 0x6F : 0x00;
    if (flags & 0x02) return hidsim::ControllerReply(payload, flags & 0x04, status);
    return hidsim::HidAnswer(status, payload);
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Seams for one input; lock files in a private folder, no traces.
struct FuzzSeams {
  FuzzSeams() : seams(bus, clock) {
    static const bool once = [] {
      // Lock files in a folder of their own, gone when the process ends.
      setenv("TMPDIR", fuzzscratch::makeFolder("kelpie-fuzz").c_str(), 1);
      kelpie::currentLogLevel = 99;
      return true;
    }();
    (void)once;
  }
  hidsim::VirtualClock clock;
  hidsim::Bus bus{&clock};
  hidsim::ScopedSeams seams;
};

}  // namespace kelpiefuzz
