/*
 * Holds a growable byte array with a length and a read position, and carries DER/BER elements,
 * files and PEM text through it. Writers append at length_ by way of putByte and putBytes, which
 * first turn a borrowed view into an owned copy and grow it. The typed readers move position_ and
 * rest on readHeaderImpl, which checks that a definite element's content is present, so they copy
 * it without a second check. The sizeOf methods must agree with their writers, so that an
 * enclosing header can be given its length before the content is written. Loads fill the same
 * storage from a descriptor, PEM loads then put the decoded bytes in place of the text, and most
 * saves hand a callback to atomicWrite.
 */
#include "Buffer.h"

#include "AtomicFile.h"
#include "Base64.h"
#include "MappedFile.h"
#include "OctetRuns.h"
#include "ObjectIdentifier.h"
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Spare bytes allocated beyond the capacity. They make the index equal to the capacity a valid
// one, where the storage methods keep a byte of value 1.
constexpr uint32_t kSlack = 20;
constexpr uint32_t kStep = 4096;
// The largest capacity, 4294967274, still leaves room for the slack within 32 bits: the allocation
// is then 4294967294 bytes. Sums that could pass it are made in 64 bits and compared with it
// before they are narrowed.
constexpr uint32_t kMaxCapacity = 0xFFFFFFFFu - kSlack - 1;

uint32_t systemPageSize() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<uint32_t>(p) : 4096u;
}

// Continues after a short write from the byte where it stopped and repeats a call broken by a
// signal. A write that returns 0 counts as a failure, since the loop would otherwise spin without
// progress.
bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The bytes of a descriptor one at a time. A regular file is read in
// blocks and left positioned just after the last byte taken, as reading
// byte by byte would leave it (a caller may read the next PEM block from
// there); anything else (a pipe, a terminal) is read a byte per call, since
// bytes read past could not be given back. The block may hold key text: it
// is wiped when done.
class ByteReader {
 public:
  // A failed seek also gives -1, so a descriptor that cannot tell its offset falls back to one
  // byte per call.
  ByteReader(int fd, bool regular) : fd_(fd), start_(regular ? ::lseek(fd, 0, SEEK_CUR) : -1) {}
  ~ByteReader() {
    // Gives back the bytes read ahead but not taken: with 4096 bytes in the block and 100 taken,
    // the offset becomes start_ + 100. When the block is used up, the offset is already right and
    // no seek is made.
    if (start_ >= 0 && used_ < have_) ::lseek(fd_, start_ + taken_, SEEK_SET);
    OPENSSL_cleanse(block_, sizeof block_);
  }
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  // 1 with the next byte, 0 at end of input, -1 on error.
  int get(uint8_t* b) {
    if (used_ == have_) {
      ssize_t r;
      do r = ::read(fd_, block_, start_ >= 0 ? sizeof block_ : 1);
      while (r < 0 && errno == EINTR);
      // have_ and used_ stay equal here, so a later call tries the read again instead of handing
      // out old bytes of the block.
      if (r <= 0) return r < 0 ? -1 : 0;
      have_ = static_cast<size_t>(r);
      used_ = 0;
    }
    *b = block_[used_++];
    ++taken_;
    return 1;
  }

 private:
  int fd_;
  off_t start_;  // -1: byte by byte
  off_t taken_ = 0;
  uint8_t block_[4096];
  size_t have_ = 0, used_ = 0;
};

// Waits until the lock on the whole file is granted; a length of 0 from offset 0 also covers bytes
// added later. These locks belong to the process and go when it closes any descriptor of that
// file, so the file must not be opened and closed elsewhere while the lock is needed.
bool lockWhole(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  while (fcntl(fd, F_SETLKW, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Counts the two's complement bytes needed for v, starting at width and dropping a leading byte as
// long as it only repeats the sign bit of the next one. 128 is 00 80 and keeps both bytes, as 80
// alone would read as -128; -128 is FF 80 and shrinks to 80. At least one byte remains, so 0 takes
// one.
uint32_t minimalIntegerBytes(int64_t v, uint32_t width) {
  uint32_t n = width;
  while (n > 1) {
    uint8_t top = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (n - 1)));
    uint8_t next = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (n - 2)));
    if ((top == 0x00 && next < 0x80) || (top == 0xFF && next >= 0x80))
      --n;
    else
      break;
  }
  return n;
}

// The tag is a big-endian number holding the identifier octets as they are written: 0x30 takes one
// byte, 0x7F49 takes two.
uint32_t tagBytes(uint32_t tag) {
  if (tag <= 0xFF) return 1;
  if (tag <= 0xFFFF) return 2;
  if (tag <= 0xFFFFFF) return 3;
  return 4;
}

// The 1 for a null identifier matches the single zero octet that writeTaggedObjectIdentifier
// writes for it.
uint32_t oidContentSize(const ObjectIdentifier* oid) {
  return oid ? static_cast<uint32_t>(oid->contentBytes().size()) : 1;
}

bool hasEmbeddedNul(const uint8_t* p, uint32_t n) { return n && std::memchr(p, 0, n) != nullptr; }

// The capacity a write needing `need` bytes in all grows a buffer of
// `capacity` to: at least half as much again, so that a buffer filled piece
// by piece is copied O(log n) times, not once per piece. Never beyond the
// largest capacity (need itself is checked by the caller).
uint32_t grownCapacity(uint32_t capacity, uint64_t need) {
  // Computed in 64 bits, since one and a half times a large capacity does not fit in 32. A
  // capacity of 1000 with a need of 1200 gives 1500; with a need of 9000 it gives 9000.
  uint64_t grown = uint64_t(capacity) + capacity / 2;
  if (grown < need) grown = need;
  return static_cast<uint32_t>(grown < kMaxCapacity ? grown : kMaxCapacity);
}
}  // namespace

// ---------------------------------------------------------------- storage

Buffer::Buffer() = default;

Buffer::Buffer(uint32_t capacity) { reserve(capacity); }

// Takes over the capacity only: none of the other buffer's bytes are copied.
Buffer::Buffer(const Buffer& other) { reserve(other.capacity_); }

Buffer::~Buffer() {
  if (owned_) delete[] data_;
}

// Gives the buffer storage of its own with at least minCapacity bytes, keeping the content; it
// never shrinks the capacity. Writers call it before they touch data_, because a borrowed view
// must not be written through. Pointers into owned storage that were handed out earlier are
// invalid once it has allocated.
void Buffer::makeOwned(uint32_t minCapacity) {
  if (minCapacity > kMaxCapacity) throw std::bad_alloc();
  uint32_t cap = minCapacity > capacity_ ? minCapacity : capacity_;
  // Storage that is already owned and large enough is kept, which makes repeated calls cheap.
  if (owned_ && data_ && cap == capacity_ && cap <= allocated_) return;
  uint8_t* fresh = new uint8_t[static_cast<size_t>(cap) + kSlack];
  if (data_ && length_) std::memcpy(fresh, data_, length_ < cap ? length_ : cap);
  fresh[cap] = 1;
  if (owned_) delete[] data_;
  data_ = fresh;
  owned_ = true;
  allocated_ = capacity_ = cap;
  if (length_ > cap) length_ = cap;
  if (position_ > cap) position_ = cap;
}

// A borrowed view is copied even when it is large enough, so after this call the storage can be
// written. Owned storage is replaced only when it is too small, with content, length and position
// kept.
void Buffer::reserve(uint32_t n) {
  if (!owned_) {
    makeOwned(n);
    return;
  }
  if (data_ && capacity_ >= n) return;
  if (n > kMaxCapacity) throw std::bad_alloc();
  uint8_t* fresh = new uint8_t[static_cast<size_t>(n) + kSlack];
  if (data_ && length_) std::memcpy(fresh, data_, length_);
  fresh[n] = 1;
  delete[] data_;
  data_ = fresh;
  allocated_ = capacity_ = n;
}

