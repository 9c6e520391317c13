/*
 * Answers whether a serial number stands in a CRL's list of revoked certificates without decoding
 * the list. The body is held as shared CrlBytes (a copy, a mapped file or a part of another body);
 * build walks it once to check every entry, and find then compares raw INTEGER bytes and gives the
 * offset that entryAt decodes. takeCrlBody also decodes the body with the list cut out, which
 * yields the issuer, dates and CRL extensions as objects. The first searches walk the list and
 * later ones use a sorted table of offsets. find changes the index and takes no lock, so callers
 * sharing an index must serialise their calls.
 */
#include "CrlSerialIndex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Buffer.h"
#include "Crl.h"
#include "MappedFile.h"

namespace {

// One DER element of the body: its tag, where its content starts, how long
// the content is and where the element ends. Definite lengths only.
struct Tlv {
  uint8_t tag = 0;
  // Offsets count from the start of the buffer, not of the enclosing element, so one base pointer
  // serves at every depth.
  uint32_t content = 0;
  uint32_t length = 0;
  uint32_t end = 0;
};

// Nothing at or past limit is read, and an element that would cross it is refused; passing a
// parent's end as limit keeps a nested walk inside the parent. The bytes 30 03 02 01 05 at pos 0
// give content 2, length 3 and end 5.
inline bool readTlv(const uint8_t* p, uint32_t pos, uint32_t limit, Tlv* out) {
  if (pos >= limit || limit - pos < 2) return false;
  out->tag = p[pos];
  if ((out->tag & 0x1F) == 0x1F) return false;  // no tag this body uses is that long
  uint32_t at = pos + 1;
  const uint8_t first = p[at++];
  uint64_t length = first;
  if (first & 0x80) {
    const uint32_t n = first & 0x7F;
    // A count of 0 is the indefinite form, and more than four bytes would not fit the 32-bit
    // offsets. 82 01 00 reads as two length bytes, 256.
    if (n == 0 || n > 4 || limit - at < n) return false;
    length = 0;
    for (uint32_t i = 0; i < n; ++i) length = (length << 8) | p[at++];
  }
  // Compared with the room left, in 64 bits, so that at + length below cannot wrap.
  if (length > limit - at) return false;
  out->content = at;
  out->length = static_cast<uint32_t>(length);
  out->end = at + out->length;
  return true;
}

bool isTime(uint8_t tag) { return tag == 0x17 || tag == 0x18; }

// reasonCode, invalidityDate and holdInstructionCode (2.5.29.21, .24, .23).
bool understoodEntryExtension(const uint8_t* oid, uint32_t n) {
  // 2.5.29 is encoded as 55 1D (2 * 40 + 5 = 85, then 29); the third byte is the last arc itself.
  return n == 3 && oid[0] == 0x55 && oid[1] == 0x1D &&
         (oid[2] == 0x15 || oid[2] == 0x18 || oid[2] == 0x17);
}

// The extensions of one entry, from pos to end: SEQUENCE OF SEQUENCE {
// OID, BOOLEAN OPTIONAL, ... }; what follows the flag is left to the
// decoder of the entry found. *unknown is set by a critical extension not
// understood.
bool walkEntryExtensions(const uint8_t* p, uint32_t pos, uint32_t end, bool* unknown) {
  Tlv list;
  // The list must fill the rest of the entry: bytes after it would belong to no field.
  if (!readTlv(p, pos, end, &list) || list.tag != 0x30 || list.end != end) return false;
  for (uint32_t at = list.content; at < end;) {
    Tlv ext, oid, flag;
    if (!readTlv(p, at, end, &ext) || ext.tag != 0x30) return false;
    if (!readTlv(p, ext.content, ext.end, &oid) || oid.tag != 0x06) return false;
    // A missing flag is no error: the BOOLEAN defaults to FALSE, so whatever else follows the OID
    // leaves the extension non-critical.
    const bool critical = readTlv(p, oid.end, ext.end, &flag) && flag.tag == 0x01 &&
                          flag.length == 1 && p[flag.content] != 0;
    // Set but never reset here, so one flag gathers the result over all entries of a walk.
    if (critical && !understoodEntryExtension(p + oid.content, oid.length)) *unknown = true;
    at = ext.end;
  }
  return true;
}

// One entry at pos: SEQUENCE { INTEGER (strict DER), Time, Extensions
// OPTIONAL }. *serial is the INTEGER.
bool walkEntry(const uint8_t* p, uint32_t pos, uint32_t limit, Tlv* entry, Tlv* serial,
               bool* unknown) {
  if (!readTlv(p, pos, limit, entry) || entry->tag != 0x30) return false;
  // An empty INTEGER reads as 0, as the record decoder reads it.
  if (!readTlv(p, entry->content, entry->end, serial) || serial->tag != 0x02) return false;
  // The first nine bits may not all be equal: 00 7F is refused, 00 80 (128) is accepted. With one
  // spelling per value, find can compare bytes instead of numbers.
  if (serial->length > 1) {
    const uint8_t a = p[serial->content], b = p[serial->content + 1];
    if ((a == 0x00 && b < 0x80) || (a == 0xFF && b >= 0x80)) return false;
  }
  Tlv date;
  if (!readTlv(p, serial->end, entry->end, &date) || !isTime(date.tag)) return false;
  return date.end == entry->end || walkEntryExtensions(p, date.end, entry->end, unknown);
}

// The revokedCertificates element of a TBSCertList body filling length
// bytes, from the frame of the members before it: [*start, *end), both 0
// when the body has none. False when that frame does not hold.
bool locateList(const uint8_t* p, uint32_t length, uint32_t* start, uint32_t* end) {
  // TBSCertList: version OPTIONAL, signature, issuer, thisUpdate,
  // nextUpdate OPTIONAL, revokedCertificates OPTIONAL, [0] extensions.
  Tlv tbs, item;
  if (!p || !readTlv(p, 0, length, &tbs) || tbs.tag != 0x30 || tbs.end != length) return false;
  // From here on, at is the start of the element being looked at; it becomes the start of the list
  // if that element is the list.
  uint32_t at = tbs.content;
  if (!readTlv(p, at, tbs.end, &item)) return false;
  if (item.tag == 0x02) {
    at = item.end;
    if (!readTlv(p, at, tbs.end, &item)) return false;
  }
  if (item.tag != 0x30) return false;  // signature
  if (!readTlv(p, item.end, tbs.end, &item) || item.tag != 0x30) return false;  // issuer
  if (!readTlv(p, item.end, tbs.end, &item) || !isTime(item.tag)) return false;  // thisUpdate
  at = item.end;
  // Both nextUpdate and the list may be absent, so the body may end after either date.
  if (at < tbs.end) {
    if (!readTlv(p, at, tbs.end, &item)) return false;
    if (isTime(item.tag)) {
      at = item.end;
      if (at < tbs.end && !readTlv(p, at, tbs.end, &item)) return false;
    }
  }
  *start = *end = 0;
  // The extensions carry a [0] tag, so a SEQUENCE at this place can only be the list. An empty
  // list still gives an end above 0, which keeps 0 free to mean "no list".
  if (at < tbs.end && item.tag == 0x30) {
    *start = at;
    *end = item.end;
  }
  return true;
}

// Mapped pages behind a walk are given back every so many bytes.
constexpr uint32_t kReleaseStep = 1u << 20;

// Holds for 0-9 and A-F only; serialIntegerContent checks the digits before it calls this.
uint8_t hexDigit(char c) {
  return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10);
}

}  // namespace

