// Text side of Name: building from KEY=value text and the printers.
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

#include "HeapCopy.h"
#include "Name.h"
#include "XmlDocument.h"

using foundation::copyText;

namespace {

// Value string type of an attribute built from text.
uint8_t chooseDnStringType(const char* oid, uint8_t defaultTag) {
  // These attribute types have a fixed string type (PrintableString or IA5String), whatever
  // default the caller passes.
  static const char* const printable[] = {"2.5.4.6", "2.5.4.5", "2.5.4.46"};
  static const char* const ia5[] = {"0.9.2342.19200300.100.1.25", "1.2.840.113549.1.9.1"};
  for (const char* p : printable)
    if (std::strcmp(oid, p) == 0) return 19;
  for (const char* p : ia5)
    if (std::strcmp(oid, p) == 0) return 22;
  return defaultTag;
}

// Returns the row shared by the parallel tables, ignoring case; the first matching row wins and
// null entries are passed over. findOid does the same for dotted text, but compares exactly.
int findKey(const char* key, const char* const* keys, int count) {
  for (int i = 0; i < count; ++i)
    if (keys[i] && strcasecmp(keys[i], key) == 0) return i;
  return -1;
}

int findOid(const char* oid, const char* const* oids, int count) {
  if (!oid) return -1;
  for (int i = 0; i < count; ++i)
    if (oids[i] && std::strcmp(oids[i], oid) == 0) return i;
  return -1;
}

// Pieces of the text between commas, empty pieces dropped.
template <typename Fn>
void forEachPiece(const char* text, Fn&& fn) {
  std::string s(text ? text : "");
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    // The end of the text counts as a last comma, which moves start past s.size() and ends the
    // loop. "a,,b" gives "a" and "b". A comma always splits, as there is no way to quote one, and
    // fn ends the walk early by returning false.
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) {
      if (!fn(s.substr(start, comma - start))) return;
    }
    start = comma + 1;
  }
}

std::string skipLeadingBlanks(const std::string& piece) {
  // Only the front is trimmed. Blanks at the end of a piece stay in the value, and a blank before
  // "=" stays in the key, so "CN =x" does not find the key "CN".
  size_t i = 0;
  while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t' || piece[i] == '\n')) ++i;
  return piece.substr(i);
}

// Calls fn(attribute) for every attribute, RDN by RDN, in order.
template <typename Fn>
void forEachAttribute(const DistinguishedName* rdns, Fn&& fn) {
  // A name without an RDN sequence simply has no attributes, so the printers below give an empty
  // text for it.
  if (!rdns) return;
  for (int32_t i = 0; i < rdns->getCount(); ++i) {
    const RelativeDistinguishedName* rdn = rdns->getRef(i);
    for (int32_t k = 0; k < rdn->getCount(); ++k) fn(rdn->getAttributeRef(k));
  }
}

// Value text of an attribute; values without a text form print as "#hex".
std::string valueText(const AttributeTypeAndValue* a, bool utf8) {
  char* v = utf8 ? a->getValueUtf8Text() : a->getValueLocaleText();
  // Falls back to UTF-8 when there is no locale form. A value with neither becomes "", so callers
  // can append the result without a null test.
  if (!v) v = a->getValueUtf8Text();
  std::string s = v ? v : "";
  delete[] v;
  return s;
}

std::string typeText(const AttributeTypeAndValue* a) {
  char* t = a->getTypeText();
  std::string s = t ? t : "";
  delete[] t;
  return s;
}

// Enough for element content and for attribute values in double quotes, the two places toXmlText
// puts it. Working byte by byte leaves UTF-8 intact, since the octets of its multi-byte characters
// are all above 0x7F.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

