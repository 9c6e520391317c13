/*
 * Looks up serials in the DER body of a CRL without decoding the whole revocation list. build
 * walks the body once, checks each entry's frame, serial and date, and keeps a copy with the byte
 * range of the list. find compares serial bytes in that copy, by walking the entries at first and
 * by a sorted table once enough lookups have been counted. The offset it returns points into the
 * copy and goes to entryAt, which decodes that one entry. takeCrlBody runs build first, then
 * decodes the rest of the body with the list cut out.
 */
#include "CrlSerialIndex.h"

#include <algorithm>
#include <cstring>

#include "Buffer.h"
#include "Crl.h"

namespace {

// One DER element of the body: its tag, where its content starts, how long
// the content is and where the element ends. Definite lengths only.
struct Tlv {
  uint8_t tag = 0;
  // content and end are offsets from the start of the array, not from the element, so end can
  // serve as the position of the next element.
  uint32_t content = 0;
  uint32_t length = 0;
  uint32_t end = 0;
};

// Every check subtracts from limit instead of adding to a position, so a huge length cannot wrap
// around. The bytes 30 82 01 0A at 0 give content 4, length 266 and end 270, provided limit is at
// least 270.
inline bool readTlv(const uint8_t* p, uint32_t pos, uint32_t limit, Tlv* out) {
  if (pos >= limit || limit - pos < 2) return false;
  out->tag = p[pos];
  if ((out->tag & 0x1F) == 0x1F) return false;  // no tag this body uses is that long
  uint32_t at = pos + 1;
  const uint8_t first = p[at++];
  uint64_t length = first;
  if (first & 0x80) {
    const uint32_t n = first & 0x7F;
    // n == 0 is the indefinite form; more than four length bytes would not fit the 32-bit offsets.
    if (n == 0 || n > 4 || limit - at < n) return false;
    length = 0;
    for (uint32_t i = 0; i < n; ++i) length = (length << 8) | p[at++];
  }
  if (length > limit - at) return false;
  out->content = at;
  out->length = static_cast<uint32_t>(length);
  out->end = at + out->length;
  return true;
}

bool isTime(uint8_t tag) { return tag == 0x17 || tag == 0x18; }

// reasonCode, invalidityDate and holdInstructionCode (2.5.29.21, .24, .23).
bool understoodEntryExtension(const uint8_t* oid, uint32_t n) {
  return n == 3 && oid[0] == 0x55 && oid[1] == 0x1D &&
         (oid[2] == 0x15 || oid[2] == 0x18 || oid[2] == 0x17);
}

// The extensions of one entry, from pos to end: SEQUENCE OF SEQUENCE {
// OID, BOOLEAN OPTIONAL, ... }; what follows the flag is left to the
// decoder of the entry found. *unknown is set by a critical extension not
// understood.
bool walkEntryExtensions(const uint8_t* p, uint32_t pos, uint32_t end, bool* unknown) {
  Tlv list;
  if (!readTlv(p, pos, end, &list) || list.tag != 0x30 || list.end != end) return false;
  for (uint32_t at = list.content; at < end;) {
    Tlv ext, oid, flag;
    if (!readTlv(p, at, end, &ext) || ext.tag != 0x30) return false;
    if (!readTlv(p, ext.content, ext.end, &oid) || oid.tag != 0x06) return false;
    // An extension that ends after its OID has no flag, so the read fails and it counts as not
    // critical.
    const bool critical = readTlv(p, oid.end, ext.end, &flag) && flag.tag == 0x01 &&
                          flag.length == 1 && p[flag.content] != 0;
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
  if (serial->length > 1) {
    const uint8_t a = p[serial->content], b = p[serial->content + 1];
    // Refuses padded serials: 00 7F fails and 00 80 passes, FF 80 fails and FF 7F passes. find
    // compares bytes, so a value must not have a second, longer spelling.
    if ((a == 0x00 && b < 0x80) || (a == 0xFF && b >= 0x80)) return false;
  }
  Tlv date;
  if (!readTlv(p, serial->end, entry->end, &date) || !isTime(date.tag)) return false;
  return date.end == entry->end || walkEntryExtensions(p, date.end, entry->end, unknown);
}

uint8_t hexDigit(char c) {
  return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10);
}

}  // namespace

