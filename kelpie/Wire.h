// The service's socket protocol: one id byte and a payload of fixed size
// each way, integers u32 little-endian, reader names NUL-terminated in
// fixed fields. The reply repeats the id. A BEGIN_TRANSACTION that has to
// wait is answered later on its own connection with 5 bytes: id 9 and rv 0
// when granted, id 10 and the error when the holder vanished.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelpie::wire {

// Where the daemon listens unless told otherwise (-p), and where clients
// look for it. On Linux a folder under /run, which only root can create,
// so no user can take the name before the daemon starts.
#ifdef __linux__
constexpr const char* kDefaultSocketPath = "/run/pcsch/pcsc_hid_socket";
#else
constexpr const char* kDefaultSocketPath = "/tmp/pcsch/pcsc_hid_socket";
#endif

enum MsgId : std::uint8_t {
  MSG_SCARD_ESTABLISH_CONTEXT = 1,
  MSG_SCARD_RELEASE_CONTEXT = 2,
  MSG_SCARD_LIST_READERS = 3,
  MSG_SCARD_GET_STATUS_CHANGE = 4,
  MSG_SCARD_CONNECT = 5,
  MSG_SCARD_DISCONNECT = 6,
  MSG_SCARD_STATUS = 7,
  MSG_SCARD_TRANSMIT = 8,
  MSG_SCARD_BEGIN_TRANSACTION = 9,
  MSG_SCARD_END_TRANSACTION = 10,
  MSG_SCARD_RECONNECT = 11,
  MSG_SCARD_CONTROL = 12,
};
constexpr std::uint8_t kMaxMsgId = 12;

// Payload sizes (without the id byte), indexed by id; 0 for id 0.
constexpr std::size_t kRequestSize[kMaxMsgId + 1] = {0, 4,    4, 4, 34312, 1036, 8,
                                                     4, 1032, 4, 8, 16,    1036};
constexpr std::size_t kReplySize[kMaxMsgId + 1] = {0,    8,    8, 1032, 34312, 12,  4,
                                                   1080, 1032, 4, 4,    8,     1032};
constexpr std::size_t kMaxPayload = 34312;

constexpr std::size_t kNameField = 1024;     // reader names and multi-strings
constexpr std::size_t kMaxNameLength = 127;  // longer names are refused
constexpr std::size_t kBufferField = 1024;   // APDUs and control data
constexpr std::size_t kAtrField = 36;
constexpr std::size_t kMaxReaderStates = 32;
constexpr std::size_t kStateRecord = 1072;

// Offsets within the payloads.
namespace gsc {  // GET_STATUS_CHANGE, request and reply alike
constexpr std::size_t kRecords = 4, kCount = 34308;
constexpr std::size_t kName = 0, kCurrentState = 1024, kEventState = 1028, kAtrLen = 1032,
                      kAtr = 1036;
}  // namespace gsc
namespace connect {
constexpr std::size_t kName = 4, kShare = 1028, kPreferred = 1032;
}
namespace status {
constexpr std::size_t kName = 4, kNameLen = 1028, kState = 1032, kProtocol = 1036, kAtr = 1040,
                      kAtrLen = 1076;
}
namespace transmit {  // request; the reply has the same layout after rv
constexpr std::size_t kData = 4, kLength = 1028;
}
namespace control {
constexpr std::size_t kCode = 4, kData = 8, kLength = 1032;
constexpr std::size_t kReplyData = 4, kReplyLength = 1028;
}  // namespace control
namespace reconnect {
constexpr std::size_t kShare = 4, kPreferred = 8, kInitialization = 12;
}

inline std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace kelpie::wire
