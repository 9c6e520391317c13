// Minimal DER writer and bounded BER reader used to build and extend CMS
// signed data without re-encoding what other signers signed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::der {

std::string length(size_t n);
std::string tlv(uint8_t tag, std::string_view content);
// Tag and length octets of an element whose content is `contentLength` long.
std::string header(uint8_t tag, size_t contentLength);
inline std::string seq(std::string_view c) { return tlv(0x30, c); }
inline std::string set(std::string_view c) { return tlv(0x31, c); }
inline std::string octets(std::string_view c) { return tlv(0x04, c); }
std::string integer(long v);
std::string oid(const char* dotted);        // OBJECT IDENTIFIER TLV
std::string algorithm(const char* dotted);  // SEQUENCE { oid, NULL }
// SET OF with its elements in DER order (sorted by their encodings).
std::string sortedSet(std::vector<std::string> elements, uint8_t tag = 0x31);

// One element read from a buffer. `whole` spans tag, length and content;
// `content` the content octets (for an indefinite length, without the
// end-of-contents octets).
struct Element {
  uint8_t tag = 0;
  std::string_view whole;
  std::string_view content;
  bool indefinite = false;
  bool constructed() const { return tag & 0x20; }
};

// Reads one element at the start of `in`. Lengths are checked against what
// remains; indefinite lengths are accepted for constructed elements only, up to
// a bounded nesting depth. High tag numbers are refused.
bool read(std::string_view in, Element& out, int depth = 0);
// Splits constructed content into its elements; false when any does not parse
// or they do not end exactly at the end of the content.
bool children(const Element& e, std::vector<Element>& out);
// Content octets of an OCTET STRING, primitive or constructed.
bool octetString(const Element& e, std::string& out, int depth = 0);
// The same handed to `sink` segment by segment, in order, without a copy;
// false when the element is no OCTET STRING or `sink` returns false.
bool octetString(const Element& e, const std::function<bool(std::string_view)>& sink,
                 int depth = 0);

}  // namespace vt::der