// The shortest two's complement content of an upper-case hexadecimal serial with an optional minus
// sign, to match the strict DER that walkEntry demands. "80" gives 00 80, "-80" gives 80 and "-81"
// gives FF 7F. Other text, a superfluous leading zero included, gives an empty vector.
std::vector<uint8_t> serialIntegerContent(const std::string& serialHex) {
  const bool negative = !serialHex.empty() && serialHex[0] == '-';
  const std::string digits = serialHex.substr(negative ? 1 : 0);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return {};
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
  // The magnitude, big-endian.
  std::vector<uint8_t> m((digits.size() + 1) / 2);
  size_t i = 0, k = 0;
  // With an odd count the first digit fills a byte alone: "ABC" becomes 0A BC.
  if (digits.size() % 2) m[k++] = hexDigit(digits[i++]);
  for (; i < digits.size(); i += 2) m[k++] = static_cast<uint8_t>(hexDigit(digits[i]) << 4 | hexDigit(digits[i + 1]));
  if (!negative || (m.size() == 1 && m[0] == 0)) {
    // Without the zero byte, a set top bit would make the number negative.
    if (m[0] & 0x80) m.insert(m.begin(), 0x00);
    return m;
  }
  // Two's complement of the magnitude, then the shortest form.
  for (uint8_t& b : m) b = static_cast<uint8_t>(~b);
  // Adds one from the last byte upwards; the carry goes on only while a byte wraps to 0.
  for (size_t j = m.size(); j-- > 0;)
    if (++m[j] != 0) break;
  if (!(m[0] & 0x80)) m.insert(m.begin(), 0xFF);
  size_t lead = 0;
  while (m.size() - lead > 1 && m[lead] == 0xFF && (m[lead + 1] & 0x80)) ++lead;
  m.erase(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(lead));
  return m;
}