// Gives the INTEGER content bytes for a serial in upper-case hex, or nothing for lower case, a
// needless leading zero or no digits. "80" gives 00 80, since the top bit would make it negative;
// "-80" gives 80 and "-0" gives 00.
std::vector<uint8_t> serialIntegerContent(const std::string& serialHex) {
  const bool negative = !serialHex.empty() && serialHex[0] == '-';
  const std::string digits = serialHex.substr(negative ? 1 : 0);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return {};
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
  // The magnitude, big-endian.
  std::vector<uint8_t> m((digits.size() + 1) / 2);
  size_t i = 0, k = 0;
  if (digits.size() % 2) m[k++] = hexDigit(digits[i++]);
  for (; i < digits.size(); i += 2) m[k++] = static_cast<uint8_t>(hexDigit(digits[i]) << 4 | hexDigit(digits[i + 1]));
  if (!negative || (m.size() == 1 && m[0] == 0)) {
    if (m[0] & 0x80) m.insert(m.begin(), 0x00);
    return m;
  }
  // Two's complement of the magnitude, then the shortest form.
  for (uint8_t& b : m) b = static_cast<uint8_t>(~b);
  // Adds one, carrying from the last byte while a byte wraps to 0. For "-100" the magnitude 01 00
  // inverts to FE FF and becomes FF 00.
  for (size_t j = m.size(); j-- > 0;)
    if (++m[j] != 0) break;
  if (!(m[0] & 0x80)) m.insert(m.begin(), 0xFF);
  size_t lead = 0;
  while (m.size() - lead > 1 && m[lead] == 0xFF && (m[lead + 1] & 0x80)) ++lead;
  m.erase(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(lead));
  return m;
}

void SerialIndex::clear() {
  body_.clear();
  body_.shrink_to_fit();
  listStart_ = listEnd_ = count_ = scans_ = 0;
  unknownCritical_ = false;
  table_.clear();
  table_.shrink_to_fit();
}

// Members are set after the whole walk has passed, so a failure leaves the index empty. der must
// not point into body_, which clear releases before der is read.
bool SerialIndex::build(const uint8_t* der, uint32_t length) {
  clear();
  if (!der || length == 0) return false;
  const uint8_t* p = der;
  // TBSCertList: version OPTIONAL, signature, issuer, thisUpdate,
  // nextUpdate OPTIONAL, revokedCertificates OPTIONAL, [0] extensions.
  Tlv tbs, item;
  if (!readTlv(p, 0, length, &tbs) || tbs.tag != 0x30 || tbs.end != length) return false;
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
  if (at < tbs.end) {
    if (!readTlv(p, at, tbs.end, &item)) return false;
    if (isTime(item.tag)) {
      at = item.end;
      if (at < tbs.end && !readTlv(p, at, tbs.end, &item)) return false;
    }
  }
  uint32_t start = 0, end = 0, count = 0;
  bool unknown = false;
  // Any other tag here, such as that of the [0] extensions, means no list: start and end stay 0. A
  // real list cannot end at 0, so listEnd_ == 0 stands for its absence.
  if (at < tbs.end && item.tag == 0x30) {
    start = at;
    end = item.end;
    for (uint32_t pos = item.content; pos < end; ++count) {
      Tlv entry, serial;
      if (!walkEntry(p, pos, end, &entry, &serial, &unknown)) return false;
      pos = entry.end;
    }
  }
  body_.assign(der, der + length);
  listStart_ = start;
  listEnd_ = end;
  count_ = count;
  unknownCritical_ = unknown;
  return true;
}