// Clears the whole allocation and not just length_ bytes, so bytes left behind by a shorter length
// or a lowered capacity go too. The marker after the capacity is then set again. A borrowed view
// belongs to someone else and is left as it is.
void Buffer::wipe() {
  if (owned_ && data_) OPENSSL_cleanse(data_, allocated_);
  if (owned_ && data_) data_[capacity_] = 1;
  clear();
}

// Moves the logical limit without allocating, so it can rise no further than allocated_: with 100
// bytes allocated, 60 gives 60 and a later 200 gives 100. Length and position are pulled back to
// keep both within the capacity.
void Buffer::setCapacity(uint32_t n) {
  capacity_ = n < allocated_ ? n : allocated_;
  if (owned_ && data_) data_[capacity_] = 1;
  if (length_ > capacity_) length_ = capacity_;
  if (position_ > capacity_) position_ = capacity_;
}

// Bounded by the capacity, not by the current length: raising it takes bytes already in the
// storage into the content without setting them.
void Buffer::setLength(uint32_t n) { length_ = n < capacity_ ? n : capacity_; }

void Buffer::setPosition(uint32_t n) { position_ = n < capacity_ ? n : capacity_; }

// The sum is made in 64 bits because n may come straight from an encoded length: position 10 plus
// 0xFFFFFFFF would wrap to 9 in 32 bits and pass the test. end is written only on success.
bool Buffer::checkedEnd(uint32_t n, uint32_t* end) const {
  uint64_t e = uint64_t(position_) + n;
  if (e > length_) return false;
  *end = static_cast<uint32_t>(e);
  return true;
}

// Skipping past the end stops at the end, so a length that was never checked cannot carry the
// position outside the data.
void Buffer::skipContent(uint32_t n) {
  uint64_t e = uint64_t(position_) + n;
  position_ = e > length_ ? length_ : static_cast<uint32_t>(e);
}

// Null leaves the present content in place; a non-null pointer with n = 0 empties the buffer.
void Buffer::setData(const uint8_t* bytes, uint32_t n) {
  if (!bytes) return;
  clear();
  if (!owned_ || !data_ || capacity_ < n) makeOwned(n);
  putBytes(bytes, n);
}

void Buffer::append(const uint8_t* bytes, uint32_t n) {
  if (!bytes) return;
  putBytes(bytes, n);
}

// Borrows bytes without copying them: the caller keeps ownership and must keep them alive and in
// place while the view is in use. The capacity equals the length, so an append always needs new
// storage. A null pointer gives an empty buffer whatever n says.
void Buffer::attach(const uint8_t* bytes, uint32_t n) {
  if (owned_) delete[] data_;
  // The view is never written through: every write first copies it.
  data_ = const_cast<uint8_t*>(bytes);
  owned_ = false;
  allocated_ = capacity_ = length_ = bytes ? n : 0;
  position_ = 0;
}

void Buffer::copyData(uint8_t** out, uint32_t* n) const {
  if (!out || !n) return;
  *out = new uint8_t[length_ ? length_ : 1];
  if (length_) std::memcpy(*out, data_, length_);
  *n = length_;
}

void Buffer::copyDataLong(uint8_t** out, unsigned long* n) const {
  if (!out || !n) return;
  uint32_t len = 0;
  copyData(out, &len);
  *n = len;
}

uint8_t Buffer::decodeBase64IfText() {
  // Base64 text of a SEQUENCE starts with M: the tag 0x30 has the top six bits 001100, which is
  // 12, the letter M. Other data may start with that byte too, and is left untouched when the
  // decoder refuses it.
  if (length_ == 0 || data_[0] != 'M') return 0;
  uint32_t n = 0;
  uint8_t* decoded = base64Decode(reinterpret_cast<const char*>(data_), length_, &n);
  if (!decoded) return 0;
  clear();
  putBytes(decoded, n);
  delete[] decoded;
  position_ = 0;
  return n > 0 ? 255 : 0;
}

void Buffer::print() const {
  for (uint32_t i = position_; i < length_; ++i) std::printf("%d ", data_[i]);
  std::printf("\n");
}

// Writes straight into the file, which is truncated first, so a failed write leaves a partial one.
// The result is 0 or -1, not the 255 or 0 of the save methods.
int Buffer::dumpToFile(const char* path) const {
  if (!path) return -1;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = writeAll(fd, data_, length_);
  int rc = ::close(fd);
  return ok ? rc : -1;
}

// ---------------------------------------------------------------- bytes

void Buffer::putByte(uint8_t b) {
  if (!owned_ || !data_ || length_ >= capacity_) {
    // Asks for 4096 more bytes, or one more near the upper limit. When the buffer is full,
    // grownCapacity raises this to half as much again: 4096 becomes 8192, but 20000 becomes 30000.
    // A view shortened by setLength still has room, so it is copied at its own capacity.
    uint64_t want = uint64_t(length_) + kStep;
    if (want > kMaxCapacity) want = uint64_t(length_) + 1;
    if (length_ >= capacity_) want = grownCapacity(capacity_, want);
    if (!owned_ && length_ < capacity_) want = capacity_;
    makeOwned(static_cast<uint32_t>(want));
  }
  data_[length_++] = b;
}

// The end of the data gives 1 and leaves the position alone. That cannot be told from a real byte
// of value 1, so callers test remaining() or rely on a checked header first.
uint8_t Buffer::getByte() {
  if (position_ < length_) return data_[position_++];
  return 1;
}

uint8_t Buffer::peekByte() const { return position_ < length_ ? data_[position_] : 1; }

uint8_t Buffer::peekByteAt(uint32_t k) const {
  uint64_t p = uint64_t(position_) + k;
  return p < length_ ? data_[p] : 1;
}

void Buffer::putBytes(const uint8_t* bytes, uint32_t n) {
  // Leaves before anything is allocated or copied, so a null pointer is fine when n is 0.
  if (n == 0) return;
  uint64_t need = uint64_t(length_) + n;
  if (need > kMaxCapacity) throw std::bad_alloc();
  if (!owned_ || !data_ || need > capacity_)
    makeOwned(need > capacity_ ? grownCapacity(capacity_, need) : capacity_);
  std::memmove(data_ + length_, bytes, n);
  length_ = static_cast<uint32_t>(need);
}

// Copies what is there when fewer than n bytes remain and returns that count; the caller has to
// compare it with n if a short result matters.
uint32_t Buffer::getBytes(uint8_t* dest, uint32_t n) {
  uint32_t m = n < remaining() ? n : remaining();
  if (m) std::memcpy(dest, data_ + position_, m);
  position_ += m;
  return m;
}

// Returns null when nothing remains or n is 0; otherwise the caller frees the array with delete[].
// copied may be smaller than n.
uint8_t* Buffer::getBytesCopy(uint32_t n, uint32_t* copied) {
  uint32_t m = n < remaining() ? n : remaining();
  if (copied) *copied = m;
  if (m == 0) return nullptr;
  uint8_t* out = new uint8_t[m];
  getBytes(out, m);
  return out;
}

// ------------------------------------------------- identifier and length

void Buffer::writeEndOfContents() {
  putByte(0);
  putByte(0);
}

// A mismatch is not undone: the position has then moved by one or two bytes. Only when fewer than
// two bytes remain does it stay where it was.
bool Buffer::readEndOfContents() {
  if (remaining() < 2) return false;
  if (getByte() != 0) return false;
  return getByte() == 0;
}

void Buffer::writeIndefiniteHeader(uint8_t tag) {
  putByte(tag);
  putByte(0x80);
}

// Consumes two bytes and sets the tag even when the answer is false; peekIndefiniteHeader is the
// form that puts the position back. The 0x20 bit is required because only a constructed element
// may have an indefinite length.
bool Buffer::readIndefiniteHeader(uint8_t* tag) {
  if (remaining() < 2) return false;
  uint8_t t = getByte();
  uint8_t l = getByte();
  if (tag) *tag = t;
  return l == 0x80 && (t & 0x20) != 0;
}

