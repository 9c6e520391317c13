// Input kind detection: the first bytes, then the DER headers.
#include "InputKind.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "Buffer.h"

namespace verify {

namespace {

// Where the walk reads: bytes by offset, from memory or from a file (read
// in windows, as far as the walk goes).
class Source {
 public:
  virtual ~Source() = default;
  virtual size_t size() const = 0;
  // False past the end or on a read error.
  virtual bool byteAt(size_t offset, uint8_t* b) = 0;
};

class MemorySource : public Source {
 public:
  MemorySource(const uint8_t* bytes, size_t n) : bytes_(bytes), n_(n) {}
  size_t size() const override { return n_; }
  bool byteAt(size_t offset, uint8_t* b) override {
    if (offset >= n_) return false;
    *b = bytes_[offset];
    return true;
  }

 private:
  const uint8_t* bytes_;
  size_t n_;
};

// The first bytes of a longer whole: offsets past them are not known.
class HeadSource : public Source {
 public:
  HeadSource(const uint8_t* bytes, size_t n, size_t size) : bytes_(bytes), n_(n), size_(size) {}
  size_t size() const override { return size_; }
  bool byteAt(size_t offset, uint8_t* b) override {
    if (offset >= n_) return false;
    *b = bytes_[offset];
    return true;
  }

 private:
  const uint8_t* bytes_;
  size_t n_, size_;
};

class FileSource : public Source {
 public:
  static constexpr size_t kWindow = 16 * 1024;
  // The window is no larger than the file.
  FileSource(int fd, size_t size) : fd_(fd), size_(size), window_(std::min(kWindow, size)) {}
  size_t size() const override { return size_; }
  bool byteAt(size_t offset, uint8_t* b) override {
    if (offset >= size_) return false;
    if (!loaded_ || offset < start_ || offset >= start_ + have_) {
      if (!load(offset)) return false;
    }
    *b = window_[offset - start_];
    return true;
  }