void SerialIndex::clear() {
  // The table holds offsets into this body, so the two must be dropped together.
  body_.reset();
  listStart_ = listEnd_ = count_ = scans_ = 0;
  unknownCritical_ = false;
  table_.clear();
  table_.shrink_to_fit();
}

// For bytes that stay the caller's: the index keeps a copy of its own, so der may be freed
// afterwards.
bool SerialIndex::build(const uint8_t* der, uint32_t length) {
  clear();
  if (!der || length == 0) return false;
  uint32_t start = 0, end = 0;
  // The frame is checked before the copy is made.
  if (!locateList(der, length, &start, &end)) return false;
  return build(CrlBytes::copyOf(der, length));
}

// The members are set only after the whole list has been walked; on any failure the index stays
// empty, as clear left it, and never holds part of a list.
bool SerialIndex::build(std::shared_ptr<const CrlBytes> body) {
  clear();
  if (!body || body->size() == 0) return false;
  const uint8_t* p = body->data();
  uint32_t start = 0, end = 0, count = 0;
  if (!locateList(p, body->size(), &start, &end)) return false;
  bool unknown = false;
  if (end != 0) {
    Tlv list;
    // The result needs no check: locateList has just read this same element.
    readTlv(p, start, end, &list);
    uint32_t released = 0;
    for (uint32_t pos = list.content; pos < end; ++count) {
      Tlv entry, serial;
      if (!walkEntry(p, pos, end, &entry, &serial, &unknown)) {
        body->release(released, pos);
        return false;
      }
      pos = entry.end;
      // Giving pages back in steps limits how much of a large mapped CRL stays in memory during
      // the walk.
      if (pos - released >= kReleaseStep) {
        body->release(released, pos);
        released = pos;
      }
    }
    body->release(released, end);
  }
  body_ = std::move(body);
  listStart_ = start;
  listEnd_ = end;
  count_ = count;
  unknownCritical_ = unknown;
  return true;
}

