// HID answer reassembly through the USB token driver: start-up, status,
// PPS, APDU exchange and control codes over answers taken from the input.
// Property: a transmit never reports more bytes than the buffer holds
// unless it says SCARD_E_INSUFFICIENT_BUFFER.
#include <cstdlib>

#include "HKeyReader.h"
#include "kelpie_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelpie;
  kelpiefuzz::FuzzSeams s;
  s.bus.add("fuzz:token", 0x3c5e, 0x2311, "fuzz",
            std::make_shared<kelpiefuzz::ScriptDevice>(data, size));
  try {
    HKeyReader r(nullptr, HidDeviceInfo{"fuzz:token", 0x3c5e, 0x2311, "fuzz"}, 0, "", "Fuzz");
    SCARD_READERSTATE_A rs{};
    r.getStatus(&rs);
    if (rs.cbAtr > kMaxAtrSize) std::abort();
    if (r.getCard()) r.getCard()->protocol = SCARD_PROTOCOL_T1;
    r.negotiateCard();
    const std::uint8_t apdu[] = {0x00, 0xB0, 0x00, 0x00, 0x00};
    std::uint8_t out[64];
    std::size_t len = sizeof out;
    const ScardResult rc = r.transmitCard(SCARD_PROTOCOL_T1, apdu, sizeof apdu, out, len, 0);
    if (rc == SCARD_S_SUCCESS && len > sizeof out) std::abort();
    std::size_t outLen = 0;
    r.scardControl(0x312004, nullptr, 0, nullptr, outLen);
    r.verifyTagPresent();
  } catch (const ReaderCreateError&) {
  }
  return 0;
}