bool Buffer::peekIndefiniteHeader(uint8_t* tag) {
  uint32_t save = position_;
  bool ok = readIndefiniteHeader(tag);
  position_ = save;
  return ok;
}

void Buffer::writeHeader(uint8_t tag, uint32_t length) {
  putByte(tag);
  writeLength(length);
}

// The tag does not matter, since these headers have a one-byte tag; sizeOfElementHeader handles
// longer ones.
uint32_t Buffer::sizeOfHeader(uint8_t, uint32_t length) const { return 1 + sizeOfLength(length); }

// Lengths below 128 take one octet. Larger ones take a count octet and then the fewest big-endian
// octets: 300 is 0x012C and is written as 82 01 2C.
void Buffer::writeLength(uint32_t n) {
  if (n < 0x80) {
    putByte(static_cast<uint8_t>(n));
    return;
  }
  uint32_t count = sizeOfLength(n) - 1;
  putByte(static_cast<uint8_t>(0x80 | count));
  for (uint32_t i = count; i > 0; --i) putByte(static_cast<uint8_t>(n >> (8 * (i - 1))));
}

uint32_t Buffer::sizeOfLength(uint32_t n) const {
  if (n < 0x80) return 1;
  if (n < 0x100) return 2;
  if (n < 0x10000) return 3;
  if (n < 0x1000000) return 4;
  return 5;
}

// Reads a short, long or indefinite length. The indefinite form gives a length of 0 with definite
// set to 0, so a caller that passes no definite cannot tell it from an empty element. Longer forms
// than needed are accepted: 82 00 05 gives 5. The position is not restored on failure;
// readHeaderImpl does that.
bool Buffer::readLength(uint32_t* n, uint8_t* definite) {
  if (remaining() < 1) return false;
  uint8_t b = getByte();
  if (definite) *definite = 255;
  if (b < 0x80) {
    *n = b;
    return true;
  }
  if (b == 0x80) {
    *n = 0;
    if (definite) *definite = 0;
    return true;
  }
  uint32_t count = b & 0x7F;
  // More than four octets would not fit in the 32-bit result.
  if (count > 4 || remaining() < count) return false;
  uint32_t v = 0;
  for (uint32_t i = 0; i < count; ++i) v = (v << 8) | getByte();
  *n = v;
  return true;
}

bool Buffer::readHeaderImpl(uint8_t* tag, uint32_t* length, uint8_t* definite,
                            bool allowIndefinite) {
  // The position is put back here on every failure, also over the zero octets passed below, and
  // the results are written only at the end. A failed header read therefore changes nothing the
  // caller can see.
  uint32_t save = position_;
  while (position_ < length_ && data_[position_] == 0) ++position_;
  if (remaining() < 2) {
    position_ = save;
    return false;
  }
  uint8_t t = getByte();
  uint32_t len = 0;
  uint8_t def = 255;
  // Low tag bits that are all set announce a tag number in further octets, which the one-byte tag
  // result cannot hold.
  bool ok = (t & 0x1F) != 0x1F && readLength(&len, &def);
  if (ok) {
    if (def == 0)
      ok = allowIndefinite && (t & 0x20) != 0;
    else
      ok = len <= remaining();
  }
  if (!ok) {
    position_ = save;
    return false;
  }
  if (tag) *tag = t;
  if (length) *length = len;
  if (definite) *definite = def;
  return true;
}

bool Buffer::readHeader(uint8_t* tag, uint32_t* length) {
  return readHeaderImpl(tag, length, nullptr, false);
}

bool Buffer::readHeaderEx(uint8_t* tag, uint32_t* length, uint8_t* definite) {
  return readHeaderImpl(tag, length, definite, true);
}

bool Buffer::peekHeader(uint8_t* tag, uint32_t* length) {
  uint32_t save = position_;
  bool ok = readHeaderImpl(tag, length, nullptr, false);
  position_ = save;
  return ok;
}

bool Buffer::peekHeaderEx(uint8_t* tag, uint32_t* length, uint8_t* definite) {
  uint32_t save = position_;
  bool ok = readHeaderImpl(tag, length, definite, true);
  position_ = save;
  return ok;
}

// ---------------------------------------------------- structure headers

void Buffer::writeSequenceIndefinite() { writeIndefiniteHeader(0x30); }

// Looks for exactly 30 80 at the position and moves only on a match. Unlike the header readers, it
// does not pass over zero octets first.
bool Buffer::readSequenceIndefinite() {
  if (remaining() < 2 || peekByte() != 0x30 || peekByteAt(1) != 0x80) return false;
  position_ += 2;
  return true;
}

void Buffer::writeSequenceHeader(uint32_t length) { writeHeader(0x30, length); }

uint32_t Buffer::sizeOfSequence(uint32_t length) const {
  return sizeOfHeader(0x30, length) + length;
}

// A header with another tag is still consumed when this returns false. A caller that wants to try
// something else has to peek first or save the position. The other readers that test a tag after
// readHeader do the same.
bool Buffer::readSequenceHeader(uint32_t* length) {
  uint8_t tag = 0;
  return readHeader(&tag, length) && tag == 0x30;
}

bool Buffer::readSequenceHeaderEx(uint32_t* length, uint8_t* definite) {
  uint8_t tag = 0;
  return readHeaderEx(&tag, length, definite) && tag == 0x30;
}

void Buffer::writeSetHeader(uint32_t length) { writeHeader(0x31, length); }

uint32_t Buffer::sizeOfSet(uint32_t length) const { return sizeOfHeader(0x31, length) + length; }

bool Buffer::readSetHeader(uint32_t* length) {
  uint8_t tag = 0;
  return readHeader(&tag, length) && tag == 0x31;
}

bool Buffer::readSetHeaderEx(uint32_t* length, uint8_t* definite) {
  uint8_t tag = 0;
  return readHeaderEx(&tag, length, definite) && tag == 0x31;
}

// ------------------------------------------------------------ BIT STRING

uint32_t Buffer::sizeOfBitString(uint32_t n) const { return sizeOfHeader(3, n + 1) + n + 1; }

void Buffer::writeBitString(const uint8_t* data, uint32_t n, uint8_t unusedBits) {
  writeTaggedBitString(data, n, unusedBits, 3);
}

void Buffer::writeTaggedBitString(const uint8_t* data, uint32_t n, uint8_t unusedBits,
                                  uint8_t tag) {
  // The content is one byte longer than the data, for the octet that counts the unused bits.
  writeHeader(tag, n + 1);
  putByte(unusedBits);
  if (data && n) putBytes(data, n);
}

// The caller appends the n data bytes itself; the length written already counts them.
void Buffer::writeBitStringHeader(uint32_t n, uint8_t unusedBits) {
  writeHeader(3, n + 1);
  putByte(unusedBits);
}

bool Buffer::readBitStringHeader(uint32_t* n, uint8_t* unusedBits) {
  uint8_t tag = 0;
  uint32_t len = 0;
  if (!readHeader(&tag, &len) || len == 0) return false;
  uint8_t unused = getByte();
  // The last octet has at most 7 unused bits, and with no data octets there is nothing that could
  // be unused.
  if (unused > 7 || (len == 1 && unused != 0)) return false;
  *n = len - 1;
  *unusedBits = unused;
  return true;
}

