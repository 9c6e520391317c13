// Parsers of the bytes a CNS/DS card keeps in its files: the header of a
// DER certificate in a certificate file, the public-key records of the
// authentication key file and of the DS key files, the first byte of the
// personal-data file. Every length comes from the card and is checked
// against what was read and the size of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Pkcs11Vendor.h"

namespace cns {

// Total length (header + content) of the DER certificate whose first
// bytes are head (at least 2 bytes read). 0 when the header is not a
// SEQUENCE with a long-form length of one or two bytes, or the total
// exceeds fileLimit (the file size, or the largest file the token reads).
std::size_t CertificateLength(const unsigned char* head, std::size_t headLength,
                              std::size_t fileLimit);

// The total length (header + content) the DER header in head claims: a
// SEQUENCE with a long-form length of one to four bytes and a nonzero
// content. 0 when head (at least the header's bytes read) is no such
// header: an erased file, another tag, an indefinite length. Nothing here
// says the file holds that many bytes.
std::size_t DeclaredCertificateLength(const unsigned char* head, std::size_t headLength);

// The authentication key record read from the key file: present when at
// least 5 bytes were read, the first is 0x10 or 0x11 and bytes 2 to 4 are
// not 0xFF (an unwritten record).
bool AuthKeyRecordPresent(const unsigned char* record, std::size_t length);

// The transparent authentication key file (modulus at 0) holds a key when
// its first byte has the top bit of a modulus set and bytes 2 to 4 are not
// the erased pattern FF FF FF (at least 5 bytes read).
bool TransparentAuthKeyPresent(const unsigned char* head, std::size_t length);

// A key record without its tag and length (as READ RECORD by tag gives
// it): two bytes (length + 1, 00) then the value. The modulus record must
// hold exactly expectedModulus value bytes; the exponent record 1 to 8.
// false when the lengths disagree (the record's own length byte included)
// or the second byte is not 00.
bool ModulusFromRecord(const unsigned char* body, std::size_t length, std::size_t expectedModulus,
                       std::vector<unsigned char>& modulus);
bool ExponentFromRecord(const unsigned char* body, std::size_t length,
                        std::vector<unsigned char>& exponent);

// Transparent layout of a public-key file: the modulus at offset 0
// (modulusLength bytes) and the exponent right-aligned in the 8 bytes from
// offset 256.
constexpr std::size_t kTransparentModulusOffset = 0;
constexpr std::size_t kTransparentExponentOffset = 261;
constexpr std::size_t kTransparentExponentLength = 3;

// FS_1111 directory entries: V[0] type, V[1] = L the ID length, the ID at
// V[2..L+1], then big-endian FIDs at offsets counted from L. Each answer
// false when the bytes read do not reach that far.
bool Fs1111Fid(const unsigned char* v, std::size_t n, std::size_t fromL, unsigned short& fid);
bool Fs1111Id(const unsigned char* v, std::size_t n, std::vector<unsigned char>& id);
// FS_1111 text records: a 2-byte big-endian length, then the bytes; what
// one record does not hold goes on in the next one. First: the length and
// the bytes of the first record's value; Rest: the remaining bytes from the
// next record's value (false when it holds fewer).
bool Fs1111TextFirst(const unsigned char* v, std::size_t n, std::size_t& total,
                     std::vector<unsigned char>& text);
bool Fs1111TextRest(const unsigned char* v, std::size_t n, std::size_t total,
                    std::vector<unsigned char>& text);

// The personal-data file holds content when its first byte is neither 00
// nor FF.
inline bool PdataPresent(unsigned char first) { return first != 0x00 && first != 0xFF; }
constexpr std::size_t kPdataLength = 400;

// The largest certificate the token reads (32,767 bytes: READ BINARY
// addresses 15-bit offsets).
constexpr std::size_t kMaxCertificateFile = oqp11::kMaxCardCertificateBytes;

}  // namespace cns

namespace cns {

// The data of a PKCS#1 v1.5 encryption block (00 02, at least eight
// non-zero padding bytes, 00, data), examined in constant time over the
// whole block. Returns the data length, or -1 for a malformed block
// (without telling why).
long UnpadType2(const unsigned char* block, std::size_t length, unsigned char* out,
                std::size_t room);
// The data of a PKCS#1 v1.5 signature block (00 01, at least eight FF
// bytes, 00, data); -1 for anything else. The data are copied when out has
// room for them.
long UnpadType1(const unsigned char* block, std::size_t length, unsigned char* out,
                std::size_t room);

}  // namespace cns