namespace {
// RDN sequence of one single-attribute RDN per known KEY=value piece. A piece
// without "=" is skipped, or refuses the whole text (null) when strict.
DistinguishedName* rdnsFromText(const char* text, uint8_t stringTag, const char* const* oids,
                                const char* const* keys, int count, bool strict) {
  auto* rdns = new DistinguishedName();
  bool refused = false;
  forEachPiece(text, [&](const std::string& raw) {
    std::string piece = skipLeadingBlanks(raw);
    size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      // Strict mode stops the walk here and drops what was built so far; otherwise the walk goes
      // on with the next piece.
      refused = strict;
      return !strict;
    }
    int row = findKey(piece.substr(0, eq).c_str(), keys, count);
    // An unknown key, or a row without an OID, is passed over even in strict mode.
    if (row < 0 || !oids[row]) return true;
    auto* a = new AttributeTypeAndValue();
    a->setType(oids[row]);
    // The value is everything after the first "=", so "CN=a=b" gives the value "a=b".
    a->setValueText(piece.c_str() + eq + 1, chooseDnStringType(oids[row], stringTag));
    auto* rdn = new RelativeDistinguishedName();
    rdn->adoptAttribute(a);
    rdns->adopt(rdn);
    return true;
  });
  // A text that yields no attribute gives null as well, so a caller never gets an empty sequence.
  if (refused || rdns->getCount() == 0) {
    delete rdns;
    return nullptr;
  }
  return rdns;
}
}  // namespace

// Lenient reading: pieces without "=" are passed over. rdnSequence_ is null when nothing usable
// was found.
Name::Name(const char* text, uint8_t stringTag, const char* const* oids, const char* const* keys,
           int count)
    : rdnSequence_(rdnsFromText(text, stringTag, oids, keys, count, false)) {}

uint8_t Name::parse(const char* text, uint8_t stringTag, const char* const* oids,
                    const char* const* keys, int count) {
  // The new sequence is complete before the old one is deleted, so a refused text leaves the name
  // as it was. The result is 255 for success and 0 for failure.
  DistinguishedName* rdns = rdnsFromText(text, stringTag, oids, keys, count, true);
  if (!rdns) return 0;
  delete rdnSequence_;
  rdnSequence_ = rdns;
  return 255;
}

char* normalizeDnText(const char* text) {
  std::string out;
  forEachPiece(text, [&](const std::string& piece) {
    size_t eq = piece.find('=');
    // Without "=", eq is npos and the whole piece is taken as the key. "cn=Foo,,o=Bar" becomes
    // "CN=Foo,O=Bar": values keep their case and empty pieces go. Blanks are not trimmed here.
    std::string key = piece.substr(0, eq);
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!out.empty()) out += ',';
    out += key;
    if (eq != std::string::npos) out += piece.substr(eq);
    return true;
  });
  return copyText(out);
}

namespace {
std::string oidLines(const DistinguishedName* rdns, bool utf8) {
  std::string out;
  forEachAttribute(rdns, [&](const AttributeTypeAndValue* a) {
    out += "    " + typeText(a) + ": " + valueText(a, utf8) + "\n";
  });
  return out;
}

// An OID missing from the table prints as its dotted text. Each row that has an OID must also have
// a label, since labels[row] is used without a null test; the same holds for the other printers
// that take tables.
std::string labelledLines(const DistinguishedName* rdns, const char* const* oids,
                          const char* const* labels, int count, bool utf8) {
  std::string out;
  forEachAttribute(rdns, [&](const AttributeTypeAndValue* a) {
    std::string oid = typeText(a);
    int row = findOid(oid.c_str(), oids, count);
    out += "\t" + (row >= 0 ? std::string(labels[row]) : oid) + ": " + valueText(a, utf8) + "\n";
  });
  return out;
}

std::string oneLine(const DistinguishedName* rdns, const char* const* oids, const char* const* keys,
                    int count, bool utf8) {
  std::string out;
  forEachAttribute(rdns, [&](const AttributeTypeAndValue* a) {
    std::string oid = typeText(a);
    int row = findOid(oid.c_str(), oids, count);
    if (!out.empty()) out += ",";
    out += (row >= 0 ? std::string(keys[row]) : std::string("??")) + "=" + valueText(a, utf8);
  });
  return out;
}
}  // namespace