// Accepts NULL and an empty bit string alike: both succeed with null data and n = 0. Otherwise the
// caller frees the array with delete[].
bool Buffer::readBitString(uint8_t** data, uint32_t* n, uint8_t* unusedBits) {
  *data = nullptr;
  uint8_t tag = 0;
  uint32_t len = 0;
  if (!readHeader(&tag, &len)) return false;
  if (tag == 5 && len == 0) {
    *n = 0;
    *unusedBits = 0;
    return true;
  }
  if (tag != 3 || len == 0) return false;
  uint8_t unused = getByte();
  if (unused > 7) return false;
  uint32_t count = len - 1;
  if (count == 0) {
    if (unused != 0) return false;
    *n = 0;
    *unusedBits = 0;
    return true;
  }
  uint8_t* out = new uint8_t[count];
  getBytes(out, count);
  // Clears the unused low bits so that equal bit strings compare equal: with 4 unused bits the
  // mask is F0, and a last octet of F8 becomes F0.
  out[count - 1] &= static_cast<uint8_t>(0xFF << unused);
  *data = out;
  *n = count;
  *unusedBits = unused;
  return true;
}

// Unlike readBitString, empty results come with a one-byte array, so data is non-null after any
// success and always has to be freed. An element with no content at all, not even the unused-bits
// octet, also counts as empty.
bool Buffer::readTaggedBitString(uint8_t** data, uint32_t* n, uint8_t* unusedBits, uint8_t tag) {
  *data = nullptr;
  uint8_t t = 0;
  uint32_t len = 0;
  if (!readHeader(&t, &len)) return false;
  if ((t == 5 && len == 0) || (t == tag && len == 0)) {
    *data = new uint8_t[1];
    *n = 0;
    *unusedBits = 0;
    return true;
  }
  if (t != tag) return false;
  uint8_t unused = getByte();
  uint32_t count = len - 1;
  // No data bits: the count has nothing to clear and is given as read.
  if (count > 0 && unused > 7) return false;
  uint8_t* out = new uint8_t[count ? count : 1];
  if (count) {
    getBytes(out, count);
    out[count - 1] &= static_cast<uint8_t>(0xFF << unused);
  }
  *data = out;
  *n = count;
  *unusedBits = unused;
  return true;
}

// ------------------------------------------------------------------ NULL

void Buffer::writeAbsent() {
  putByte(5);
  putByte(0);
}

bool Buffer::readAbsent() {
  uint8_t tag = 0;
  uint32_t len = 0;
  return readHeader(&tag, &len) && tag == 5 && len == 0;
}

void Buffer::writeNull() { writeAbsent(); }

bool Buffer::readNull() { return readAbsent(); }

void Buffer::writeTaggedNull(uint8_t tag) {
  putByte(tag);
  putByte(0);
}

bool Buffer::readTaggedNull(uint8_t tag) {
  uint8_t t = 0;
  uint32_t len = 0;
  return readHeader(&t, &len) && t == tag && len == 0;
}

// ------------------------------------------------------- one-byte values

bool Buffer::readOneByte(uint8_t expectedTag, uint8_t* b) {
  uint8_t tag = 0;
  uint32_t len = 0;
  if (!readHeader(&tag, &len) || tag != expectedTag || len != 1) return false;
  *b = getByte();
  return true;
}

void Buffer::writeSmallInteger(uint8_t b) { writeTaggedByte(b, 2); }
bool Buffer::readSmallInteger(uint8_t* b) { return readOneByte(2, b); }
void Buffer::writeEnumerated(uint8_t b) { writeTaggedByte(b, 10); }
bool Buffer::readEnumerated(uint8_t* b) { return readOneByte(10, b); }
// The value goes out unchanged. DER allows only 0xFF for true, so a caller that needs DER must
// pass 255 and not 1.
void Buffer::writeBoolean(uint8_t b) { writeTaggedByte(b, 1); }
bool Buffer::readBoolean(uint8_t* b) { return readOneByte(1, b); }

void Buffer::writeTaggedByte(uint8_t b, uint8_t tag) {
  putByte(tag);
  putByte(1);
  putByte(b);
}

bool Buffer::readTaggedByte(uint8_t* b, uint8_t tag) { return readOneByte(tag, b); }

// ------------------------------------------------- OCTET STRING and text

void Buffer::writeOctetString(const uint8_t* data, uint32_t n) {
  writeTaggedOctetString(data, n, 4);
}

uint32_t Buffer::sizeOfOctetString(const uint8_t* data, uint32_t n) const {
  return sizeOfTaggedOctetString(data, n, 4);
}

void Buffer::writeTaggedOctetString(const uint8_t* data, uint32_t n, uint8_t tag) {
  // Null and empty differ on the wire: null data is written as 05 00, non-null data with n = 0 as
  // the tag and a zero length. sizeOfTaggedOctetString returns 2 for null to match.
  if (!data) {
    writeAbsent();
    return;
  }
  writeHeader(tag, n);
  putBytes(data, n);
}

uint32_t Buffer::sizeOfTaggedOctetString(const uint8_t* data, uint32_t n, uint8_t tag) const {
  return data ? sizeOfHeader(tag, n) + n : 2;
}

// Walks the segments of a constructed OCTET STRING whose header is already read, gives each
// primitive piece to visit when there is one, and adds up the lengths. After 24 80, the bytes 04
// 02 AA BB 04 01 CC 00 00 give a total of 3 and leave the position after the final zeros. Once the
// walk has begun, a failure leaves the position where it stopped and total at the sum so far.
bool Buffer::walkSegments(uint32_t length, uint8_t definite, uint32_t* total,
                          const std::function<bool(const uint8_t*, uint32_t)>& visit) {
  *total = 0;
  uint32_t end = length_;
  if (definite) {
    if (length == 0 || !checkedEnd(length, &end)) return false;
  }
  // The bytes through a window: a mapped input's segments are read from
  // its file in large blocks, no page of the mapping touched; in place
  // (a mapping's pages given back once passed, a block at a time) else.
  // Past end nothing is read: an indefinite string's end is the input's.
  MappedFile::Window window(data_, end);
  constexpr uint32_t kHeaderBytes = 6;  // tag, length octet, four more
  constexpr uint32_t kLongSegment = 64 * 1024;
  constexpr uint32_t kReleaseBlock = 1u << 20;
  // The strings open around the read position: the outer one first, then
  // each constructed segment entered (BER nests them), a few levels deep.
  struct Level {
    bool definite;
    uint32_t end;  // of a definite string; an indefinite one's outer end
  };
  // One entry more than the permitted nesting, since entry 0 is the outer string.
  Level levels[kMaxStringNesting + 1];
  uint32_t depth = 0;
  levels[0] = Level{definite != 0, end};
  const uint32_t start = position_;
  uint32_t releasedTo = start;
  uint32_t at = position_;
  uint32_t used = 0;
  bool brief = true;  // a few bytes wanted next (first, or after a long skip)
  const auto stop = [this, &at](bool ok) {
    position_ = at;
    return ok;
  };
  for (;;) {
    const Level& level = levels[depth];
    // A definite string ends by position alone and must be met exactly. Several levels can end at
    // the same place; each turn of the loop closes one.
    if (level.definite && at == level.end) {
      if (depth == 0) return stop(true);
      --depth;
      continue;
    }
    size_t have = 0;
    const uint8_t* h = window.at(at, kHeaderBytes, &have, brief);
    // This test has to come before zero octets are passed over, or the end-of-contents octets
    // would be swallowed as padding and the string would never end.
    if (!level.definite) {
      if (have == 0) return stop(false);
      if (h[0] == 0) {  // end-of-contents octets
        if (have < 2 || h[1] != 0) return stop(false);
        at += 2;
        if (depth == 0) return stop(true);
        --depth;
        continue;
      }
    }
    // Zero octets before a header are passed over, as a header read does.
    while (have > 0 && h[0] == 0) {
      ++at;
      h = window.at(at, kHeaderBytes, &have);
    }
    // Only OCTET STRING segments, primitive or constructed, may appear inside the string.
    if (have < 2 || (h[0] & 0x1F) == 0x1F || (h[0] != 0x04 && h[0] != 0x24)) return stop(false);
    const bool constructed = h[0] == 0x24;
    const uint8_t first = h[1];
    uint32_t headerBytes = 2;
    uint32_t segLen = first;
    if (first == 0x80) {
      // An indefinite segment: constructed only, its end-of-contents
      // octets inside the string around it.
      if (!constructed || depth == kMaxStringNesting) return stop(false);
      at += headerBytes;
      // An indefinite segment has no end of its own, so it takes over the limit of the string
      // around it.
      levels[++depth] = Level{false, level.end};
      continue;
    }
    if (first > 0x80) {
      const uint32_t count = first & 0x7F;
      if (count > 4 || have - 2 < count) return stop(false);
      segLen = 0;
      for (uint32_t k = 0; k < count; ++k) segLen = (segLen << 8) | h[2 + k];
      headerBytes += count;
    }
    const uint32_t contentAt = at + headerBytes;
    // Compares by subtraction, because contentAt + segLen could wrap for a length near 2^32. The
    // first test keeps the subtraction itself from going below zero.
    if (contentAt > level.end || segLen > level.end - contentAt) return stop(false);
    const uint32_t segEnd = contentAt + segLen;
    if (constructed) {
      if (segLen == 0 || depth == kMaxStringNesting) return stop(false);
      at = contentAt;
      levels[++depth] = Level{true, segEnd};
      continue;
    }
    if (visit) {
      // The window may return less than the segment, so visit can be called several times for one
      // segment and must not take a call for a whole segment.
      for (uint32_t k = 0; k < segLen;) {
        size_t piece = 0;
        const uint8_t* p = window.at(contentAt + k, 1, &piece);
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, segLen - k));
        if (!visit(p, n)) return stop(false);
        k += n;
      }
    }
    at = segEnd;
    used += segLen;
    *total = used;
    brief = !visit && segLen >= kLongSegment;
    if (window.inPlace() && at - releasedTo >= kReleaseBlock) {
      // From a block behind: pages the kernel mapped again around a later
      // fault go back too.
      const uint32_t from = releasedTo - start > kReleaseBlock ? releasedTo - kReleaseBlock : start;
      MappedFile::release(data_ + from, at - from);
      releasedTo = at;
    }
  }
}

