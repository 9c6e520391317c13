// PC/SC result codes, states and records of the service (published values;
// the PC/SC-lite bit values for card and reader states). Own constants, so
// the service never needs the headers or the library of a PC/SC stack.
#pragma once

#include <cstdint>

namespace kelpie {

using ScardResult = std::uint32_t;

constexpr ScardResult SCARD_S_SUCCESS = 0;
constexpr ScardResult SCARD_E_CANCELLED = 0x80100002;
constexpr ScardResult SCARD_E_INVALID_HANDLE = 0x80100003;
constexpr ScardResult SCARD_E_INVALID_PARAMETER = 0x80100004;
constexpr ScardResult SCARD_E_NO_MEMORY = 0x80100006;
constexpr ScardResult SCARD_E_INSUFFICIENT_BUFFER = 0x80100008;
constexpr ScardResult SCARD_E_UNKNOWN_READER = 0x80100009;
constexpr ScardResult SCARD_E_TIMEOUT = 0x8010000A;
constexpr ScardResult SCARD_E_SHARING_VIOLATION = 0x8010000B;
constexpr ScardResult SCARD_E_NO_SMARTCARD = 0x8010000C;
constexpr ScardResult SCARD_E_PROTO_MISMATCH = 0x8010000F;
constexpr ScardResult SCARD_E_INVALID_VALUE = 0x80100011;
constexpr ScardResult SCARD_F_COMM_ERROR = 0x80100013;
constexpr ScardResult SCARD_E_NOT_TRANSACTED = 0x80100016;
constexpr ScardResult SCARD_E_READER_UNAVAILABLE = 0x80100017;
constexpr ScardResult SCARD_E_UNEXPECTED = 0x8010001F;
constexpr ScardResult SCARD_E_NO_READERS_AVAILABLE = 0x8010002E;
constexpr ScardResult SCARD_W_UNRESPONSIVE_CARD = 0x80100066;
constexpr ScardResult SCARD_W_RESET_CARD = 0x80100068;
constexpr ScardResult SCARD_W_REMOVED_CARD = 0x80100069;
constexpr ScardResult SCARD_W_CACHE_ITEM_NOT_FOUND = 0x80100070;

// Reader event-state bits; the event counter sits in bits 16-31.
constexpr std::uint32_t SCARD_STATE_CHANGED = 0x0002;
constexpr std::uint32_t SCARD_STATE_EMPTY = 0x0010;
constexpr std::uint32_t SCARD_STATE_PRESENT = 0x0020;
constexpr std::uint32_t SCARD_STATE_INUSE = 0x0100;
constexpr std::uint32_t SCARD_STATE_MUTE = 0x0200;
constexpr std::uint32_t SCARD_STATE_UNPOWERED = 0x0400;

// Protocols.
constexpr std::uint32_t SCARD_PROTOCOL_T0 = 0x1;
constexpr std::uint32_t SCARD_PROTOCOL_T1 = 0x2;

constexpr std::size_t kMaxAtrSize = 33;

#pragma pack(push, 1)
struct SCARD_READERSTATE_A {
  const char* szReader;
  void* pvUserData;
  std::uint32_t dwCurrentState;
  std::uint32_t dwEventState;
  std::uint32_t cbAtr;
  std::uint8_t rgbAtr[kMaxAtrSize];
};
#pragma pack(pop)
static_assert(sizeof(SCARD_READERSTATE_A) == 61, "packed reader state record");

// dwEventState from a state word: CHANGED when it differs from the low 16
// bits of dwCurrentState (CHANGED cleared there first), the event counter
// in bits 16-31.
inline std::uint32_t EventState(std::uint32_t state, std::uint32_t currentState,
                                std::uint16_t counter) {
  const std::uint32_t previous = currentState & 0xFFFF & ~SCARD_STATE_CHANGED;
  if (state != previous) state |= SCARD_STATE_CHANGED;
  return state | (static_cast<std::uint32_t>(counter) << 16);
}

}  // namespace kelpie
