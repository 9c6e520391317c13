// The simulator seen from its two peers: vpcd frames from the reader side
// and text lines from the control socket. Holds the card, the fault hooks
// and the APDU log; the sockets themselves live in the server.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "card.h"

namespace cardsim {

// Fault hooks armed through the control socket; each acts once (the storm
// for N commands).
struct FaultPlan {
  uint64_t failCountdown = 0;  // the N-th next command answers failSw
  uint16_t failSw = 0;
  Bytes failPrefix;  // the next command starting with these bytes answers failPrefixSw
  uint16_t failPrefixSw = 0;
  std::optional<size_t> shortAnswer;     // next answer cut to N data bytes
  std::optional<size_t> overlongAnswer;  // next answer N bytes longer than Le
  bool emptyOk = false;                  // next answer is just 90 00
  uint64_t storm = 0;                    // next N commands answer 6F 00
  uint64_t powerCutAfterWrite =
      0;  // the N-th next write is done, its answer lost, the card removed
  Bytes withholdPrefix;  // the next command starting with these bytes is never answered
  std::string describe() const;
};

// vpcd control payloads (one byte).
namespace vpcd {
constexpr uint8_t kPowerOff = 0x00;
constexpr uint8_t kPowerOn = 0x01;
constexpr uint8_t kReset = 0x02;
constexpr uint8_t kGetAtr = 0x04;
}  // namespace vpcd

class Simulator {
 public:
  static constexpr size_t kMaxLogLines = 200000;

  explicit Simulator(Profile profile, std::string apduLogPath = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  struct FrameResult {
    std::optional<Bytes> reply;  // payload to send back, if any
    bool disconnect = false;     // drop the reader connection (card removed)
  };
  // One payload from vpcd.
  FrameResult onFrame(const uint8_t* payload, size_t len);
  FrameResult onFrame(const Bytes& p) { return onFrame(p.data(), p.size()); }

  // One control line (without its newline); the reply, possibly several
  // lines joined by '\n', without a final newline.
  std::string onControl(const std::string& line);

  // Whether the card should be in the reader (remove/insert, power cut).
  bool inserted() const { return inserted_; }
  void setConnected(bool c) { connected_ = c; }
  bool connected() const { return connected_; }

  // Source of a fresh card for the "reload" control command.
  void setReloader(std::function<Profile()> r) { reloader_ = std::move(r); }

  Card& card() { return *card_; }
  const FaultPlan& faults() const { return faults_; }
  const std::deque<std::string>& log() const { return log_; }
  uint64_t apduCount() const { return apduCount_; }

 private:
  Bytes exchange(const uint8_t* apdu, size_t len, bool* cutPower);
  void logLine(std::string line);

  std::unique_ptr<Card> card_;
  std::function<Profile()> reloader_;
  FaultPlan faults_;
  std::string logPath_;
  std::FILE* logFile_ = nullptr;
  std::deque<std::string> log_;
  uint64_t apduCount_ = 0;
  bool inserted_ = true;
  bool connected_ = false;
};

}  // namespace cardsim
