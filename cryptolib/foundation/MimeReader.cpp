/*
 * Splits a multipart MIME file into its parts in one forward pass. Opening reads the top header
 * block and takes the boundary from it; nextPart() then moves to a part and loads its headers, and
 * either readPart() copies the body or locatePart() only measures it. Both run scanBody(), which
 * stops at the next boundary line and leaves it in lines_[0], where nextPart() looks first. All of
 * them share one read buffer and position, so a body once passed cannot be read again without
 * reopening.
 */
#include "MimeReader.h"

#include "Base64.h"
#include "Buffer.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr uint64_t kLargestPart = 0xFFFFFFFFu;  // a Buffer's length is 32-bit

bool startsWithNoCase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

const char* skipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Copies at most capacity - 1 characters of src and terminates dst.
void copyCut(char* dst, size_t capacity, const char* src, size_t n) {
  // capacity must be at least 1: it is unsigned, and 0 - 1 would wrap to a huge limit.
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}
}  // namespace

MimeReader::MimeReader() {
  std::memset(lines_, 0, sizeof lines_);
  version_[0] = '\0';
  marker_[0] = '\0';
}

MimeReader::~MimeReader() {
  close();
  delete[] in_;
}

void MimeReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Equal positions mean an empty buffer, so the next refill() starts at file offset 0. The buffer
  // itself is kept for the next open.
  pos_ = fill_ = 0;
  consumed_ = 0;
  readError_ = false;
}

uint8_t MimeReader::open(const char* path) {
  close();
  // Never waits on the open: only a regular file is read.
  fd_ = path ? ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY) : -1;
  // A failed open goes through here too, so the headers and boundary of an earlier file are
  // cleared.
  return start();
}

uint8_t MimeReader::openDescriptor(int fd) {
  close();
  fd_ = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return start();
}

uint8_t MimeReader::start() {
  version_[0] = '\0';
  marker_[0] = '\0';
  markerLength_ = 0;
  base64_ = 0;
  for (auto& line : lines_) line[0] = '\0';
  if (!in_) in_ = new (std::nothrow) char[kReadChunk];
  if (fd_ < 0 || !in_) {
    close();
    return 0;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return 0;
  }

  readHeaders();
  for (int i = 0; i < kHeaderLines && lines_[i][0]; ++i) {
    const char* line = lines_[i];
    if (startsWithNoCase(line, "Mime-Version:")) {
      const char* v = skipBlanks(line + 13);
      copyCut(version_, sizeof version_, v, std::strlen(v));
    } else if (startsWithNoCase(line, "Content-Type:")) {
      const char* rest = skipBlanks(line + 13);
      const char* b = findSubstringNoCase(rest, "boundary=");
      // Header lines are stored as they stand, not unfolded, so a boundary folded onto the next
      // line is looked for there, one line ahead at most.
      if (!b && i + 1 < kHeaderLines && lines_[i + 1][0])
        b = findSubstringNoCase(skipBlanks(lines_[i + 1]), "boundary=");
      if (b) takeBoundary(b + 9);
    }
  }
  return 255;
}

// The boundary parameter: a quoted string, or a token that ends at ";", a
// blank or the end of the line (RFC 2045).
void MimeReader::takeBoundary(const char* value) {
  marker_[0] = '\0';
  markerLength_ = 0;
  const char* start = value;
  size_t n = 0;
  if (*value == '"') {
    start = value + 1;
    const char* close = std::strchr(start, '"');
    if (!close) return;
    n = static_cast<size_t>(close - start);
  } else {
    n = std::strcspn(value, "; \t");
  }
  // A boundary that is too long is refused, not cut, as a cut one would match other lines. For
  // "abc" the marker becomes --abc, length 5.
  if (n == 0 || n > kMaxBoundary) return;
  marker_[0] = marker_[1] = '-';
  std::memcpy(marker_ + 2, start, n);
  marker_[n + 2] = '\0';
  markerLength_ = static_cast<uint32_t>(n + 2);
}

bool MimeReader::refill() {
  if (fd_ < 0 || readError_) return false;
  for (;;) {
    // Read by offset: a descriptor shared with the caller is left where
    // it stands.
    ssize_t r = ::pread(fd_, in_, kReadChunk, static_cast<off_t>(consumed_));
    if (r < 0 && errno == EINTR) continue;
    // The end of the file and an error both return false; only this flag, which stays set until
    // close(), tells them apart.
    if (r < 0) readError_ = true;
    if (r <= 0) return false;
    pos_ = 0;
    fill_ = static_cast<size_t>(r);
    // consumed_ counts bytes loaded, not bytes used: with consumed_ 1000, fill_ 1000 and pos_ 300,
    // the next byte is at offset 300.
    consumed_ += static_cast<uint64_t>(r);
    return true;
  }
}

