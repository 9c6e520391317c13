/*
 * Writes DER elements as byte strings and reads BER elements back as views. On the writing side,
 * finished content goes to tlv, which puts the tag and the shortest length octets before it, so
 * nested structures are built from the inside out. On the reading side, read finds the bounds of
 * one element, and children and octetString walk through content by calling it repeatedly. Parsed
 * elements copy nothing, so they stay valid only while the input buffer lives.
 */
#include "vtDer.h"

#include "ObjectIdentifier.h"

#include <algorithm>
#include <cstdlib>

namespace vt::der {

namespace {
constexpr int kMaxDepth = 64;
}

std::string length(size_t n) {
  std::string out;
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return out;
  }
  std::string bytes;
  // Long form: big-endian octets without leading zeros, after a byte holding their count, so 300
  // becomes 82 01 2C.
  for (size_t v = n; v; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(0x80 | bytes.size()));
  out += bytes;
  return out;
}

std::string header(uint8_t tag, size_t contentLength) {
  std::string out(1, static_cast<char>(tag));
  out += length(contentLength);
  return out;
}

std::string tlv(uint8_t tag, std::string_view content) {
  std::string out = header(tag, content.size());
  out.append(content.data(), content.size());
  return out;
}

std::string integer(long v) {
  std::string bytes;
  unsigned long u = static_cast<unsigned long>(v);
  for (int i = 0; i < 8; ++i) {
    bytes.insert(bytes.begin(), static_cast<char>(u & 0xFF));
    u >>= 8;
  }
  // Minimal two's complement form.
  while (bytes.size() > 1) {
    auto b0 = static_cast<uint8_t>(bytes[0]), b1 = static_cast<uint8_t>(bytes[1]);
    // A leading 00 or FF is dropped only while the next byte's top bit carries the same sign: 128
    // stays 00 80, while -128 shrinks from FF 80 to 80.
    if ((b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xFF && (b1 & 0x80)))
      bytes.erase(bytes.begin());
    else
      break;
  }
  return tlv(0x02, bytes);
}

std::string oid(const char* dotted) {
  // The one encoder of object identifiers, whatever the size of an arc.
  return tlv(0x06, ObjectIdentifier(dotted).contentBytes());
}

std::string algorithm(const char* dotted) { return seq(oid(dotted) + std::string("\x05\x00", 2)); }

std::string sortedSet(std::vector<std::string> elements, uint8_t tag) {
  std::sort(elements.begin(), elements.end(), [](const std::string& a, const std::string& b) {
    // Plain char may be signed, which would sort 80 before 01; DER compares octets as unsigned.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<uint8_t>(x) < static_cast<uint8_t>(y);
    });
  });
  std::string body;
  for (const auto& e : elements) body += e;
  return tlv(tag, body);
}

bool read(std::string_view in, Element& out, int depth) {
  if (depth > kMaxDepth || in.size() < 2) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  uint8_t tag = p[0];
  if ((tag & 0x1F) == 0x1F) return false;  // high tag numbers are not used here
  size_t pos = 1;
  uint8_t first = p[pos++];
  out = Element{};
  out.tag = tag;
  if (first < 0x80) {
    if (first > in.size() - pos) return false;
    out.content = in.substr(pos, first);
    out.whole = in.substr(0, pos + first);
    return true;
  }
  if (first == 0x80) {
    if (!(tag & 0x20)) return false;  // indefinite only for constructed
    size_t cur = pos;
    // The end is found by parsing child after child, because a 00 00 pair may also occur inside a
    // child's content. Each nested indefinite length raises depth by one, which bounds the
    // recursion.
    while (true) {
      if (in.size() - cur < 2) return false;
      if (p[cur] == 0 && p[cur + 1] == 0) break;
      Element child;
      if (!read(in.substr(cur), child, depth + 1)) return false;
      cur += child.whole.size();
    }
    out.indefinite = true;
    out.content = in.substr(pos, cur - pos);
    out.whole = in.substr(0, cur + 2);
    return true;
  }
  size_t nbytes = first & 0x7F;
  // Capping the count at the width of size_t keeps the shifts below from losing high octets.
  if (nbytes > sizeof(size_t) || nbytes > in.size() - pos) return false;
  size_t len = 0;
  for (size_t i = 0; i < nbytes; ++i) len = (len << 8) | p[pos++];
  // Comparing with what remains avoids the overflow that pos + len could have with a huge len.
  if (len > in.size() - pos) return false;
  out.content = in.substr(pos, len);
  out.whole = in.substr(0, pos + len);
  return true;
}

bool children(const Element& e, std::vector<Element>& out) {
  out.clear();
  if (!e.constructed()) return false;
  std::string_view rest = e.content;
  while (!rest.empty()) {
    Element c;
    if (!read(rest, c)) return false;
    if (c.whole.empty()) return false;  // no progress
    out.push_back(c);
    rest.remove_prefix(c.whole.size());
  }
  return true;
}

// Appends to out without clearing it, so after a failure out may still hold the segments read
// before it.
bool octetString(const Element& e, std::string& out, int depth) {
  return octetString(
      e,
      [&out](std::string_view segment) {
        out.append(segment.data(), segment.size());
        return true;
      },
      depth);
}

bool octetString(const Element& e, const std::function<bool(std::string_view)>& sink, int depth) {
  // The limit is needed here too: read does not descend into definite-length elements, so their
  // nesting is met only by this recursion.
  if (depth > kMaxDepth) return false;
  if (e.tag == 0x04) return sink(e.content);
  if (e.tag != 0x24) return false;
  // Segment by segment: no list of them is kept, however many there are.
  std::string_view rest = e.content;
  while (!rest.empty()) {
    Element part;
    if (!read(rest, part) || part.whole.empty()) return false;
    if (!octetString(part, sink, depth + 1)) return false;
    rest.remove_prefix(part.whole.size());
  }
  return true;
}

}  // namespace vt::der
