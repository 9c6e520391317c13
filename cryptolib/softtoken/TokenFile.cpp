/*
 * Turns the bytes of a disk-token file into a TokenImage and back, and handles the file and its
 * lock on disk. Reading runs from readTokenFile to parseTokenFile, which keeps the raw bytes
 * beside decoded copies of the record and directory. Changes are made in those copies and reach
 * the bytes through storeRecord, storeEntry or renewEntry, so these must run before the bytes go
 * to writeTokenFile. Stamps tie a directory index to the exact record seen there, and the PIN
 * functions share one password-based cipher routine.
 */
#include "TokenFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "AlgorithmParameter.h"
#include "AtomicFile.h"
#include "Cipher.h"
#include "MessageDigest.h"
#include "OwnedFile.h"
#include "PasswordKeyDerivation.h"

namespace softtoken {

namespace {

constexpr const char* kModel = "Disk Token";
constexpr uint8_t kDesCbc = 2;
constexpr uint32_t kPinIterations = 3;

constexpr size_t kSha1Size = 20;

// If the digest cannot be computed the output is zeroed, so callers don't go on with uninitialised
// bytes.
void sha1Of(const uint8_t* data, size_t n, uint8_t* out) {
  unsigned int len = 0;
  if (!EVP_Digest(data, n, out, &len, EVP_sha1(), nullptr)) std::memset(out, 0, kSha1Size);
}

// Folds bytes in from the most significant end: 01 02 with n = 2 gives 0x0102, or 258. With n up
// to 8 nothing is shifted out.
uint64_t getBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Fills from the last byte backwards; bits of v that don't fit in n bytes are dropped.
void putBE(uint8_t* p, size_t n, uint64_t v) {
  for (size_t i = n; i-- > 0; v >>= 8) p[i] = static_cast<uint8_t>(v);
}

DirectoryEntry readEntry(const uint8_t* p) {
  DirectoryEntry e;
  e.objectClass = getBE(p, 8);
  e.subtype = getBE(p + 8, 8);
  e.modifiable = p[16] == 1;
  e.isPrivate = p[17] == 1;
  e.offset = getBE(p + 24, 8);
  e.length = static_cast<uint16_t>(getBE(p + 32, 2));
  e.generation = getBE(p + 34, 6);
  return e;
}

void writeEntry(uint8_t* p, const DirectoryEntry& e) {
  // Clears bytes 18 to 23 too, which no field uses, so a default DirectoryEntry comes out as 40
  // zero bytes.
  std::memset(p, 0, kEntrySize);
  putBE(p, 8, e.objectClass);
  putBE(p + 8, 8, e.subtype);
  p[16] = e.modifiable ? 1 : 0;
  p[17] = e.isPrivate ? 1 : 0;
  putBE(p + 24, 8, e.offset);
  putBE(p + 32, 2, e.length);
  putBE(p + 34, 6, e.generation);
}

bool pinCipher(bool encrypt, const uint8_t* pin, size_t pinLen, const uint8_t* salt8,
               const uint8_t* in, size_t n, WipedBytes* out) {
  // The PIN length is narrowed to 32 bits below, so a larger one must be refused rather than cut
  // short.
  if (pinLen > UINT32_MAX || n > UINT32_MAX) return false;
  PBEParameter parameter;
  parameter.setSalt(salt8);
  parameter.setIterationCount(kPinIterations);
  PasswordKeyDerivation pbe;
  pbe.setParameters(pin, static_cast<uint32_t>(pinLen), &parameter);
  class ::SHA1 sha1;
  DES des;
  // Goes in as the input size and comes back as the size of the result, which padding makes differ
  // from n.
  uint64_t length = n;
  std::unique_ptr<uint8_t[]> result(encrypt ? pbe.encrypt(&des, &sha1, kDesCbc, in, &length)
                                            : pbe.decrypt(&des, &sha1, kDesCbc, in, &length));
  pbe.setParameters(nullptr, 0, nullptr);  // the PIN copy goes at once
  if (!result) return false;
  out->assign(result.get(), length);
  // The array may hold a decrypted key, and freeing it would not clear it; the copy in out is the
  // one that remains.
  OPENSSL_cleanse(result.get(), length);
  return true;
}

}  // namespace

uint64_t recordFlags(const uint8_t* record) { return getBE(record + kFlagsAt, 8); }

void setRecordFlags(uint8_t* record, uint64_t flags) { putBE(record + kFlagsAt, 8, flags); }

// A serial starting "00000000" gives the salt 30 31 32 up to 37 in hex. The sum is cut to one
// byte, so it wraps past 255.
std::array<uint8_t, 8> recordSalt(const uint8_t* record) {
  std::array<uint8_t, 8> salt{};
  for (size_t i = 0; i < 8; ++i) salt[i] = static_cast<uint8_t>(record[kSerialAt + i] + i);
  return salt;
}

namespace {

bool recordDigest(const TokenImage& image, size_t i, std::array<uint8_t, 32>* out) {
  unsigned int len = 0;
  return EVP_Digest(image.objectRecord(i), image.directory[i].length, out->data(), &len,
                    EVP_sha256(), nullptr) == 1;
}

}  // namespace

RecordStamp stampOf(const TokenImage& image, size_t i) {
  RecordStamp stamp;
  stamp.generation = image.directory[i].generation;
  // Generations read from a file have 48 bits, so none can equal this 64-bit value.
  if (!recordDigest(image, i, &stamp.digest)) stamp.generation = UINT64_MAX;  // matches nothing
  return stamp;
}

bool holdsRecord(const TokenImage& image, size_t i, const RecordStamp& stamp) {
  // Entry 0 is refused because its length is the entry count, not the size of a record.
  if (i == 0 || i >= image.directory.size() || image.directory[i].length == 0) return false;
  std::array<uint8_t, 32> digest{};
  // The generation is compared first, so a changed entry is usually found without hashing its
  // record.
  return image.directory[i].generation == stamp.generation && recordDigest(image, i, &digest) &&
         digest == stamp.digest;
}

CK_RV checkTokenRecord(const uint8_t* file, size_t n) {
  if (n < kRecordCheckEnd) return CKR_DEVICE_ERROR;
  uint8_t digest[kSha1Size];
  sha1Of(file, kTokenRecordSize, digest);
  return CRYPTO_memcmp(digest, file + kTokenRecordSize, sizeof digest) == 0 ? CKR_OK
                                                                            : CKR_DEVICE_ERROR;
}

CK_RV parseTokenFile(const uint8_t* file, size_t n, TokenImage* out) {
  CK_RV rv = checkTokenRecord(file, n);
  if (rv != CKR_OK) return rv;
  if (n < kTokenBlock || n > kMaxTokenFile) return CKR_DEVICE_ERROR;
  const uint16_t count = static_cast<uint16_t>(getBE(file + kDirectoryOffset + 32, 2));
  if (count == 0 || count > kDirectoryEntries) return CKR_DEVICE_ERROR;
  // Built apart from the result, so a failed parse leaves the caller's image as it was.
  TokenImage image;
  image.bytes.assign(file, file + n);
  std::memcpy(image.record.data(), file, kTokenRecordSize);
  image.directory.resize(count);
  image.directory[0].length = count;
  // Just the count and generation are taken from the head; its other fields stay at their defaults
  // and are written as zeros when the head is next stored.
  image.directory[0].generation = readEntry(file + kDirectoryOffset).generation;
  for (size_t i = 1; i < count; ++i) {
    DirectoryEntry e = readEntry(file + kDirectoryOffset + kEntrySize * i);
    if (e.length == 0) continue;
    // Entry 2, for example, must start at 8192, and in a 10,000-byte file its length may be at
    // most 1808. Testing the offset for equality first also keeps the sum from overflowing.
    const bool placed = e.offset == kTokenBlock * i && e.offset + e.length <= n;
    const bool sized = e.length <= kTokenBlock;
    const bool known = e.objectClass <= CKO_SECRET_KEY;
    if (!placed || !sized || !known) {
      ++image.droppedEntries;
      // Clears the decoded copy alone; the bytes keep the faulty entry until that index is stored.
      e = DirectoryEntry();
    }
    image.directory[i] = e;
  }
  *out = std::move(image);
  return CKR_OK;
}

// The order matters: the salt comes from the serial and the check block from the manufacturer, so
// both fields must be filled before the PIN step, and the record's SHA-1 must follow the last
// change to the record.
bool buildInitialHeader(const uint8_t* label32, const char* serial, const uint8_t* soPin,
                        size_t soPinLen, std::vector<uint8_t>* out) {
  std::vector<uint8_t> h(kTokenBlock, 0);
  uint8_t* r = h.data();
  std::memset(r, ' ', kTokenRecordSize);
  std::memcpy(r + kLabelAt, label32, 32);
  blankPadded(r + kManufacturerAt, 32, kManufacturer);
  blankPadded(r + kModelAt, 16, kModel);
  blankPadded(r + kSerialAt, 16, serial);
  setRecordFlags(r, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED);
  r[kSoCounterAt] = 0;
  r[kUserCounterAt] = 0;
  const std::array<uint8_t, 8> salt = recordSalt(r);
  WipedBytes block;
  // Padding extends the 16 input bytes by a full 8-byte DES block, hence the expected 24.
  if (!pinEncrypt(soPin, soPinLen, salt.data(), r + kManufacturerAt, 16, &block) ||
      block.size() != kSoBlockSize)
    return false;
  std::memcpy(r + kSoBlockAt, block.data(), kSoBlockSize);
  sha1Of(r, kTokenRecordSize, r + kTokenRecordSize);
  putBE(r + kDirectoryOffset + 32, 2, kDirectoryEntries);
  sha1Of(r + kDirectoryOffset, kDirectoryHashOffset - kDirectoryOffset, r + kDirectoryHashOffset);
  *out = std::move(h);
  return true;
}

// Edits to image->record have no effect on the file's bytes until this runs; copy and digest are
// renewed together so that checkTokenRecord accepts the result.
void storeRecord(TokenImage* image) {
  std::memcpy(image->bytes.data(), image->record.data(), kTokenRecordSize);
  sha1Of(image->bytes.data(), kTokenRecordSize, image->bytes.data() + kTokenRecordSize);
}

void storeEntry(TokenImage* image, size_t i) {
  writeEntry(image->bytes.data() + kDirectoryOffset + kEntrySize * i, image->directory[i]);
}

// Set the entry's other fields before the call, since the whole entry is serialised here. After
// generation 0xFFFFFFFFFFFF the next is 0.
void renewEntry(TokenImage* image, size_t i) {
  DirectoryEntry& head = image->directory[0];
  head.generation = (head.generation + 1) & 0xFFFFFFFFFFFFull;
  image->directory[i].generation = head.generation;
  storeEntry(image, 0);
  storeEntry(image, i);
}

bool pinEncrypt(const uint8_t* pin, size_t pinLen, const uint8_t* salt8, const uint8_t* in,
                size_t n, WipedBytes* out) {
  return pinCipher(true, pin, pinLen, salt8, in, n, out);
}

bool pinDecrypt(const uint8_t* pin, size_t pinLen, const uint8_t* salt8, const uint8_t* in,
                size_t n, WipedBytes* out) {
  return pinCipher(false, pin, pinLen, salt8, in, n, out);
}

CK_RV readTokenFile(const std::string& path, std::vector<uint8_t>* out) {
  const int fd = foundation::openOwnedFile(path.c_str(), O_RDONLY);
  if (fd < 0) return errno == ENOENT ? CKR_TOKEN_NOT_PRESENT : CKR_DEVICE_ERROR;
  // One byte more than allowed, so an oversized file shows itself by filling the extra byte
  // without a separate size query.
  std::vector<uint8_t> bytes(kMaxTokenFile + 1);
  size_t got = 0;
  bool ok = true;
  while (got < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (!ok || got > kMaxTokenFile) return CKR_DEVICE_ERROR;
  bytes.resize(got);
  *out = std::move(bytes);
  return CKR_OK;
}

void removeLeftovers(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/token" gives the folder "/", "a/token" gives "a", and a bare name gives the current folder.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // For "token" this passes names such as "token.tmp0123456789abcdef"; the exact length keeps
    // other files with the same prefix out.
    if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool hex = true;
    for (size_t i = prefix.size(); i < name.size(); ++i)
      hex = hex && ((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'));
    // Removal is relative to the folder already open, and a failure is ignored because leftovers
    // don't stop the new write.
    if (hex) ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

CK_RV writeTokenFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  removeLeftovers(path);
  const uint8_t ok = foundation_detail::atomicWrite(path.c_str(), 0600, [&](int fd) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as failure, otherwise the loop could spin without progress;
      // short writes simply continue from done.
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  });
  return ok ? CKR_OK : CKR_DEVICE_ERROR;
}

TokenLock::TokenLock(const std::string& path, bool waitForIt) {
  fd_ = foundation::openOwnedFile((path + ".lock").c_str(), waitForIt ? O_RDWR | O_CREAT : O_RDWR,
                                  0600);
  if (fd_ < 0) return;
  // A signal restarts the attempt in both modes. Without waiting, a lock held elsewhere fails at
  // once and ends in the unheld state.
  while (::flock(fd_, waitForIt ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    // Makes held() false and keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
    return;
  }
}

TokenLock::~TokenLock() {
  // Closing the descriptor releases the flock. The lock file itself stays, so that later processes
  // lock the same file and not a fresh one.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace softtoken