// Returns 0 only when no byte is left; an empty line gives 255 and an empty dst. A line that is
// too long is consumed whole but stored cut.
uint8_t MimeReader::readLine(char* dst) {
  size_t stored = 0, total = 0;
  int last = -1;
  int c = getByte();
  if (c < 0) {
    dst[0] = '\0';
    return 0;
  }
  while (c >= 0 && c != '\n') {
    if (stored < kLineCapacity - 1) dst[stored++] = static_cast<char>(c);
    ++total;
    last = c;
    c = getByte();
  }
  // The CR is dropped only if the whole line was stored; in a cut line the last stored character
  // is not that CR. A bare CRLF thus becomes the empty line that ends a header block.
  if (last == '\r' && stored == total) --stored;
  dst[stored] = '\0';
  return 255;
}

void MimeReader::readHeaders() {
  for (auto& line : lines_) line[0] = '\0';
  for (auto& line : lines_)
    if (!readLine(line) || !line[0]) return;
  // More lines than slots: the rest of the block is read and dropped.
  char scratch[kLineCapacity];
  while (readLine(scratch) && scratch[0]) {
  }
}

// Matches by prefix and returns a pointer into lines_, which the next nextPart() overwrites.
const char* MimeReader::findHeader(const char* name) const {
  if (!name) return nullptr;
  for (int i = 0; i < kHeaderLines && lines_[i][0]; ++i)
    if (startsWithNoCase(lines_[i], name)) return lines_[i];
  return nullptr;
}

uint8_t MimeReader::nextPart() {
  if (markerLength_ == 0 || !lines_[0][0]) return 0;
  if (std::strncmp(lines_[0], marker_, markerLength_) != 0) {
    for (;;) {
      if (!readLine(lines_[0]) || !lines_[0][0]) return 0;
      if (std::strncmp(lines_[0], marker_, markerLength_) == 0) break;
    }
  }
  readHeaders();
  return 255;
}

uint8_t MimeReader::partIsBase64() {
  static const char kName[] = "Content-Transfer-Encoding";
  char* line = nullptr;
  for (int i = 0; i < kHeaderLines && lines_[i][0] && !line; ++i)
    if (startsWithNoCase(lines_[i], kName)) line = lines_[i];
  if (!line) return 0;
  char* value = line + sizeof kName - 1;
  // Lowered in place, because strstr() minds case; findHeader() shows the lowered value
  // afterwards.
  for (char* p = value; *p; ++p)
    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return std::strstr(value, "base64") ? 255 : 0;
}

bool MimeReader::appendBody(Buffer* out, const uint8_t* bytes, size_t n) {
  if (n == 0) return true;
  if (counting_) {
    if (counting_->n == 0) counting_->first = bytes[0];
    // Keeps the last two bytes across calls: "ab\r" followed by "\n" leaves CR and LF, as if they
    // had come together.
    counting_->last[0] = n >= 2 ? bytes[n - 2] : counting_->last[1];
    counting_->last[1] = bytes[n - 1];
    counting_->n += n;
    return true;
  }
  uint64_t need = uint64_t(out->getLength()) + n;
  if (need > kLargestPart) return false;
  if (need > out->getCapacity()) {
    // Grown by half again at least: a file that grows while it is read
    // must not cost a copy per chunk.
    uint64_t grown = uint64_t(out->getCapacity()) + out->getCapacity() / 2;
    out->reserve(static_cast<uint32_t>(grown > need && grown <= kLargestPart ? grown : need));
  }
  out->append(bytes, static_cast<uint32_t>(n));
  return true;
}

