// Driver for USB HID tokens with a contact chip inside: a small vendor
// command set (01 <code> <length:2> <data>) over the report framing of
// CSCardReader. Status answers must carry exactly 16 data bytes (byte 16 holds
// card present 0x01 and powered 0x02); a power-on answer is the ATR, at
// most 33 bytes.
#pragma once

#include "Reader.h"

namespace kelpie {

class HKeyReader : public CSCardReader {
 public:
  static constexpr std::uint64_t kStatusCacheMs = 1000;
  static constexpr std::size_t kStatusDataBytes = 16;

  enum Command : std::uint8_t {
    kSlotStatus = 0x01,
    kStartup2 = 0x02,
    kStartup3 = 0x07,
    kPps1 = 0x0A,
    kPps2 = 0x0B,
    kPowerOn = 0x80,
    kPowerOff = 0x81,
    kApduT0 = 0xA0,
    kApduT1 = 0xA1,
    kControl0 = 0xB0,
    kControl4 = 0xFE,
    kControl8 = 0xFF,
  };

  HKeyReader(CSCardContext* context, const HidDeviceInfo& device, int index,
             const std::string& prefix, const std::string& model);
  ~HKeyReader() override;

  bool startup() override;
  bool shutdown() override;
  bool getCurrentStatus(std::uint32_t& state, bool force) override;
  bool getStatus(SCARD_READERSTATE_A* state) override;
  bool powerCard() override;
  bool unpowerCard() override;
  bool resetCard() override;
  bool negotiateCard() override;
  ScardResult transmitCard(std::uint32_t protocol, const std::uint8_t* send, std::size_t sendLen,
                           std::uint8_t* recv, std::size_t& recvLen,
                           std::uint32_t timeout) override;
  ScardResult scardControl(std::uint32_t code, const std::uint8_t* in, std::size_t inLen,
                           std::uint8_t* out, std::size_t& outLen) override;
  bool verifyTagPresent() override;

  // The frame of a command: 01, code, data length (big-endian), data; a
  // command without data still carries one 00 byte.
  static std::vector<std::uint8_t> Frame(std::uint8_t code, const std::uint8_t* data,
                                         std::size_t length);

 private:
  // One exchange; *data gets the answer's data. False on a failed exchange.
  bool command(std::uint8_t code, const std::uint8_t* in, std::size_t inLen,
               std::vector<std::uint8_t>* data, bool read = true);
  bool takeAtr(const std::vector<std::uint8_t>& atr);

  std::uint32_t lastState_ = 0;
  bool lastPowered_ = false;
  bool pendingStartup_ = false;
};

}  // namespace kelpie
