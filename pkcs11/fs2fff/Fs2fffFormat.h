// The on-card formats of the object file system, without card access: the
// 64-byte descriptor (allocation maps, label, PIN lengths, limits, flags),
// object file identifiers, attribute files (plain and reference form) and
// the public-key value records. Every length read from the card is checked
// here before it is used.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fs2fff {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kDescriptorSize = 64;
constexpr std::size_t kMainFileSize = 32;
constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kLabelOffset = 14;
constexpr std::size_t kLabelRoom = 40;
constexpr std::size_t kPinLimitsOffset = 54;
constexpr std::size_t kFlagsOffset = 62;
constexpr unsigned char kFlagNotInitialised = 0x01;
constexpr unsigned char kFlagUserPinNotInitialised = 0x02;
constexpr unsigned char kFlagSigDfFromDescriptor = 0x04;
constexpr unsigned char kFlagSecondDf = 0x08;
constexpr unsigned char kFlag2048 = 0x10;
constexpr std::size_t kMaxPinField = 8;
constexpr unsigned char kAttrEmpty = 0x01;
constexpr unsigned char kAttrReference = 0x02;
constexpr std::size_t kMaxPathFids = 8;

// Class nibbles of object file identifiers.
enum ObjectType : unsigned {
  kPublicKey = 0,
  kPrivateKey = 1,
  kCertificate = 2,
  kSecretKey = 3,
  kData = 4
};

inline unsigned short ObjectFid(unsigned index, unsigned type, unsigned fileNumber = 0) {
  return static_cast<unsigned short>(0x8000u | (index & 0x1F) << 8 | (type & 0xF) << 4 |
                                     (fileNumber & 0xF));
}
inline unsigned FidType(unsigned long fid) { return (fid >> 4) & 0xF; }
inline unsigned FidIndex(unsigned long fid) { return (fid >> 8) & 0x1F; }
// A main-file identifier: no bits above 15, class 0 to 4, file number 0.
bool IsFidValid(long fid);

// PIN lengths of descriptor byte 54 as served to callers: the caller's PIN
// must be min..max long (max 8 when the nibble is 0, never above 8); the
// user PIN travels in a field of `field` bytes (= max).
struct PinLimits {
  std::size_t min, max, field;
};
PinLimits PinLimitsOf(unsigned char byte54);

// The five allocation tables: first byte, byte count and the limit taken
// from the descriptor (defaults for a 0 byte / nibble).
struct TableInfo {
  std::size_t first, bytes;
  long limit;
};
TableInfo TableOf(const unsigned char* descriptor, int table);  // table 1..5

// Free indexes of one table, filled from the end of out (the lowest free
// index lands in out[count - 1]). False when fewer than count are free or
// any chosen index reaches the limit.
bool FindFree(const unsigned char* descriptor, int table, long* out, std::size_t count);
// Sets or clears the bits of the given indexes (indexes outside the table
// are ignored).
void MarkTable(unsigned char* descriptor, int table, const long* indexes, std::size_t count,
               bool set);

// The token label as CK_TOKEN_INFO shows it: up to the first NUL, at most
// 32 bytes, blank padded.
void LabelOf(const unsigned char* descriptor, unsigned char out[32]);

// The 5-byte header of an attribute file.
struct AttributeHeader {
  unsigned char flags = 0;
  std::size_t length = 0;
  unsigned short crc = 0;
};
AttributeHeader ParseHeader(const unsigned char* header);
unsigned short ValueCrc(const unsigned char* value, std::size_t length);
Bytes PlainAttributeFile(unsigned char flags, const unsigned char* value, std::size_t length);
// Reference form: header, 2n, the path; padded to at least 6 + 2n bytes.
Bytes ReferenceAttributeFile(const AttributeHeader& header, const unsigned char* path,
                             std::size_t fids);
// The path of a reference-form attribute file: P = file[5] must be even,
// 2..16 and inside the file. False (path untouched) otherwise.
bool ParseReferencePath(const unsigned char* file, std::size_t fileLength,
                        std::vector<unsigned short>& path);

// A public-key record body as READ RECORD strips it (value length + 1, one
// skipped byte, the value), checked against the bytes read.
bool RecordValue(const unsigned char* body, std::size_t bodyLength, const unsigned char** value,
                 std::size_t* valueLength);
// A whole record (tag, length, body): the length byte must equal the bytes
// after it.
bool WholeRecordValue(const unsigned char* record, std::size_t recordLength, unsigned char tag,
                      const unsigned char** value, std::size_t* valueLength);

// One row of a creation check table.
struct _CK_ATTRIBUTE_EX {
  CK_ATTRIBUTE_TYPE type;
  const void* pValue;
  CK_ULONG ulValueLen;
  unsigned char optional;
};
// Checks given against the table; out (one entry per row, may be null)
// receives the given values or the defaults.
CK_RV CheckTemplate(const _CK_ATTRIBUTE_EX* table, CK_ULONG rows, const CK_ATTRIBUTE* given,
                    CK_ULONG count, CK_ATTRIBUTE* out);

}  // namespace fs2fff