 private:
  bool load(size_t offset) {
    loaded_ = false;
    size_t got = 0;
    const size_t want = std::min(kWindow, size_ - offset);
    while (got < want) {
      ssize_t r = ::pread(fd_, window_.data() + got, want - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got == 0) return false;
    start_ = offset;
    have_ = got;
    loaded_ = true;
    return true;
  }

  int fd_;
  size_t size_;
  std::vector<uint8_t> window_;
  size_t start_ = 0, have_ = 0;
  bool loaded_ = false;
};

struct Header {
  uint8_t tag = 0;
  bool definite = true;
  uint64_t length = 0;  // content length when definite
  size_t contentStart = 0;
};

// Deepest nesting of indefinite-length elements skipped.
constexpr int kMaxDepth = 32;

bool readHeader(Source& s, size_t offset, Header* h) {
  uint8_t tag, first;
  if (!s.byteAt(offset, &tag) || (tag & 0x1F) == 0x1F) return false;
  if (!s.byteAt(offset + 1, &first)) return false;
  h->tag = tag;
  size_t at = offset + 2;
  if (first < 0x80) {
    h->definite = true;
    h->length = first;
  } else if (first == 0x80) {
    if (!(tag & 0x20)) return false;  // only constructed elements may be indefinite
    h->definite = false;
    h->length = 0;
  } else {
    const int n = first & 0x7F;
    if (n > 8) return false;
    uint64_t len = 0;
    for (int i = 0; i < n; ++i) {
      uint8_t b;
      if (!s.byteAt(at++, &b)) return false;
      len = (len << 8) | b;
    }
    h->definite = true;
    h->length = len;
  }
  h->contentStart = at;
  if (h->definite && h->length > s.size() - std::min(s.size(), at)) return false;
  return true;
}

// The offset after the element at offset; false when it does not decode.
bool skipElement(Source& s, size_t offset, int depth, size_t* end) {
  Header h;
  if (!readHeader(s, offset, &h)) return false;
  if (h.definite) {
    *end = h.contentStart + static_cast<size_t>(h.length);
    return true;
  }
  if (depth >= kMaxDepth) return false;
  size_t at = h.contentStart;
  while (true) {
    uint8_t a, b;
    if (!s.byteAt(at, &a) || !s.byteAt(at + 1, &b)) return false;
    if (a == 0 && b == 0) {
      *end = at + 2;
      return true;
    }
    if (!skipElement(s, at, depth + 1, &at)) return false;
  }
}

// The DER body of an OBJECT IDENTIFIER at offset, and the offset after it.
bool readOid(Source& s, size_t offset, std::vector<uint8_t>* body, size_t* end) {
  Header h;
  if (!readHeader(s, offset, &h) || h.tag != 0x06 || !h.definite || h.length == 0 ||
      h.length > 64)
    return false;
  body->clear();
  for (size_t i = 0; i < h.length; ++i) {
    uint8_t b;
    if (!s.byteAt(h.contentStart + i, &b)) return false;
    body->push_back(b);
  }
  *end = h.contentStart + static_cast<size_t>(h.length);
  return true;
}

bool oidIs(const std::vector<uint8_t>& body, std::initializer_list<uint8_t> expected) {
  return body.size() == expected.size() && std::equal(body.begin(), body.end(), expected.begin());
}

// 1.2.840.113549.1.7.x and 1.2.840.113549.1.9.16.1.31
bool isPkcs7Type(const std::vector<uint8_t>& body, uint8_t x) {
  return oidIs(body, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, x});
}
bool isTimeStampedData(const std::vector<uint8_t>& body) {
  return oidIs(body, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x1F});
}

// Whether the signed data's content element at offset (a SEQUENCE of the
// content type and an optional [0] content) holds the content.
bool holdsContent(Source& s, size_t offset) {
  Header encap;
  std::vector<uint8_t> oid;
  size_t at;
  if (!readHeader(s, offset, &encap) || encap.tag != 0x30 || !readOid(s, encap.contentStart, &oid, &at))
    return true;  // not told: taken as carried
  if (encap.definite && at >= encap.contentStart + static_cast<size_t>(encap.length)) return false;
  uint8_t a, b;
  if (!encap.definite && s.byteAt(at, &a) && s.byteAt(at + 1, &b) && a == 0 && b == 0) return false;
  return true;
}

// Steps on the DER: ContentInfo, [0], SignedData, its version and, for
// version 3 or 4, the content type of its encapsulated content. With
// carriesContent, a signed data says there whether its content is in it
// (false only for one that is plainly detached).
uint8_t walkContentInfo(Source& s, bool* carriesContent = nullptr) {
  Header outer;
  if (!readHeader(s, 0, &outer) || outer.tag != 0x30) return kKindUnknown;
  uint8_t next;
  if (!s.byteAt(outer.contentStart, &next)) return kKindUnknown;
  if (next == 0x30) return kKindTimeStampReply;
  std::vector<uint8_t> oid;
  size_t at;
  if (!readOid(s, outer.contentStart, &oid, &at)) return kKindUnknown;
  if (isTimeStampedData(oid)) return kKindTimeStampedData;
  if (!isPkcs7Type(oid, 2)) return kKindUnknown;
  Header explicitTag, signedData, version;
  if (!readHeader(s, at, &explicitTag) || explicitTag.tag != 0xA0) return kKindUnknown;
  if (!readHeader(s, explicitTag.contentStart, &signedData) || signedData.tag != 0x30)
    return kKindUnknown;
  if (!readHeader(s, signedData.contentStart, &version) || version.tag != 0x02 ||
      !version.definite || version.length == 0 || version.length > 4)
    return kKindUnknown;
  uint32_t v = 0;
  for (size_t i = 0; i < version.length; ++i) {
    uint8_t b;
    if (!s.byteAt(version.contentStart + i, &b)) return kKindUnknown;
    v = (v << 8) | b;
  }
  if (v != 1 && v != 3 && v != 4) return kKindUnknown;
  at = version.contentStart + static_cast<size_t>(version.length);
  Header digestAlgorithms, encap;
  const bool walked = readHeader(s, at, &digestAlgorithms) && digestAlgorithms.tag == 0x31 &&
                      skipElement(s, at, 0, &at);
  if (carriesContent) *carriesContent = !walked || holdsContent(s, at);
  if (v == 1) return kKindPkcs7;
  if (!walked) return kKindUnknown;
  if (!readHeader(s, at, &encap) || encap.tag != 0x30) return kKindUnknown;
  if (!readOid(s, encap.contentStart, &oid, &at)) return kKindUnknown;
  return isPkcs7Type(oid, 1) || isPkcs7Type(oid, 2) ? kKindCms : kKindTimeStampToken;
}

bool contains(const uint8_t* bytes, size_t n, const char* text) {
  return memmem(bytes, n, text, std::strlen(text)) != nullptr;
}

bool containsNoCase(const uint8_t* bytes, size_t n, const char* text) {
  const size_t k = std::strlen(text);
  for (size_t i = 0; i + k <= n; ++i)
    if (strncasecmp(reinterpret_cast<const char*>(bytes + i), text, k) == 0) return true;
  return false;
}

bool startsWith(const uint8_t* bytes, size_t n, const char* text) {
  const size_t k = std::strlen(text);
  return n >= k && std::memcmp(bytes, text, k) == 0;
}

// The head of XML in the other forms XML 1.0 lets a document take
// (section 4.3.3, appendix F), as ASCII text up to its first other
// character: after a UTF-8 byte-order mark, or UTF-16 in either byte
// order with its mark or opening with "<?" (a declaration). Empty for
// anything else.
std::string asciiOfMarkedHead(const uint8_t* head, size_t n) {
  if (n >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
    return std::string(reinterpret_cast<const char*>(head) + 3, n - 3);
  bool little;
  size_t from = 2;
  if (n >= 2 && head[0] == 0xFF && head[1] == 0xFE) {
    little = true;
  } else if (n >= 2 && head[0] == 0xFE && head[1] == 0xFF) {
    little = false;
  } else if (n >= 4 && std::memcmp(head, "<\0?\0", 4) == 0) {
    little = true;
    from = 0;
  } else if (n >= 4 && std::memcmp(head, "\0<\0?", 4) == 0) {
    little = false;
    from = 0;
  } else {
    return {};
  }
  std::string ascii;
  for (size_t i = from; i + 1 < n; i += 2) {
    const uint8_t low = little ? head[i] : head[i + 1], high = little ? head[i + 1] : head[i];
    if (high != 0 || low == 0 || low >= 0x80) break;
    ascii += static_cast<char>(low);
  }
  return ascii;
}

bool isXmlText(const uint8_t* head, size_t n) {
  return n > 0 && head[0] != 0x30 && (head[0] == '<' || contains(head, n, "<?xml version"));
}

// The tests on the first bytes shared by both forms; 0 when none decides.
uint8_t textKind(const uint8_t* head, size_t n) {
  if (n > 0 && head[0] != 0x30 && contains(head, n, "<?xml version")) return kKindXml;
  if (startsWith(head, n, "%PDF-")) return kKindPdf;
  if (n > 0 && head[0] == '<') return kKindXml;
  const std::string marked = asciiOfMarkedHead(head, n);
  if (isXmlText(reinterpret_cast<const uint8_t*>(marked.data()), marked.size())) return kKindXml;
  return 0;
}

// A refused time-stamp reply holds its status alone and is shorter than
// the probe: a file that is one whole definite DER SEQUENCE opening with a
// SEQUENCE still reads as a reply.
bool isShortReply(const uint8_t* bytes, size_t n) {
  MemorySource s(bytes, n);
  Header outer;
  uint8_t next;
  return n > 0 && bytes[0] == 0x30 && readHeader(s, 0, &outer) && outer.definite &&
         outer.contentStart + outer.length == n && s.byteAt(outer.contentStart, &next) && next == 0x30;
}

// Text read from the head of a file that is not DER: PEM or bare Base64.
// Only kPemHead bytes are read (explanatory text before the block and
// the head of its body) and decoded (the headers the walk reads
// lie near the start); a body that goes on past them counts as long as the
// rest of the file can decode to.
constexpr size_t kPemHead = Buffer::kPemPreambleBytes + 64 * 1024;

uint8_t pemKind(int fd, uint64_t fileSize, bool* carriesContent) {
  std::vector<char> t(static_cast<size_t>(std::min<uint64_t>(kPemHead, fileSize)));
  size_t n = 0;
  while (n < t.size()) {
    ssize_t r = ::pread(fd, t.data() + n, t.size() - n, static_cast<off_t>(n));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  size_t bodyStart = 0, labelAt = 0, labelEnd = 0;
  bool armoured = false;
  if (!Buffer::findPemBody(t.data(), n, &bodyStart, &armoured, &labelAt, &labelEnd)) return kKindUnknown;
  size_t bodyEnd = bodyStart;
  while (bodyEnd < n && t[bodyEnd] != '-') ++bodyEnd;
  const bool whole = bodyEnd < n || n == fileSize;
  uint32_t decodedLength = 0;
  std::unique_ptr<uint8_t[]> decoded(
      base64Decode(t.data() + bodyStart, static_cast<uint32_t>(bodyEnd - bodyStart), &decodedLength));
  if (!decoded || decodedLength == 0) return kKindUnknown;
  const uint64_t size = whole ? decodedLength : decodedLength + (fileSize - n) / 4 * 3 + 3;
  HeadSource s(decoded.get(), decodedLength, static_cast<size_t>(std::min<uint64_t>(size, SIZE_MAX)));
  return walkContentInfo(s, carriesContent);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

uint8_t detectInputKind(const std::string& path) { return detectInputKind(path, nullptr); }

uint8_t detectInputKind(const std::string& path, bool* carriesContent) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  return detectDescriptorKind(f.fd, carriesContent);
}

uint8_t detectDescriptorKind(int fd, bool* carriesContent) {
  if (carriesContent) *carriesContent = true;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kKindUnreadable;
  uint8_t head[kKindProbeLength];
  size_t got = 0;
  bool readFailed = false;
  while (got < sizeof head) {
    ssize_t r = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    readFailed = r < 0;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  // A short file read whole is of no kind known here, unless it is a short
  // time-stamp reply (a refusal); one whose bytes could not be read is
  // unreadable.
  if (got < sizeof head) {
    if (isShortReply(head, got)) return kKindTimeStampReply;
    return readFailed ? kKindUnreadable : kKindUnknown;
  }
  if (head[0] != 0x30 && containsNoCase(head, got, "Mime-Version:")) return kKindM7m;
  if (uint8_t k = textKind(head, got)) return k;
  if (head[0] != 0x30) return pemKind(fd, static_cast<uint64_t>(st.st_size), carriesContent);
  FileSource s(fd, static_cast<size_t>(st.st_size));
  return walkContentInfo(s, carriesContent);
}

uint8_t detectBytesKind(const uint8_t* bytes, size_t n) {
  if (!bytes) n = 0;
  const size_t peek = std::min<size_t>(n, 16);
  if (uint8_t k = textKind(bytes, peek)) return k;
  MemorySource s(bytes, n);
  return walkContentInfo(s);
}

uint8_t detectBufferKind(const Buffer& b) {
  const uint8_t* data = b.getData();
  return detectBytesKind(data ? data + b.getPosition() : nullptr, b.remaining());
}

}  // namespace verify
