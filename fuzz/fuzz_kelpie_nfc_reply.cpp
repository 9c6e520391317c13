// PN53x replies through the NFC reader driver: SAM check, polling with its
// target entries, Diagnose, APDU and pass-through exchanges, MIFARE
// commands and list tags over replies taken from the input. Property: no
// answer longer than its buffer is reported as a success.
#include <cstdlib>

#include "NFCReader.h"
#include "kelpie_fuzz_support.h"

namespace {
void check(kelpie::ScardResult rc, std::size_t len, std::size_t room) {
  if (rc == kelpie::SCARD_S_SUCCESS && len > room) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelpie;
  kelpiefuzz::FuzzSeams s;
  s.bus.add("fuzz:nfc", 0x3c5e, 0x2411, "fuzz",
            std::make_shared<kelpiefuzz::ScriptDevice>(data, size));
  try {
    NFCReader r(nullptr, HidDeviceInfo{"fuzz:nfc", 0x3c5e, 0x2411, "fuzz"}, 0, "", "Fuzz");
    SCARD_READERSTATE_A rs{};
    r.getStatus(&rs);
    if (rs.cbAtr > kMaxAtrSize) std::abort();
    std::uint8_t out[300];
    const std::uint8_t apdu[] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    const std::uint8_t pass[] = {0xFF, 0xFF, 0x00, 0x00, 0x03, 0xD4, 0x54, 0x01};
    const std::uint8_t list[] = {0xFF, 0xFF, 0x10, 0x00, 0x00};
    const std::uint8_t read[] = {0xFF, 0xFF, 0x10, 0x30, 0x00, 0x01, 0x04};
    const std::uint8_t auth[] = {0xFF, 0xFF, 0x10, 0x60, 0x00, 0x01, 0x04, 1, 2,
                                 3,    4,    5,    6,    7,    8,    9,    10};
    // One buffer size per command, picked by the input.
    const std::size_t rooms[] = {sizeof out, 18, 2};
    std::size_t pick = size ? data[0] : 0;
    for (const auto& [cmd, n] : {std::pair{apdu, sizeof apdu},
                                 {pass, sizeof pass},
                                 {list, sizeof list},
                                 {auth, sizeof auth},
                                 {read, sizeof read}}) {
      const std::size_t room = rooms[pick++ % 3];
      std::size_t len = room;
      check(r.transmitCard(SCARD_PROTOCOL_T1, cmd, n, out, len, 0), len, room);
    }
    r.verifyTagPresent();
    std::uint32_t state = 0;
    r.getCurrentStatus(state, true);
  } catch (const ReaderCreateError&) {
  }
  return 0;
}
