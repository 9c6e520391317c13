/*
 * Turns raw bytes already read from the card into lengths, identifiers, text, key numbers and
 * unpadded data. Nothing here talks to the card or keeps state: each function checks the bounds of
 * the buffer it is given and reports a refusal through its result. Long text takes two calls in
 * order, since the first yields the total that the second needs. The two record readers share one
 * framing check, and the two unpadding functions share one helper.
 */
#include "CnsRecords.h"

#include <Pkcs1Core.h>

#include <cstring>

namespace cns {

// Only DER lengths in the long form with one or two length bytes are accepted. The result includes
// the header: 30 82 03 10 gives 4 + 784 = 788, or 0 if fileLimit is smaller.
std::size_t CertificateLength(const unsigned char* head, std::size_t headLength,
                              std::size_t fileLimit) {
  if (!head || headLength < 2 || head[0] != 0x30 || !(head[1] & 0x80)) return 0;
  const unsigned lengthBytes = head[1] & 0x7F;
  std::size_t header = 0, content = 0;
  if (lengthBytes == 1) {
    if (headLength < 3) return 0;
    header = 3;
    content = head[2];
  } else if (lengthBytes == 2) {
    if (headLength < 4) return 0;
    header = 4;
    content = (static_cast<std::size_t>(head[2]) << 8) | head[3];
  } else {
    return 0;
  }
  const std::size_t total = header + content;
  if (content == 0 || total > fileLimit) return 0;
  return total;
}

// Takes up to four length bytes and applies no file limit, so the result may exceed what a file
// holds: 30 83 01 00 00 gives 2 + 3 + 65536 = 65541.
std::size_t DeclaredCertificateLength(const unsigned char* head, std::size_t headLength) {
  if (!head || headLength < 2 || head[0] != 0x30 || !(head[1] & 0x80)) return 0;
  const std::size_t lengthBytes = head[1] & 0x7F;
  if (lengthBytes < 1 || lengthBytes > 4 || headLength < 2 + lengthBytes) return 0;
  std::size_t content = 0;
  for (std::size_t i = 0; i < lengthBytes; ++i) content = (content << 8) | head[2 + i];
  if (content == 0) return 0;
  return 2 + lengthBytes + content;
}

bool AuthKeyRecordPresent(const unsigned char* record, std::size_t length) {
  if (!record || length < 5) return false;
  if (record[0] != 0x10 && record[0] != 0x11) return false;
  return record[2] != 0xFF && record[3] != 0xFF && record[4] != 0xFF;
}

// Looser than the record test above: only FF in all three bytes means absent. With FF 01 FF there,
// this returns true and the record test false.
bool TransparentAuthKeyPresent(const unsigned char* head, std::size_t length) {
  if (!head || length < 5 || !(head[0] & 0x80)) return false;
  return !(head[2] == 0xFF && head[3] == 0xFF && head[4] == 0xFF);
}

bool Fs1111Fid(const unsigned char* v, std::size_t n, std::size_t fromL, unsigned short& fid) {
  if (!v || n < 2) return false;
  // The offset counts from the start of v: with v[1] = 4 and fromL = 2 the identifier is in bytes
  // 6 and 7, so n must be at least 8.
  const std::size_t at = static_cast<std::size_t>(v[1]) + fromL;
  if (at + 2 > n) return false;
  fid = static_cast<unsigned short>((v[at] << 8) | v[at + 1]);
  return true;
}

bool Fs1111Id(const unsigned char* v, std::size_t n, std::vector<unsigned char>& id) {
  // A zero length byte is accepted and gives an empty id.
  if (!v || n < 2 || static_cast<std::size_t>(v[1]) + 2 > n) return false;
  id.assign(v + 2, v + 2 + v[1]);
  return true;
}

bool Fs1111TextFirst(const unsigned char* v, std::size_t n, std::size_t& total,
                     std::vector<unsigned char>& text) {
  if (!v || n < 2) return false;
  total = (static_cast<std::size_t>(v[0]) << 8) | v[1];
  // The text may go on past this read: with total 300 and n 128, 126 bytes are taken here and 174
  // are left for Fs1111TextRest.
  const std::size_t here = total < n - 2 ? total : n - 2;
  text.assign(v + 2, v + 2 + here);
  return true;
}

// Here v has no length prefix. Bytes beyond the total are ignored, and a short read leaves text
// unchanged.
bool Fs1111TextRest(const unsigned char* v, std::size_t n, std::size_t total,
                    std::vector<unsigned char>& text) {
  if (text.size() >= total) return true;
  const std::size_t need = total - text.size();
  if (!v || n < need) return false;
  text.insert(text.end(), v, v + need);
  return true;
}

namespace {
// body: L (value length + 1), 00, value; L must agree with what was read.
bool ValueOf(const unsigned char* body, std::size_t length, const unsigned char*& value,
             std::size_t& n) {
  // For a 128-byte value, length is 130 and L is 129. The value returned points into body, so
  // callers copy it.
  if (!body || length < 3 || body[0] != length - 1 || body[1] != 0x00) return false;
  n = length - 2;
  value = body + 2;
  return true;
}
}  // namespace

bool ModulusFromRecord(const unsigned char* body, std::size_t length, std::size_t expectedModulus,
                       std::vector<unsigned char>& modulus) {
  const unsigned char* v = nullptr;
  std::size_t n = 0;
  if (!ValueOf(body, length, v, n) || n != expectedModulus) return false;
  modulus.assign(v, v + n);
  return true;
}

bool ExponentFromRecord(const unsigned char* body, std::size_t length,
                        std::vector<unsigned char>& exponent) {
  const unsigned char* v = nullptr;
  std::size_t n = 0;
  if (!ValueOf(body, length, v, n) || n > 8) return false;
  exponent.assign(v, v + n);
  return true;
}

}  // namespace cns

namespace cns {

namespace {

long Unpad(orvo::core::Pkcs1Type type, const unsigned char* block, std::size_t length,
           unsigned char* out, std::size_t room) {
  if (!block) return -1;
  std::size_t offset = 0, dataLength = 0;
  if (orvo::core::pkcs1Unpad(block, length, type, &offset, &dataLength) !=
      orvo::core::Pkcs1Status::Ok)
    return -1;
  // The length is returned even when nothing was copied, so a caller must compare it with room
  // before using out.
  if (out && room >= dataLength) std::memcpy(out, block + offset, dataLength);
  return static_cast<long>(dataLength);
}

}  // namespace

long UnpadType2(const unsigned char* block, std::size_t length, unsigned char* out,
                std::size_t room) {
  return Unpad(orvo::core::Pkcs1Type::Type2, block, length, out, room);
}

long UnpadType1(const unsigned char* block, std::size_t length, unsigned char* out,
                std::size_t room) {
  // Out may already be filled when the check below refuses the block, so only the result counts. A
  // 128-byte block can carry at most 117 data bytes.
  const long n = Unpad(orvo::core::Pkcs1Type::Type1, block, length, out, room);
  // A signature block has at least eight padding bytes.
  if (n < 0 || length < 11 || static_cast<std::size_t>(n) > length - 11) return -1;
  return n;
}

}  // namespace cns
