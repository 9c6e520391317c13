// The disk-token file: a 4096-byte header (token record, its SHA-1, a
// directory of 40 entries and the directory's SHA-1) followed by up to 39
// object slots of 4096 bytes. All numbers are big-endian.
//
// The whole file is read into memory and checked here before anything is
// trusted: the record's SHA-1, the entry count (1 to 40), each entry's
// offset (4096 x its index, inside the file) and length (at most 4096).
// Faults of the header make the token unreadable; a fault of one entry
// leaves that object out. The directory's SHA-1 is written at
// initialisation and never checked (entries change without it).
//
// A directory entry carries a generation in its last six bytes, and the
// directory head the last generation given out on the token (zeros in
// files that predate them): every write of an entry gives it the next one,
// so no two records written into a token share one. A process writes or
// erases an entry only while it still holds the record that process last
// read or wrote there (the same generation and stored bytes), so a stale
// handle never touches what another process put in its place. An erased
// entry is all zeros, as before.
//
// Writes replace the whole file through a temporary in the token's folder
// (mode 0600 through the umask), under a lock on "<path>.lock", so a killed
// process leaves either the old or the new file.
//
// PIN material: the salt is the serial number's first 8 bytes plus their
// index; PINs derive a DES key and IV from PIN and salt (PBES1 with SHA-1,
// count 3). The SO check block is the manufacturer's first 16 bytes
// enciphered under the SO PIN; the wrapped token key is the 24-byte key
// enciphered under the user PIN.
#pragma once

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SoftObjects.h"

namespace softtoken {

constexpr size_t kTokenBlock = 4096;
constexpr size_t kTokenRecordSize = 168;
constexpr size_t kRecordCheckEnd = 188;  // record and its SHA-1
constexpr size_t kDirectoryOffset = 188;
constexpr size_t kDirectoryEntries = 40;
constexpr size_t kEntrySize = 40;
constexpr size_t kDirectoryHashOffset = 1788;
constexpr size_t kMaxTokenFile = kTokenBlock * kDirectoryEntries;  // 163,840

// Offsets in the token record.
constexpr size_t kLabelAt = 0, kManufacturerAt = 32, kModelAt = 64, kSerialAt = 80, kFlagsAt = 96,
                 kSoCounterAt = 104, kUserCounterAt = 105, kSoBlockAt = 106, kWrappedKeyAt = 130;
constexpr size_t kSoBlockSize = 24, kWrappedKeySize = 32, kTokenKeySize = 24;

// The manufacturer the provider and its tokens name.
inline constexpr const char* kManufacturer = "Brindle S.p.A.";

// The text in a field of that width, padded with blanks (the texts of the
// token record and of the PKCS#11 information structures).
inline void blankPadded(uint8_t* field, size_t width, const char* text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text, std::min(width, std::strlen(text)));
}

struct DirectoryEntry {
  uint64_t objectClass = 0;
  uint64_t subtype = 0;
  bool modifiable = false;
  bool isPrivate = false;
  uint64_t offset = 0;
  uint16_t length = 0;      // 0: free; the entry count in the head
  uint64_t generation = 0;  // 48 bits; the head's: the last one given out
};

// What a process last read or wrote in an entry: its generation and the
// SHA-256 of the stored record (enciphered, for a private one).
struct RecordStamp {
  uint64_t generation = 0;
  std::array<uint8_t, 32> digest{};
  bool operator==(const RecordStamp&) const = default;
};

// Token record fields.
uint64_t recordFlags(const uint8_t* record);
void setRecordFlags(uint8_t* record, uint64_t flags);
// The 8-byte salt of a record.
std::array<uint8_t, 8> recordSalt(const uint8_t* record);

// A parsed file. Entries that break a rule are cleared (length 0) and
// counted in `droppedEntries`.
struct TokenImage {
  std::array<uint8_t, kTokenRecordSize> record{};
  std::vector<DirectoryEntry> directory;  // entry 0 is the head
  std::vector<uint8_t> bytes;             // the whole file
  size_t droppedEntries = 0;
  const uint8_t* objectRecord(size_t i) const { return bytes.data() + directory[i].offset; }
};

// Gives entry i of the image the token's next generation (counted in the
// head, 48 bits, wrapping) and writes both entries into the header.
void renewEntry(TokenImage* image, size_t i);
// The stamp of entry i of an image (the entry holds an object).
RecordStamp stampOf(const TokenImage& image, size_t i);
// True when entry i holds an object with that stamp.
bool holdsRecord(const TokenImage& image, size_t i, const RecordStamp& stamp);

// CKR_OK, or CKR_DEVICE_ERROR when the file is shorter than 188 bytes or
// the record's SHA-1 is wrong.
CK_RV checkTokenRecord(const uint8_t* file, size_t n);
// The whole check: CKR_DEVICE_ERROR for a bad record, a file shorter than
// its header or longer than 40 slots, or an entry count outside 1 to 40.
CK_RV parseTokenFile(const uint8_t* file, size_t n, TokenImage* out);

// The 4096-byte header of a new token: record with label (32 bytes,
// blank-padded), the serial text (at most 16 bytes), flags 0x405, zero
// counters and the SO check block under soPin; empty directory.
// False when the PIN material cannot be made.
bool buildInitialHeader(const uint8_t* label32, const char* serial, const uint8_t* soPin,
                        size_t soPinLen, std::vector<uint8_t>* out);
// Writes the record into the image's header with its SHA-1.
void storeRecord(TokenImage* image);
// Writes the directory entry i into the image's header.
void storeEntry(TokenImage* image, size_t i);

// PBES1 (SHA-1, count 3, DES CBC, PKCS#5 padding) under PIN and salt.
// Encryption: false on failure. Decryption: false for wrong padding.
bool pinEncrypt(const uint8_t* pin, size_t pinLen, const uint8_t* salt8, const uint8_t* in,
                size_t n, WipedBytes* out);
bool pinDecrypt(const uint8_t* pin, size_t pinLen, const uint8_t* salt8, const uint8_t* in,
                size_t n, WipedBytes* out);

// The token's files may lie in a folder other users can write: the token
// file and its lock are opened without following a symbolic link or
// waiting on a FIFO, and used only when they are regular files of this
// user (foundation::openOwnedFile).
//
// File access. readTokenFile: CKR_TOKEN_NOT_PRESENT when there is no file,
// CKR_DEVICE_ERROR when it cannot be opened or is refused (a link, not a
// regular file, another user's), on a read error or for a file over
// 163,840 bytes.
CK_RV readTokenFile(const std::string& path, std::vector<uint8_t>* out);
// Replaces the file with the bytes; CKR_DEVICE_ERROR on any failure, the
// old file then left as it was. The caller holds the token's lock; the
// leftovers of a killed writer go first.
CK_RV writeTokenFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Removes the named temporaries of the file ("<path>.tmp" and 16 hex
// digits) that a writer killed between naming its temporary and renaming
// it left behind. Only under the token's lock: then no writer is at work.
void removeLeftovers(const std::string& path);

// An exclusive lock on "<path>.lock" (made 0600) while the object lives.
// With waitForIt false it is taken only when it is free and the lock file
// is there already; else held() is false. A lock file that is a link, not
// a regular file or another user's is never used: held() is false.
class TokenLock {
 public:
  explicit TokenLock(const std::string& path, bool waitForIt = true);
  ~TokenLock();
  TokenLock(const TokenLock&) = delete;
  TokenLock& operator=(const TokenLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace softtoken
