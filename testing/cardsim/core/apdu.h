// Command and response APDUs (ISO/IEC 7816-4 short and extended forms).
#pragma once

#include "bytes.h"

namespace cardsim {

namespace sw {
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kEndOfFile = 0x6282;  // fewer bytes than Le before the end
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kIncompatibleFile = 0x6981;  // command incompatible with file structure
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kConditionsNotSatisfied = 0x6985;
constexpr uint16_t kNoCurrentEf = 0x6986;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kFuncNotSupported = 0x6A81;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kRecordNotFound = 0x6A83;
constexpr uint16_t kNotEnoughMemory = 0x6A84;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kDataNotFound = 0x6A88;
constexpr uint16_t kFileExists = 0x6A89;
constexpr uint16_t kWrongOffset = 0x6B00;
constexpr uint16_t kInsNotSupported = 0x6D00;
constexpr uint16_t kClaNotSupported = 0x6E00;
constexpr uint16_t kNoPreciseDiagnosis = 0x6F00;
}  // namespace sw

struct Apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes data;            // command data field (Nc bytes)
  bool hasLe = false;    // an Le field was present
  bool leIsMax = false;  // Le was coded as 00 (short) or 0000 (extended): "as much as available"
  size_t ne = 0;  // maximum response length asked (0 without Le; 256 / 65536 for the max codes)
  bool extended = false;
  uint16_t p1p2() const { return static_cast<uint16_t>((p1 << 8) | p2); }
};

struct Response {
  Bytes data;
  uint16_t sw = sw::kOk;

  static Response status(uint16_t s) { return Response{{}, s}; }
  Bytes encode() const;
};

// Parses a command APDU. On a malformed length structure returns nothing and
// sets *errorSw (67 00, or 6F 00 for fewer than 4 bytes).
std::optional<Apdu> parseApdu(const uint8_t* raw, size_t len, uint16_t* errorSw);

}  // namespace cardsim