// Returns a new array that the caller frees with delete[], one byte long when the string is empty.
// On failure data stays null and n stays 0.
bool Buffer::joinSegments(uint32_t length, uint8_t definite, uint8_t** data, uint32_t* n) {
  *data = nullptr;
  *n = 0;
  // Two walks over the segments: the first checks them and adds up their
  // lengths, the second copies them into a block of exactly that size. An
  // indefinite string never holds a block as large as the rest of the input.
  const uint32_t start = position_;
  uint32_t total = 0;
  if (!walkSegments(length, definite, &total, nullptr)) return false;
  const uint32_t after = position_;
  uint8_t* out = new uint8_t[total ? total : 1];
  uint32_t used = 0;
  // Goes back to the first segment for the copying walk; the position found by the first walk is
  // restored afterwards.
  position_ = start;
  uint32_t again = 0;
  walkSegments(length, definite, &again, [out, &used](const uint8_t* p, uint32_t k) {
    std::memcpy(out + used, p, k);
    used += k;
    return true;
  });
  position_ = after;
  *data = out;
  *n = total;
  return true;
}

// Returns 0 on failure, 1 with the content described in runs, and 2 for NULL. The runs are built
// from pointers into this buffer's storage instead of a joined copy, so the storage has to stay in
// place while they are used.
uint8_t Buffer::readOctetStringRuns(OctetRuns* runs) {
  *runs = OctetRuns();
  uint8_t tag = 0, definite = 255;
  uint32_t len = 0;
  if (!readHeaderEx(&tag, &len, &definite)) return 0;
  if (tag == 5 && len == 0 && definite) return 2;
  if (tag == 0x24) {
    const uint32_t start = position_;
    uint32_t total = 0;
    // The walk runs first to check the segments and to find where they end, which an indefinite
    // header does not tell.
    if (!walkSegments(len, definite, &total, nullptr)) return 0;
    *runs = OctetRuns::segmented(data_ + start, position_ - start, definite != 0, total);
    return 1;
  }
  if (tag != 4 || !definite) return 0;
  *runs = OctetRuns(data_ + position_, len);
  position_ += len;
  return 1;
}

bool Buffer::readOctetStringAny(uint8_t expected, uint8_t** data, uint32_t* n,
                                bool joinConstructed) {
  *data = nullptr;
  *n = 0;
  uint8_t tag = 0, definite = 255;
  uint32_t len = 0;
  if (!readHeaderEx(&tag, &len, &definite)) return false;
  if (tag == 5 && len == 0 && definite) return true;
  // The 0x20 bit turns a tag into its constructed form: 04 becomes 24. Without joinConstructed
  // that form is refused below as a different tag.
  if (joinConstructed && tag == (expected | 0x20)) return joinSegments(len, definite, data, n);
  if (tag != expected || !definite) return false;
  uint8_t* out = new uint8_t[len ? len : 1];
  getBytes(out, len);
  *data = out;
  *n = len;
  return true;
}

bool Buffer::readOctetString(uint8_t** data, uint32_t* n) {
  return readOctetStringAny(4, data, n, true);
}

// The result tells who owns the data: 1 points into this buffer and must not be freed, 2 is a
// joined array that the caller frees with delete[]. NULL also returns 1, with data null. The
// pointer of case 1 is good only until the storage is replaced or freed.
uint8_t Buffer::readOctetStringInPlace(const uint8_t** data, uint32_t* n) {
  *data = nullptr;
  *n = 0;
  uint8_t tag = 0, definite = 255;
  uint32_t len = 0;
  if (!readHeaderEx(&tag, &len, &definite)) return 0;
  if (tag == 5 && len == 0 && definite) return 1;
  if (tag == 0x24) {
    uint8_t* joined = nullptr;
    if (!joinSegments(len, definite, &joined, n)) return 0;
    *data = joined;
    return 2;
  }
  if (tag != 4 || !definite) return 0;
  *data = data_ + position_;
  *n = len;
  position_ += len;
  return 1;
}

// Takes the definite form with exactly this tag; segments are not joined. NULL succeeds with null
// data, while an empty string gives a non-null array.
bool Buffer::readTaggedOctetString(uint8_t** data, uint32_t* n, uint8_t tag) {
  *data = nullptr;
  *n = 0;
  uint8_t t = 0;
  uint32_t len = 0;
  if (!readHeader(&t, &len)) return false;
  if (t == 5 && len == 0) return true;
  if (t != tag) return false;
  uint8_t* out = new uint8_t[len ? len : 1];
  getBytes(out, len);
  *data = out;
  *n = len;
  return true;
}

// The caller gets a pointer into the buffer and must not free it; a write that makes the buffer
// grow invalidates it.
bool Buffer::readTaggedOctetStringInPlace(const uint8_t** data, uint32_t* n, uint8_t tag) {
  *data = nullptr;
  *n = 0;
  uint8_t t = 0;
  uint32_t len = 0;
  if (!readHeader(&t, &len)) return false;
  if (t == 5 && len == 0) return true;
  if (t != tag) return false;
  *data = data_ + position_;
  *n = len;
  position_ += len;
  return true;
}

void Buffer::writeOctetStringText(const char* text) {
  if (!text) {
    writeAbsent();
    return;
  }
  uint32_t n = static_cast<uint32_t>(std::strlen(text));
  writeHeader(4, n);
  putBytes(reinterpret_cast<const uint8_t*>(text), n);
}

uint32_t Buffer::sizeOfOctetStringText(const char* text) const {
  if (!text) return 2;
  uint32_t n = static_cast<uint32_t>(std::strlen(text));
  return sizeOfHeader(4, n) + n;
}