// Expects the caller to have consumed a '-' at a line start. Bytes read on trial are kept in
// testBytes_, since a refill overwrites in_ and they could not be handed back.
uint8_t MimeReader::matchBoundary(Buffer* out) {
  testBytes_.assign(1, '-');
  bool boundary = false;
  if (markerLength_ >= 3) {
    uint32_t i = 1;
    for (; i < markerLength_; ++i) {
      int c = getByte();
      if (c < 0) break;
      testBytes_.push_back(static_cast<char>(c));
      if (c != static_cast<unsigned char>(marker_[i])) break;
    }
    if (i == markerLength_) {
      for (;;) {
        int c = getByte();
        if (c < 0 || c == '\n') {
          boundary = true;
          break;
        }
        testBytes_.push_back(static_cast<char>(c));
        if (c == ' ' || c == '\t') continue;
        // After the marker and any blanks, only "--", CRLF, LF or the end of input makes a
        // boundary, so --abcd is body when the marker is --abc.
        if (c == '-' || c == '\r') {
          int d = getByte();
          if (d < 0 && c == '\r') boundary = true;
          if (d < 0) break;
          testBytes_.push_back(static_cast<char>(d));
          boundary = (c == '-' && d == '-') || (c == '\r' && d == '\n');
        }
        break;
      }
    }
  }
  if (boundary) {
    // nextPart() finds the boundary line here and goes on at once.
    copyCut(lines_[0], kLineCapacity, testBytes_.data(), testBytes_.size());
    return 255;
  }
  // What is no boundary is body: it must not pass for a boundary line later.
  lines_[0][0] = '\0';
  if (!appendBody(out, reinterpret_cast<const uint8_t*>(testBytes_.data()), testBytes_.size()))
    throw std::bad_alloc();
  return 0;
}

bool MimeReader::scanBody(Buffer* out) {
  bool lineStart = true;
  for (;;) {
    if (pos_ == fill_ && !refill()) return false;
    if (lineStart) {
      if (in_[pos_] == '-') {
        ++pos_;
        if (matchBoundary(out)) return true;
        // A failed trial may have swallowed the line's LF; the next byte then starts a line and
        // may open a boundary.
        lineStart = testBytes_.back() == '\n';
        continue;
      }
      lineStart = false;
    }
    const char* from = in_ + pos_;
    const void* lf = std::memchr(from, '\n', fill_ - pos_);
    const size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - from) + 1 : fill_ - pos_;
    if (!appendBody(out, reinterpret_cast<const uint8_t*>(from), n)) throw std::bad_alloc();
    pos_ += n;
    lineStart = lf != nullptr;
  }
}

uint8_t MimeReader::locatePart(uint64_t* offset, uint64_t* length) {
  if (fd_ < 0 || readError_) return 0;
  base64_ = partIsBase64();
  const uint64_t start = consumed_ - (fill_ - pos_);
  BodyCount count;
  counting_ = &count;
  const bool atBoundary = scanBody(nullptr);  // counting never throws
  counting_ = nullptr;
  if (readError_) return 0;
  uint64_t n = count.n;
  // The line break before a boundary belongs to the boundary, not the body. A body ended by the
  // end of input keeps its last one.
  if (atBoundary && n > 0 && count.last[1] == '\n') {
    --n;
    if (n > 0 && count.last[0] == '\r') --n;
  }
  // Base64 of data starting with 0x30, the DER SEQUENCE tag, begins with 'M' (0x30 >> 2 is 12), so
  // such a body counts as base64 without a header saying so.
  if (atBoundary && !base64_ && n > 0 && count.first == 'M') base64_ = 255;
  *offset = start;
  *length = n;
  return 255;
}

uint8_t MimeReader::readPart(Buffer* out) {
  if (!out || fd_ < 0 || readError_) return 0;
  struct stat st {};
  if (fstat(fd_, &st) != 0) return 0;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > kLargestPart) return 0;
  const uint32_t start = out->getLength();
  base64_ = partIsBase64();
  bool atBoundary = false;
  try {
    const uint64_t at = consumed_ - (fill_ - pos_);
    // The rest of the file bounds the part: with size 1000, at 300 and 50 bytes already in out,
    // 750 are reserved up front.
    const uint64_t need = start + (size > at ? size - at : 0);
    if (need > kLargestPart) return 0;
    if (need > out->getCapacity()) out->reserve(static_cast<uint32_t>(need));
    atBoundary = scanBody(out);
  } catch (const std::bad_alloc&) {
    // On failure out goes back to the length it came with; its earlier bytes stay.
    out->setLength(start);
    return 0;
  }
  if (readError_) {
    out->setLength(start);
    return 0;
  }
  if (atBoundary) {
    uint32_t end = out->getLength();
    const uint8_t* d = out->getData();
    if (end > start && d[end - 1] == '\n') {
      --end;
      if (end > start && d[end - 1] == '\r') --end;
    }
    out->setLength(end);
    if (!base64_ && end > start && d[start] == 'M') base64_ = 255;
  }
  return 255;
}