// Joins what stands before and after the list under a new SEQUENCE header, since the old length no
// longer fits: 300 bytes of content with a list of 200 leave 100. A body without a list comes back
// unchanged, and one whose frame does not hold gives an empty vector.
std::vector<uint8_t> crlBodyWithoutList(const uint8_t* der, uint32_t n) {
  uint32_t start = 0, end = 0;
  if (!locateList(der, n, &start, &end)) return {};
  if (end == 0) return std::vector<uint8_t>(der, der + n);
  Tlv tbs;
  readTlv(der, 0, n, &tbs);
  std::vector<uint8_t> inner(der + tbs.content, der + start);
  inner.insert(inner.end(), der + end, der + n);
  Buffer b;
  b.writeHeader(0x30, static_cast<uint32_t>(inner.size()));
  std::vector<uint8_t> out(b.getData(), b.getData() + b.getLength());
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// Splits a whole CertificateList into body, algorithm and signature by their frames alone. The
// range given back includes the body's own header, as the signature covers it and locateList
// expects it; it is written only on success.
bool frameCertificateList(const uint8_t* der, uint32_t n, uint32_t* tbsStart, uint32_t* tbsEnd) {
  Tlv whole, tbs, algorithm, value;
  if (!der || !readTlv(der, 0, n, &whole) || whole.tag != 0x30 || whole.end != n) return false;
  if (!readTlv(der, whole.content, n, &tbs) || tbs.tag != 0x30) return false;
  if (!readTlv(der, tbs.end, n, &algorithm) || algorithm.tag != 0x30) return false;
  // The BIT STRING must end the input, so trailing bytes are refused.
  if (!readTlv(der, algorithm.end, n, &value) || value.tag != 0x03 || value.end != n) return false;
  *tbsStart = whole.content;
  *tbsEnd = tbs.end;
  return true;
}

std::vector<uint8_t> SerialIndex::bodyWithoutList() const {
  if (!body_) return {};
  return crlBodyWithoutList(body_->data(), body_->size());
}

// Calls visit with the entry's offset and the offset and length of its serial, in list order,
// until visit returns true.
template <typename Visit>
void SerialIndex::eachEntry(Visit&& visit) const {
  if (!body_) return;
  const uint8_t* p = body_->data();
  Tlv list;
  // Without a list both bounds are 0, and this read fails at once.
  if (!readTlv(p, listStart_, listEnd_, &list)) return;
  // build checked every entry: only the frame and the serial are read.
  uint32_t released = list.content;
  for (uint32_t pos = list.content; pos < listEnd_;) {
    Tlv entry, serial;
    if (!readTlv(p, pos, listEnd_, &entry) || !readTlv(p, entry.content, entry.end, &serial) ||
        visit(pos, serial.content, serial.length)) {
      body_->release(released, pos);
      return;
    }
    pos = entry.end;
    if (pos - released >= kReleaseStep) {
      body_->release(released, pos);
      released = pos;
    }
  }
  body_->release(released, listEnd_);
}

void SerialIndex::makeTable() {
  table_.reserve(count_);
  const uint8_t* p = body_->data();
  eachEntry([this](uint32_t entry, uint32_t content, uint32_t length) {
    table_.push_back({content, length, entry});
    return false;
  });
  // By serial, then by place: the first of equal serials comes first.
  std::sort(table_.begin(), table_.end(), [p](const Key& a, const Key& b) {
    // Shorter serials first, then byte order. This is not numeric order for negative serials, but
    // it need only agree with the comparison of lower_bound in find.
    if (a.length != b.length) return a.length < b.length;
    const int c = std::memcmp(p + a.content, p + b.content, a.length);
    return c != 0 ? c < 0 : a.entry < b.entry;
  });
}

// Gives the offset of the entry, -1 when there is none, or kListedTwice when more than one entry
// has the serial. Unreadable text also gives -1, so a caller that must tell it from an unlisted
// serial has to check the text first.
int64_t SerialIndex::find(const std::string& serialHex) {
  const std::vector<uint8_t> want = serialIntegerContent(serialHex);
  if (want.empty() || count_ == 0) {
    ++scans_;
    return -1;
  }
  const uint8_t* p = body_->data();
  const auto n = static_cast<uint32_t>(want.size());
  // 0 may also be written as an empty INTEGER: always looked for by the walk.
  const bool zero = n == 1 && want[0] == 0;
  // Sorting pays only for a CRL that is asked often: kScansBeforeTable searches are counted before
  // the next one builds the table. The search for 0 neither counts nor builds.
  if (!zero && table_.empty() && ++scans_ > kScansBeforeTable) makeTable();
  if (!zero && !table_.empty()) {
    auto it = std::lower_bound(table_.begin(), table_.end(), want, [p, n](const Key& k,
                                                                         const std::vector<uint8_t>& w) {
      if (k.length != n) return k.length < n;
      return std::memcmp(p + k.content, w.data(), n) < 0;
    });
    // Equal serials are neighbours after the sort, so looking at the next key is enough to find a
    // duplicate.
    auto same = [&](std::vector<Key>::const_iterator k) {
      return k != table_.end() && k->length == n && std::memcmp(p + k->content, want.data(), n) == 0;
    };
    if (!same(it)) return -1;
    return same(it + 1) ? kListedTwice : it->entry;
  }
  int64_t found = -1;
  eachEntry([&](uint32_t entry, uint32_t content, uint32_t length) {
    // For zero, both the content 00 and an empty content match, so one of each counts as listed
    // twice.
    const bool same = length == n ? std::memcmp(p + content, want.data(), n) == 0 : zero && length == 0;
    if (!same) return false;
    // The walk goes on after a first hit to look for a second, which settles the answer and stops
    // it.
    if (found >= 0) {
      found = kListedTwice;
      return true;
    }
    found = entry;
    return false;
  });
  return found;
}

bool SerialIndex::entryAt(int64_t offset, RevokedCertificate* out) const {
  // Refuses the -1 of find, and every offset when the index is empty, before body_ is touched.
  if (offset < static_cast<int64_t>(listStart_) || offset >= static_cast<int64_t>(listEnd_))
    return false;
  Buffer b;
  // Attached up to the end of the list, because the decoder reads the entry's own length; bytes
  // left over are the following entries.
  b.attach(body_->data() + offset, listEnd_ - static_cast<uint32_t>(offset));
  return out->decode(&b);
}

bool takeCrlBody(const uint8_t* der, uint32_t length, SerialIndex* index,
                 std::unique_ptr<TBSCertList>* head) {
  uint32_t start = 0, end = 0;
  if (!locateList(der, length, &start, &end)) {
    index->clear();
    return false;
  }
  return takeCrlBody(CrlBytes::copyOf(der, length), index, head);
}

// On failure the index is empty and *head keeps what it held, so the caller must not go on pairing
// the old head with this index.
bool takeCrlBody(std::shared_ptr<const CrlBytes> body, SerialIndex* index,
                 std::unique_ptr<TBSCertList>* head) {
  if (!index->build(std::move(body))) return false;
  const std::vector<uint8_t> rest = index->bodyWithoutList();
  Buffer b;
  b.attach(rest.data(), static_cast<uint32_t>(rest.size()));
  auto decoded = std::make_unique<TBSCertList>();
  // A list still present after the cut would hold entries the index never walked, so such a body
  // is refused.
  if (!decoded->decode(&b) || !b.atEnd() || !decoded->getIssuerRef() ||
      !decoded->getThisUpdateRef() || decoded->getRevokedCertificatesRef()) {
    index->clear();
    return false;
  }
  *head = std::move(decoded);
  return true;
}

// ------------------------------------------------------------------ CrlBytes

CrlBytes::~CrlBytes() = default;

// A count of 0 gives an empty body, not a null pointer.
std::shared_ptr<const CrlBytes> CrlBytes::copyOf(const uint8_t* bytes, uint32_t n) {
  std::shared_ptr<CrlBytes> b(new CrlBytes());
  if (n) b->copy_.assign(bytes, bytes + n);
  b->data_ = b->copy_.data();
  b->size_ = n;
  return b;
}

// Opening the descriptor through /proc maps a file that no longer has a name. The descriptor stays
// the caller's to close, and a file whose size is not exactly n gives null.
std::shared_ptr<const CrlBytes> CrlBytes::mapFile(int fd, uint32_t n) {
  if (fd < 0 || n == 0) return nullptr;
  auto map = std::make_unique<MappedFile>();
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (map->open(self.c_str(), n) != MappedFile::Status::kOk || map->size() != n) return nullptr;
  std::shared_ptr<CrlBytes> b(new CrlBytes());
  b->data_ = map->data();
  b->size_ = n;
  b->map_ = std::move(map);
  return b;
}

// A view without a copy, which keeps the bytes it points into alive.
std::shared_ptr<const CrlBytes> CrlBytes::part(const std::shared_ptr<const CrlBytes>& whole,
                                               uint32_t from, uint32_t n) {
  // Subtracting instead of adding from and n avoids a 32-bit overflow.
  if (!whole || from > whole->size() || n > whole->size() - from) return nullptr;
  std::shared_ptr<CrlBytes> b(new CrlBytes());
  // A part of a part holds the outermost body directly, so no chain of owners builds up.
  b->whole_ = whole->whole_ ? whole->whole_ : whole;
  b->data_ = whole->data() + from;
  b->size_ = n;
  return b;
}

void CrlBytes::release(uint32_t from, uint32_t to) const {
  // An empty range, or one that passes the end of the body, is ignored.
  if (from < to && to <= size_) MappedFile::release(data_ + from, to - from);
}

bool writeCrlScratchFile(int fd, const uint8_t* bytes, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::write(fd, bytes + done, n - done);
    // write may be interrupted or take only some of the bytes; the loop goes on from where it
    // stopped. After a failure the file may hold a first part of them.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

namespace {

// An unnamed file in the folder, else -1 with errno.
int scratchFileIn(const std::string& folder) {
  // O_TMPFILE creates the file without a name, and O_EXCL keeps it from being linked to one later.
  // Where the file system lacks this, a named file is made and unlinked at once, so that nothing
  // is left behind when the descriptor closes.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = folder + "/orvo-crl-XXXXXX";
  fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

}  // namespace

int openCrlScratchFile(std::string* failure) {
  const char* dir = std::getenv("TMPDIR");
  const std::string folder = dir && *dir ? dir : "/tmp";
  int fd = scratchFileIn(folder);
  if (fd >= 0) return fd;
  // Saved before the second attempt can overwrite it: the message and errno tell why the first
  // folder failed, even when both do.
  const int e = errno;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The second folder is tried only if its path is absolute and differs from the one that just
  // failed.
  if (runtime && runtime[0] == '/' && folder != runtime) {
    fd = scratchFileIn(runtime);
    if (fd >= 0) return fd;
  }
  if (failure) *failure = "cartella temporanea " + folder + ": " + std::strerror(e);
  errno = e;
  return -1;
}