// The outer header is written anew because its length shrinks. With content from 4 to 1300 and a
// list from 100 to 1100, 96 + 200 = 296 bytes remain under the new header.
std::vector<uint8_t> SerialIndex::bodyWithoutList() const {
  if (body_.empty() || listEnd_ == 0) return body_;
  Tlv tbs;
  readTlv(body_.data(), 0, static_cast<uint32_t>(body_.size()), &tbs);
  std::vector<uint8_t> inner(body_.begin() + tbs.content, body_.begin() + listStart_);
  inner.insert(inner.end(), body_.begin() + listEnd_, body_.end());
  Buffer b;
  b.writeHeader(0x30, static_cast<uint32_t>(inner.size()));
  std::vector<uint8_t> out(b.getData(), b.getData() + b.getLength());
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

template <typename Visit>
void SerialIndex::eachEntry(Visit&& visit) const {
  const uint8_t* p = body_.data();
  Tlv list;
  // Without a list both bounds are 0, so this read fails and nothing is visited.
  if (!readTlv(p, listStart_, listEnd_, &list)) return;
  // build checked every entry: only the frame and the serial are read.
  for (uint32_t pos = list.content; pos < listEnd_;) {
    Tlv entry, serial;
    if (!readTlv(p, pos, listEnd_, &entry) || !readTlv(p, entry.content, entry.end, &serial)) return;
    if (visit(pos, serial.content, serial.length)) return;
    pos = entry.end;
  }
}

void SerialIndex::makeTable() {
  table_.reserve(count_);
  const uint8_t* p = body_.data();
  eachEntry([this](uint32_t entry, uint32_t content, uint32_t length) {
    table_.push_back({content, length, entry});
    return false;
  });
  // By serial, then by place: the first of equal serials comes first.
  std::sort(table_.begin(), table_.end(), [p](const Key& a, const Key& b) {
    // Length first, then bytes: not numeric order, but the lower_bound in find must use the same
    // one.
    if (a.length != b.length) return a.length < b.length;
    const int c = std::memcmp(p + a.content, p + b.content, a.length);
    return c != 0 ? c < 0 : a.entry < b.entry;
  });
}

// Returns the entry's offset in body_, -1 when not listed, or kListedTwice. It counts lookups and
// may build the table, so calls on one index must not overlap.
int64_t SerialIndex::find(const std::string& serialHex) {
  const std::vector<uint8_t> want = serialIntegerContent(serialHex);
  if (want.empty() || count_ == 0) {
    ++scans_;
    return -1;
  }
  const uint8_t* p = body_.data();
  const auto n = static_cast<uint32_t>(want.size());
  // 0 may also be written as an empty INTEGER: always looked for by the walk.
  const bool zero = n == 1 && want[0] == 0;
  // scans_ grows here while there is no table; the lookup that takes it past kScansBeforeTable
  // sorts the entries and already uses the result.
  if (!zero && table_.empty() && ++scans_ > kScansBeforeTable) makeTable();
  if (!zero && !table_.empty()) {
    auto it = std::lower_bound(table_.begin(), table_.end(), want, [p, n](const Key& k,
                                                                         const std::vector<uint8_t>& w) {
      if (k.length != n) return k.length < n;
      return std::memcmp(p + k.content, w.data(), n) < 0;
    });
    auto same = [&](std::vector<Key>::const_iterator k) {
      return k != table_.end() && k->length == n && std::memcmp(p + k->content, want.data(), n) == 0;
    };
    if (!same(it)) return -1;
    // Equal serials are neighbours in the table, so a look at the next key is enough to find a
    // repeat.
    return same(it + 1) ? kListedTwice : it->entry;
  }
  int64_t found = -1;
  eachEntry([&](uint32_t entry, uint32_t content, uint32_t length) {
    // For zero, both 00 and an empty INTEGER match, so a list holding one of each gives
    // kListedTwice.
    const bool same = length == n ? std::memcmp(p + content, want.data(), n) == 0 : zero && length == 0;
    if (!same) return false;
    if (found >= 0) {
      found = kListedTwice;
      return true;
    }
    found = entry;
    return false;
  });
  return found;
}

// Takes an offset found by find on the same build. -1 lies below listStart_ and is refused;
// without a list every offset is.
bool SerialIndex::entryAt(int64_t offset, RevokedCertificate* out) const {
  if (offset < static_cast<int64_t>(listStart_) || offset >= static_cast<int64_t>(listEnd_))
    return false;
  Buffer b;
  b.attach(body_.data() + offset, listEnd_ - static_cast<uint32_t>(offset));
  return out->decode(&b);
}

bool takeCrlBody(const uint8_t* der, uint32_t length, SerialIndex* index,
                 std::unique_ptr<TBSCertList>* head) {
  if (!index->build(der, length)) return false;
  const std::vector<uint8_t> rest = index->bodyWithoutList();
  Buffer b;
  b.attach(rest.data(), static_cast<uint32_t>(rest.size()));
  auto decoded = std::make_unique<TBSCertList>();
  // A list still present after the cut is one the index never walked, so the body is refused and
  // the index emptied. *head is set on success alone.
  if (!decoded->decode(&b) || !b.atEnd() || !decoded->getIssuerRef() ||
      !decoded->getThisUpdateRef() || decoded->getRevokedCertificatesRef()) {
    index->clear();
    return false;
  }
  *head = std::move(decoded);
  return true;
}