bool Buffer::readOctetStringText(char** text) {
  *text = nullptr;
  uint8_t tag = 0;
  uint32_t len = 0;
  if (!readHeader(&tag, &len)) return false;
  if (tag == 5 && len == 0) return true;
  // The NUL search stays inside the data because readHeader has checked len. Text with a NUL
  // inside is refused, since the C string returned would end early.
  if (tag != 4 || hasEmbeddedNul(data_ + position_, len)) return false;
  char* out = new char[static_cast<size_t>(len) + 1];
  getBytes(reinterpret_cast<uint8_t*>(out), len);
  out[len] = 0;
  *text = out;
  return true;
}

void Buffer::writeOctetStringN(const uint8_t* data, uint32_t n) { writeOctetString(data, n); }

uint32_t Buffer::sizeOfOctetStringN(const uint8_t* data, uint32_t n) const {
  return sizeOfOctetString(data, n);
}

bool Buffer::readOctetStringN(uint8_t** data, uint32_t* n) {
  *data = nullptr;
  *n = 0;
  uint8_t tag = 0;
  uint32_t len = 0;
  if (!readHeader(&tag, &len)) return false;
  if (tag == 5 && len == 0) return true;
  if (tag != 4) return false;
  // One byte more than n is allocated and set to zero, so the data can also be used as a C string.
  // n does not count it, and embedded zeros are allowed here.
  uint8_t* out = new uint8_t[static_cast<size_t>(len) + 1];
  getBytes(out, len);
  out[len] = 0;
  *data = out;
  *n = len;
  return true;
}

void Buffer::writeTaggedText(const char* text, uint8_t tag) {
  // Null is written as an empty element with this tag, not as NULL as writeOctetStringText does.
  uint32_t n = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
  writeHeader(tag, n);
  if (n) putBytes(reinterpret_cast<const uint8_t*>(text), n);
}

uint32_t Buffer::sizeOfTaggedText(const char* text, uint8_t tag) const {
  uint32_t n = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
  return sizeOfHeader(tag, n) + n;
}

bool Buffer::readTaggedText(char** text, uint8_t tag) {
  *text = nullptr;
  uint8_t t = 0;
  uint32_t len = 0;
  if (!readHeader(&t, &len)) return false;
  if (t == 5 && len == 0) return true;
  // Text with an embedded NUL would read as a different, shorter text.
  if (t != tag || hasEmbeddedNul(data_ + position_, len)) return false;
  char* out = new char[static_cast<size_t>(len) + 1];
  getBytes(reinterpret_cast<uint8_t*>(out), len);
  out[len] = 0;
  *text = out;
  return true;
}

// --------------------------------------------------------------- INTEGER

void Buffer::writeInteger(int32_t v) { writeTaggedInteger(v, 2); }

uint32_t Buffer::sizeOfInteger(int32_t v) const { return sizeOfTaggedInteger(v, 2); }

bool Buffer::readInteger(int32_t* v) { return readTaggedInteger(v, 2); }

void Buffer::writeInteger64(int64_t v) { writeTaggedInteger64(v, 2); }

uint32_t Buffer::sizeOfInteger64(int64_t v) const { return sizeOfTaggedInteger64(v, 2); }

bool Buffer::readInteger64(int64_t* v) { return readTaggedInteger64(v, 2); }

// Writes the shortest two's complement content, high byte first. With tag 2, 300 becomes 02 02 01
// 2C and 128 becomes 02 02 00 80, where the zero keeps it positive.
void Buffer::writeTaggedInteger64(int64_t v, uint8_t tag) {
  uint32_t n = minimalIntegerBytes(v, 8);
  writeHeader(tag, n);
  for (uint32_t i = n; i > 0; --i)
    putByte(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (i - 1))));
}

uint32_t Buffer::sizeOfTaggedInteger64(int64_t v, uint8_t tag) const {
  uint32_t n = minimalIntegerBytes(v, 8);
  return sizeOfHeader(tag, n) + n;
}

void Buffer::writeTaggedInteger(int32_t v, uint8_t tag) { writeTaggedInteger64(v, tag); }

uint32_t Buffer::sizeOfTaggedInteger(int32_t v, uint8_t tag) const {
  return sizeOfTaggedInteger64(v, tag);
}

bool Buffer::readIntegerBytes(uint8_t tag, uint32_t maxBytes, int64_t* v) {
  uint8_t t = 0;
  uint32_t len = 0;
  if (!readHeader(&t, &len)) return false;
  if (t != tag || len < 1 || len > maxBytes) {
    // An integer of the wrong tag or size is passed over whole, so the position is at the next
    // element after this failure; only a failed header read leaves it in place.
    skipContent(len);
    return false;
  }
  // The first octet carries the sign and is extended to 64 bits; the others are shifted in as
  // unsigned, since shifting a negative value is not portable. FF 7F starts as -1 and ends as
  // -129. Redundant leading octets are accepted within maxBytes.
  int64_t value = static_cast<int8_t>(getByte());
  for (uint32_t i = 1; i < len; ++i)
    value = static_cast<int64_t>((static_cast<uint64_t>(value) << 8) | getByte());
  *v = value;
  return true;
}

bool Buffer::readTaggedInteger64(int64_t* v, uint8_t tag) { return readIntegerBytes(tag, 8, v); }

bool Buffer::readTaggedInteger(int32_t* v, uint8_t tag) {
  int64_t wide = 0;
  // At most four octets were read, so the narrowing below loses nothing. Five octets, such as 00
  // 80 00 00 00, are refused.
  if (!readIntegerBytes(tag, 4, &wide)) return false;
  *v = static_cast<int32_t>(wide);
  return true;
}

// ----------------------------------------------------- OBJECT IDENTIFIER

uint32_t Buffer::sizeOfObjectIdentifier(const ObjectIdentifier* oid) const {
  uint32_t n = oidContentSize(oid);
  return sizeOfHeader(6, n) + n;
}

void Buffer::writeObjectIdentifier(const ObjectIdentifier* oid) {
  writeTaggedObjectIdentifier(oid, 6);
}

void Buffer::writeTaggedObjectIdentifier(const ObjectIdentifier* oid, uint8_t tag) {
  // A null identifier still gives a well-formed element with one zero octet as content, 06 01 00
  // under the usual tag.
  const std::string content = oid ? oid->contentBytes() : std::string(1, '\0');
  writeHeader(tag, static_cast<uint32_t>(content.size()));
  putBytes(reinterpret_cast<const uint8_t*>(content.data()), static_cast<uint32_t>(content.size()));
}

bool Buffer::readObjectIdentifier(ObjectIdentifier* oid) {
  return readTaggedObjectIdentifier(oid, 6);
}

bool Buffer::readTaggedObjectIdentifier(ObjectIdentifier* oid, uint8_t tag) {
  uint8_t t = 0;
  uint32_t len = 0;
  if (!oid || !readHeader(&t, &len) || t != tag) return false;
  const uint32_t start = position_;
  // The position moves on before the content is examined, so an identifier that setContent refuses
  // is consumed as well.
  position_ += len;  // fits: readHeader checked it against the data
  return oid->setContent(data_ + start, len);
}

// ---------------------------------------------------------------- element

void Buffer::writeElement(uint32_t tag, uint32_t length, const uint8_t* content) {
  // Writes the identifier octets from the highest down: 0x7F49 gives 7F 49. With null content only
  // the header is written, and the caller then appends the length bytes it announced.
  uint32_t tb = tagBytes(tag);
  for (uint32_t i = tb; i > 0; --i) putByte(static_cast<uint8_t>(tag >> (8 * (i - 1))));
  writeLength(length);
  if (content) putBytes(content, length);
}

uint32_t Buffer::sizeOfElementHeader(uint32_t tag, uint32_t length) const {
  return tagBytes(tag) + sizeOfLength(length);
}

uint32_t Buffer::sizeOfElement(uint32_t tag, uint32_t length) const {
  return sizeOfElementHeader(tag, length) + length;
}

// ------------------------------------------------------------------ files