char* Name::toText() const { return copyText(oidLines(rdnSequence_, false)); }

char* Name::toTextUtf8() const { return copyText(oidLines(rdnSequence_, true)); }

char* Name::toLabelledText(const char* const* oids, const char* const* labels, int count) const {
  return copyText(labelledLines(rdnSequence_, oids, labels, count, false));
}

char* Name::toLabelledTextUtf8(const char* const* oids, const char* const* labels,
                               int count) const {
  return copyText(labelledLines(rdnSequence_, oids, labels, count, true));
}

char* Name::toOneLineText(const char* const* oids, const char* const* keys, int count) const {
  return copyText(oneLine(rdnSequence_, oids, keys, count, false));
}

char* Name::toOneLineTextUtf8(const char* const* oids, const char* const* keys, int count) const {
  return copyText(oneLine(rdnSequence_, oids, keys, count, true));
}

// Gives a run of elements with no root around them. Values and OIDs are escaped, but labels are
// written as they stand and so must be valid XML element names.
char* Name::toXmlText(const char* const* oids, const char* const* labels, int count) const {
  std::string out;
  forEachAttribute(rdnSequence_, [&](const AttributeTypeAndValue* a) {
    std::string oid = typeText(a);
    std::string value = xmlEscape(valueText(a, true));
    int row = findOid(oid.c_str(), oids, count);
    if (row >= 0)
      out += "<" + std::string(labels[row]) + ">\n\t" + value + "\n</" + labels[row] + ">\n";
    else
      out += "<oid value = \"" + xmlEscape(oid) + "\">\n\t" + value + "\n</oid>\n";
  });
  return copyText(out);
}

char* Name::toNumberedText(const char* const* oids, const char* const* labels, int count) const {
  std::string out;
  std::basic_string<int> uses(static_cast<size_t>(count > 0 ? count : 0), 0);
  forEachAttribute(rdnSequence_, [&](const AttributeTypeAndValue* a) {
    std::string oid = typeText(a);
    int row = findOid(oid.c_str(), oids, count);
    if (row < 0) return;
    std::string label = labels[row];
    // Counts the earlier uses of this row. The first keeps the bare label and later ones get a
    // number from 1, as in OU, OU1, OU2. Attributes missing from the table are left out.
    int n = uses[static_cast<size_t>(row)]++;
    if (n > 0) label += std::to_string(n);
    out += "       " + label + "=\"" + valueText(a, true) + "\"\n\n";
  });
  return copyText(out);
}

char* Name::getValueText(const char* dotted) const {
  // findAttribute hands back an object that is deleted here, after the text has been taken from
  // it. The text goes to the caller, who releases it. Unlike valueText, there is no fallback to
  // UTF-8 when the locale form is null.
  AttributeTypeAndValue* a = findAttribute(dotted);
  if (!a) return nullptr;
  char* v = a->getValueLocaleText();
  delete a;
  return v;
}

char* Name::getValueTextUtf8(const char* dotted) const {
  AttributeTypeAndValue* a = findAttribute(dotted);
  if (!a) return nullptr;
  char* v = a->getValueUtf8Text();
  delete a;
  return v;
}

void Name::appendToXml(const char* const* oids, const char* const* labels, int count,
                       XmlDocument* doc) const {
  if (!doc) return;
  forEachAttribute(rdnSequence_, [&](const AttributeTypeAndValue* a) {
    std::string oid = typeText(a);
    std::string value = valueText(a, true);
    int row = findOid(oid.c_str(), oids, count);
    // A label that is no XML name takes the "oid" form, as unknown types do.
    if (row >= 0 && doc->addTextElement(labels[row], value.c_str())) return;
    // If the element cannot be opened the attribute is left out, because setting the value or
    // closing would then act on whatever element is open. Values go to the document without
    // xmlEscape.
    if (!doc->openElement("oid")) return;
    doc->setAttribute("value", oid.c_str());
    doc->addText(value.c_str());
    doc->closeElement();
  });
}
