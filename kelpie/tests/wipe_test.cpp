// What the token driver leaves in memory after a PIN went through it: a
// token that reads every report in place and keeps nothing, then a search
// of this process's memory for the PIN.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <deque>

#include "HKeyReader.h"
#include "HidSim.h"
#include "KelpieTestEnv.h"
#include "ProcessMemory.h"
#include "Service.h"

using namespace kelpie;
using namespace kelpietest;

namespace {

constexpr const char* kPath = "forgetful:token";

// Answers the driver's frames (01 code length data) from their headers
// alone: status "card present and powered", an ATR at power-on, 90 00 to
// an APDU, nothing to the rest.
class ForgetfulToken : public HidDevice {
 public:
  int write(const std::uint8_t* data, std::size_t length) override {
    if (length < 2) return static_cast<int>(length);
    const std::uint8_t* p = data + 1;
    const std::size_t n = length - 1;
    if (left_ == 0) {
      if (n < 4) return -1;
      code_ = p[1];
      const std::size_t announced = (static_cast<std::size_t>(p[2]) << 8) | p[3];
      left_ = 4 + (announced ? announced : 1);
    }
    left_ -= std::min(left_, n);
    if (left_ == 0) answer();
    return static_cast<int>(length);
  }
  int read(std::uint8_t* buf, std::size_t length, int) override {
    if (reports_.empty()) return 0;
    const Bytes r = reports_.front();
    reports_.pop_front();
    const std::size_t n = std::min(length, r.size());
    std::copy(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n), buf);
    return static_cast<int>(n);
  }
  std::string error() override { return "forgetful token"; }

 private:
  void answer() {
    Bytes data;
    switch (code_) {
      case HKeyReader::kSlotStatus:
        data.assign(HKeyReader::kStatusDataBytes, 0);
        data.back() = 3;
        break;
      case HKeyReader::kPowerOn: data = H("3B 88 80 01 4F 52 56 4F 53 49 4D 31 6B"); break;
      case HKeyReader::kApduT0:
      case HKeyReader::kApduT1: data = {0x90, 0x00}; break;
      default: break;
    }
    Bytes whole = hidsim::HidAnswer(0, data);
    whole.resize((whole.size() + kHidReportSize - 1) / kHidReportSize * kHidReportSize, 0);
    for (std::size_t at = 0; at < whole.size(); at += kHidReportSize)
      reports_.emplace_back(whole.begin() + static_cast<std::ptrdiff_t>(at),
                            whole.begin() + static_cast<std::ptrdiff_t>(at + kHidReportSize));
  }
  std::size_t left_ = 0;
  std::uint8_t code_ = 0;
  std::deque<Bytes> reports_;
};

class ForgetfulBus : public HidBackend {
 public:
  int init() override { return 0; }
  std::vector<HidDeviceInfo> enumerate() override {
    return {HidDeviceInfo{kPath, 0x3c5e, 0x2311, "Torvel"}};
  }
  std::unique_ptr<HidDevice> open(const std::string& path) override {
    if (path != kPath) return nullptr;
    return std::make_unique<ForgetfulToken>();
  }
};

class Forgetful : public ::testing::Test {
 protected:
  Forgetful() {
    (void)privateDir();
    setHidBackend(&bus);
    setClock(&clock);
  }
  ~Forgetful() override {
    setHidBackend(nullptr);
    setClock(nullptr);
    resetServiceState();
  }
  hidsim::VirtualClock clock;
  ForgetfulBus bus;
};

// A VERIFY sent through the driver, in both transmission protocols and
// with PINs that end its frame inside a report or on a report's edge.
TEST_F(Forgetful, APinSentToTheTokenLeavesNoCopyInMemory) {
  HKeyReader reader(nullptr, HidDeviceInfo{kPath, 0x3c5e, 0x2311, "Torvel"}, 0, "",
                    "Quorix Torvel");
  struct Case {
    std::uint32_t protocol;
    std::size_t pinLength;
  } cases[] = {{SCARD_PROTOCOL_T1, 16}, {SCARD_PROTOCOL_T0, 16}, {SCARD_PROTOCOL_T1, 55}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.pinLength);
    // The test keeps the PIN's complement only; the PIN itself exists in
    // the command alone, which it wipes after the call.
    Bytes inverted(cs.pinLength);
    ASSERT_EQ(RAND_bytes(inverted.data(), static_cast<int>(inverted.size())), 1);
    Bytes verify = {0x00, 0x20, 0x00, 0x81, static_cast<std::uint8_t>(cs.pinLength)};
    for (std::uint8_t b : inverted) verify.push_back(static_cast<std::uint8_t>(~b));
    ASSERT_TRUE(orvo::testing::InProcessMemory(0, inverted, true)) << "the search sees the PIN";
    std::uint8_t answer[258];
    std::size_t answerLength = sizeof answer;
    ASSERT_EQ(reader.transmitCard(cs.protocol, verify.data(), verify.size(), answer, answerLength,
                                  0xFFFF),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Hex(answer, answerLength), "90 00");
    OPENSSL_cleanse(verify.data(), verify.size());
    EXPECT_FALSE(orvo::testing::InProcessMemory(0, inverted, true));
  }
}

}  // namespace