namespace {
// Opens path for reading, gives the descriptor to load and closes it (which
// releases any lock taken on it); 0 when the file does not open or is not
// a regular file. The open never waits: a FIFO without a writer, a
// terminal or a device (/dev/zero reads without end) is refused.
template <typename Load>
uint8_t withFileForReading(const char* path, Load&& load) {
  if (!path) return 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return 0;
  struct stat st {};
  uint8_t r = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) r = load(fd);
  ::close(fd);
  return r;
}
}  // namespace

uint8_t Buffer::loadFile(const char* path) {
  return withFileForReading(path, [this](int fd) { return loadFd(fd); });
}

uint8_t Buffer::loadFileLocked(const char* path) {
  // The shared lock is held for the whole read and goes when withFileForReading closes the
  // descriptor. Without the lock nothing is read.
  return withFileForReading(
      path, [this](int fd) -> uint8_t { return lockWhole(fd, F_RDLCK) ? loadFd(fd) : 0; });
}

// Replaces the content with everything from the descriptor's offset to its end and returns 255, or
// 0 on failure. A regular file has to be at its start: from a later offset fewer bytes arrive than
// its size, which counts as truncated. Other descriptors are read until they end.
uint8_t Buffer::loadFd(int fd) {
  constexpr uint32_t kReadBlock = 1u << 20;
  if (fd < 0) return 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  bool regular = S_ISREG(st.st_mode);
  if (regular && static_cast<uint64_t>(st.st_size) > kMaxCapacity) return 0;
  uint32_t size = regular ? static_cast<uint32_t>(st.st_size) : 0;
  position_ = 0;
  length_ = 0;
  // The length was set to 0 above so that the old content is not copied into a new block. The file
  // size is the first guess for the capacity, and a larger existing capacity is kept.
  makeOwned(size > capacity_ ? size : (capacity_ ? capacity_ : kStep));
  for (;;) {
    if (length_ >= capacity_ && regular && length_ == size) {
      // The whole file is in: look for its end without doubling the
      // buffer (a large file would otherwise be held twice).
      uint8_t probe;
      ssize_t r = ::read(fd, &probe, 1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (r == 0) break;
      // The file has grown since its size was taken. The capacity doubles, with 4096 as the
      // smallest step, and the probed byte is stored, as it has already left the descriptor.
      uint64_t want = uint64_t(capacity_) + (capacity_ < kStep ? kStep : capacity_);
      if (want > kMaxCapacity) want = kMaxCapacity;
      if (want <= capacity_) return 0;  // too large
      reserve(static_cast<uint32_t>(want));
      data_[length_++] = probe;
      continue;
    }
    if (length_ >= capacity_) {
      uint64_t want = uint64_t(capacity_) + (capacity_ < kStep ? kStep : capacity_);
      if (want > kMaxCapacity) want = kMaxCapacity;
      if (want <= capacity_) return 0;  // too large
      reserve(static_cast<uint32_t>(want));
    }
    // Large reads: a page at a time costs a call per 4 KiB.
    uint32_t room = capacity_ - length_;
    ssize_t r = ::read(fd, data_ + length_, room < kReadBlock ? room : kReadBlock);
    if (r < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (r == 0) break;
    length_ += static_cast<uint32_t>(r);
  }
  // A regular file that ended before its size was truncated under us.
  if (regular && length_ < size) return 0;
  return 255;
}

// Writes the whole content whatever the read position was. The position ends at the length on
// success and at 0 after a failed write.
uint8_t Buffer::saveFd(int fd) {
  if (fd < 0) return 0;
  position_ = 0;
  if (!writeAll(fd, data_, length_)) return 0;
  position_ = length_;
  return 255;
}

using foundation_detail::atomicWrite;

uint8_t Buffer::saveFile(const char* path, unsigned mode) {
  return atomicWrite(path, mode, [this](int fd) { return saveFd(fd) == 255; });
}

// The pieces that produce hands over go straight to the descriptor, so an output larger than
// memory can be saved. This buffer's own content is not used.
uint8_t Buffer::saveFileWith(const char* path, unsigned mode, const std::function<bool(const Put&)>& produce) {
  return atomicWrite(path, mode, [&](int fd) {
    return produce([fd](std::string_view piece) {
      return writeAll(fd, reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    });
  });
}

uint8_t Buffer::saveFileLocked(const char* path, unsigned mode) {
  return saveFileLockedWith(path, mode, [this](int fd) { return saveFd(fd) == 255; });
}

uint8_t Buffer::saveFileLockedWith(const char* path, unsigned mode,
                                   const std::function<bool(int)>& writer) {
  if (!path || !writer) return 0;
  // The lock is taken on the file as it is; a file made only to hold the
  // lock goes again when the save fails.
  // Only a regular file is replaced: the open of a FIFO (or a link to one)
  // in its place fails or is refused at once instead of waiting for a
  // reader.
  // A writer that waited while another replaced the file holds the lock of
  // a file no longer at path: it takes the lock again on the file there, so
  // that a reader of the file under the lock (a read-merge-write) reads
  // what the last writer wrote.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // O_EXCL tells a file made here from one that was there before; only the former may be removed
    // when the save fails.
    bool created = true;
    int lockFd =
        ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
    if (lockFd < 0 && errno == EEXIST) {
      created = false;
      lockFd = ::open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      struct stat st {};
      if (lockFd >= 0 && (::fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(lockFd);
        return 0;
      }
    }
    if (lockFd < 0) return 0;
    if (!lockWhole(lockFd, F_WRLCK)) {
      if (created) ::unlink(path);
      ::close(lockFd);
      return 0;
    }
    struct stat held {}, now {};
    // Compares device and inode of the locked file with what path names now. A difference, or no
    // file there at all, means that another writer replaced or removed it during the wait, and the
    // lock protects nothing at path.
    if (::fstat(lockFd, &held) != 0 || ::lstat(path, &now) != 0 || held.st_dev != now.st_dev ||
        held.st_ino != now.st_ino) {
      ::close(lockFd);
      continue;
    }
    uint8_t r = atomicWrite(path, mode, writer);
    // Removed while the lock is still held. A writer waiting for the lock then finds the file gone
    // from path and starts another attempt.
    if (!r && created) ::unlink(path);
    ::close(lockFd);
    return r;
  }
  // Reached only when every attempt locked a file that had been replaced in the meantime.
  errno = EBUSY;
  return 0;
}

// Appends exactly n bytes or reports 0. length_ moves only after all of them have arrived, so a
// partial read does not become content.
uint8_t Buffer::appendFromFd(int fd, uint32_t n) {
  if (fd < 0) return 0;
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < n) return 0;
  uint64_t need = uint64_t(length_) + n;
  if (need > kMaxCapacity) return 0;
  if (!owned_ || need > capacity_) makeOwned(static_cast<uint32_t>(need));
  // Reading starts one byte before the current offset, so the byte last taken from the descriptor
  // is the first one appended. A descriptor at offset 0 fails here.
  if (lseek(fd, -1, SEEK_CUR) < 0) return 0;
  uint32_t got = 0;
  const uint32_t page = systemPageSize();
  while (got < n) {
    uint32_t want = n - got < page ? n - got : page;
    ssize_t r = ::read(fd, data_ + length_ + got, want);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    got += static_cast<uint32_t>(r);
  }
  length_ += n;
  return 255;
}

uint8_t Buffer::loadPemFile(const char* path, char* label, uint32_t labelCapacity) {
  return withFileForReading(path, [&](int fd) { return loadPemFd(fd, label, labelCapacity); });
}

uint8_t Buffer::loadPemFd(int fd, char* label, uint32_t labelCapacity) {
  if (fd < 0 || !loadFd(fd)) return 0;
  return loadPemText(label, labelCapacity);
}

// Finds where the Base64 body starts and, for armoured text, where the label lies. It fails only
// for text that starts with a dash but not with a BEGIN line; with no BEGIN line found it reports
// bare Base64 from the first byte that is not a line break.
bool Buffer::findPemBody(const char* t, size_t n, size_t* bodyStart, bool* armoured, size_t* labelAt,
                         size_t* labelEnd) {
  static const char kBegin[] = "-----BEGIN ";
  constexpr size_t kBeginLen = sizeof(kBegin) - 1;
  size_t i = 0;
  while (i < n && (t[i] == '\r' || t[i] == '\n')) ++i;
  *bodyStart = *labelAt = *labelEnd = i;
  *armoured = false;
  size_t begin = n;  // the BEGIN line, when there is one
  if (i < n && t[i] == '-') {
    if (n - i < kBeginLen || std::memcmp(t + i, kBegin, kBeginLen) != 0) return false;
    begin = i;
  } else {
    // A BEGIN line after explanatory text: the first one that starts a line.
    const size_t limit = std::min(n, i + kPemPreambleBytes + kBeginLen);
    for (size_t at = i; at < limit;) {
      const void* hit = memmem(t + at, limit - at, kBegin, kBeginLen);
      if (!hit) break;
      const size_t k = static_cast<size_t>(static_cast<const char*>(hit) - t);
      // The byte before the hit exists: the text at i does not start with a dash, so k is greater
      // than i. A BEGIN inside a line is passed over.
      if (t[k - 1] == '\n' || t[k - 1] == '\r') {
        begin = k;
        break;
      }
      at = k + 1;
    }
  }
  if (begin == n) return true;  // bare Base64
  // The label runs to the next dash or line end: in -----BEGIN X----- it starts at offset 11 and
  // ends at 12. The body then starts at the line break after the rest of that line.
  size_t l = begin + kBeginLen, le = l;
  while (le < n && t[le] != '-' && t[le] != '\r' && t[le] != '\n') ++le;
  *armoured = true;
  *labelAt = l;
  *labelEnd = le;
  while (le < n && t[le] != '\r' && t[le] != '\n') ++le;
  *bodyStart = le;
  return true;
}

uint8_t Buffer::loadPemText(char* label, uint32_t labelCapacity) {
  const char* t = reinterpret_cast<const char*>(data_);
  uint32_t n = length_;
  // Every failure empties the buffer, so text that was not decoded is not taken for data.
  auto fail = [this]() -> uint8_t {
    length_ = 0;
    position_ = 0;
    return 0;
  };
  size_t start = 0, labelAt = 0, labelEnd = 0;
  bool armoured = false;
  if (!t || !findPemBody(t, n, &start, &armoured, &labelAt, &labelEnd)) return fail();
  if (label && armoured) {
    // The terminating zero has to fit as well: a label of 11 characters needs a capacity of 12.
    // With bare Base64 the label is left as the caller had it.
    if (labelEnd - labelAt + 1 > labelCapacity) return fail();
    std::memcpy(label, t + labelAt, labelEnd - labelAt);
    label[labelEnd - labelAt] = 0;
  }
  const uint32_t bodyStart = static_cast<uint32_t>(start);
  // The body ends at the first dash, which starts the END line. When there is none it runs to the
  // end of the text.
  uint32_t bodyEnd = bodyStart;
  while (bodyEnd < n && t[bodyEnd] != '-') ++bodyEnd;
  uint32_t outLen = 0;
  uint8_t* decoded = base64Decode(t + bodyStart, bodyEnd - bodyStart, &outLen);
  if (!decoded) return fail();
  clear();
  putBytes(decoded, outLen);  // copies a borrowed view before writing
  // The decoded bytes may be a private key, so this copy is cleared before it is freed.
  OPENSSL_cleanse(decoded, outLen);
  delete[] decoded;
  return 255;
}

uint8_t Buffer::loadPemFileStream(const char* path, char* label, uint32_t labelCapacity) {
  return withFileForReading(path, [&](int fd) { return loadPemStream(fd, label, labelCapacity); });
}

// Reads one PEM block and stops after its END line, so with a regular file the next call goes on
// with the next block. The buffer first gathers the Base64 text and then takes the decoded bytes.
// No leading explanatory text is allowed here, unlike in findPemBody.
uint8_t Buffer::loadPemStream(int fd, char* label, uint32_t labelCapacity) {
  if (fd < 0) return 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxCapacity) return 0;
  if (S_ISREG(st.st_mode) && static_cast<uint32_t>(st.st_size) > capacity_)
    reserve(static_cast<uint32_t>(st.st_size));
  position_ = 0;
  length_ = 0;
  ByteReader in(fd, S_ISREG(st.st_mode));
  uint8_t c = 0;
  int r;
  while ((r = in.get(&c)) == 1 && (c == '\r' || c == '\n')) {
  }
  // A zero byte first, or an input with nothing but line breaks, is not PEM.
  if (r != 1 || c == 0) return 0;
  auto skipLine = [&in]() -> bool {
    uint8_t x = 0;
    int rr;
    while ((rr = in.get(&x)) == 1 && x != '\n') {
    }
    return rr >= 0;
  };
  if (c == '-') {
    if (label) {
      // The first of the five dashes is already consumed, so ten characters remain to be compared.
      static const char kRest[] = "----BEGIN ";
      for (int k = 0; k < 10; ++k) {
        if (in.get(&c) != 1 || c != static_cast<uint8_t>(kRest[k])) return 0;
      }
      uint32_t used = 0;
      bool lineDone = false;
      for (;;) {
        r = in.get(&c);
        // The line break has been consumed here, and skipping a line now would lose the first line
        // of Base64.
        if (r != 1 || c == '\n') {
          lineDone = true;
          break;
        }
        if (c == '-' || c == '\r') break;
        // Keeps one place free for the terminating zero written after the loop.
        if (used + 1 >= labelCapacity) return 0;
        label[used++] = static_cast<char>(c);
      }
      if (labelCapacity) label[used] = 0;
      if (!lineDone && !skipLine()) return 0;
    } else if (!skipLine()) {
      return 0;
    }
  } else {
    // Bare Base64: the byte read to look for a dash is the first one of the body.
    putByte(c);
  }
  for (;;) {
    r = in.get(&c);
    if (r < 0) return 0;
    if (r == 0) break;
    if (c == '-') {
      // Consumes the rest of the END line, which leaves the descriptor at the start of whatever
      // follows.
      if (!skipLine()) return 0;
      break;
    }
    putByte(c);
  }
  uint32_t outLen = 0;
  uint8_t* decoded = base64Decode(reinterpret_cast<const char*>(data_), length_, &outLen);
  if (!decoded) return 0;
  length_ = 0;
  putBytes(decoded, outLen);
  OPENSSL_cleanse(decoded, outLen);
  delete[] decoded;
  return 255;
}

// Without a label the output is bare Base64 in lines of 64 characters, with no BEGIN and END
// lines. Line ends are CR LF.
uint8_t Buffer::writePemFd(int fd, const char* label) {
  if (fd < 0) return 0;
  char* b64 = base64Encode(data_ ? data_ : reinterpret_cast<const uint8_t*>(""), length_);
  if (!b64) return 0;
  size_t len = std::strlen(b64);
  std::string out;
  out.reserve(len + len / 32 + 2 * (label ? std::strlen(label) : 0) + 64);
  if (label) out += std::string("-----BEGIN ") + label + "-----\r\n";
  for (size_t i = 0; i < len; i += 64) {
    out.append(b64 + i, len - i < 64 ? len - i : 64);
    out += "\r\n";
  }
  if (label) out += std::string("-----END ") + label + "-----\r\n";
  // The text may carry a key: no copy of it stays behind.
  OPENSSL_cleanse(b64, len);
  delete[] b64;
  const bool written = writeAll(fd, reinterpret_cast<const uint8_t*>(out.data()), out.size());
  OPENSSL_cleanse(out.data(), out.size());
  return written ? 255 : 0;
}

uint8_t Buffer::savePemFile(const char* path, const char* label, unsigned mode) {
  return atomicWrite(path, mode, [this, label](int fd) { return writePemFd(fd, label) == 255; });
}
