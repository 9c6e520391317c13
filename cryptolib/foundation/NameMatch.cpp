/*
 * Reduces a name to one byte string, so that matching two names is a plain string comparison. An
 * attribute becomes its type followed by either prepared text or tagged raw bytes. The attribute
 * keys of an RDN are sorted and packed into one field, and these fields follow each other in RDN
 * order, so order counts between RDNs but not inside one. Parts of variable size carry their
 * length, which keeps the packing unambiguous. The only shared state is the folding locale, made
 * on first use and then kept.
 */
#include "NameMatch.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <memory>
#include <vector>

#include "CharacterSets.h"
#include "Name.h"
#include "ObjectIdentifier.h"

namespace {

constexpr uint8_t kOctetString = 4;
constexpr uint8_t kUtf8String = 12;
constexpr uint8_t kPrintableString = 19;
constexpr uint8_t kTeletexString = 20;
constexpr uint8_t kIa5String = 22;
constexpr uint8_t kVisibleString = 26;
constexpr uint8_t kUniversalString = 28;
constexpr uint8_t kBmpString = 30;

locale_t foldingLocale() {
  // Named explicitly so that results do not depend on the locale the process has set. Null if the
  // platform lacks it; the callers then handle ASCII only.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool isSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  const locale_t loc = foldingLocale();
  return loc != static_cast<locale_t>(nullptr) && iswspace_l(static_cast<wint_t>(c), loc);
}

char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  const locale_t loc = foldingLocale();
  if (loc == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

// The text in the form compared: trimmed, runs of white space as one
// space, case folded. A text that is not UTF-8 is kept as it is.
std::string prepared(const std::string& utf8) {
  wchar_t* decoded = nullptr;
  const bool ok = UTF8::decodeUtf8(reinterpret_cast<const uint8_t*>(utf8.data()),
                                   static_cast<uint32_t>(utf8.size()), &decoded);
  std::unique_ptr<wchar_t[]> wide(decoded);
  if (!ok || !wide) return "\x01" + utf8;
  std::wstring folded;
  bool pendingSpace = false;
  for (const wchar_t* c = wide.get(); *c; ++c) {
    const auto cp = static_cast<char32_t>(*c);
    if (isSpace(cp)) {
      // Only remembers the space. It is written when another visible character follows, so
      // trailing blanks vanish, and it is not remembered while the result is empty, so leading
      // ones do too: "  Foo \t Bar " becomes "foo bar".
      pendingSpace = !folded.empty();
      continue;
    }
    if (pendingSpace) folded.push_back(L' ');
    pendingSpace = false;
    folded.push_back(static_cast<wchar_t>(fold(cp)));
  }
  std::unique_ptr<char[]> out(UTF8::encodeUtf8(folded.c_str()));
  return out ? std::string(out.get()) : std::string();
}

// Writes the length as four big-endian octets before the bytes. Without it, the fields "ab","c"
// and "a","bc" would run together into the same key.
void appendField(const std::string& field, std::string* key) {
  const uint32_t n = static_cast<uint32_t>(field.size());
  key->push_back(static_cast<char>(n >> 24));
  key->push_back(static_cast<char>(n >> 16));
  key->push_back(static_cast<char>(n >> 8));
  key->push_back(static_cast<char>(n));
  key->append(field);
}

// A VisibleString kept whole as a raw element: its text, when the element
// is one.
bool visibleText(const uint8_t* bytes, uint32_t n, std::string* text) {
  if (!bytes || n < 2 || bytes[0] != kVisibleString) return false;
  // Reads the tag and length octets by hand. 1A 03 and three characters give header 2 + length 3 =
  // 5, which must equal n; 1A 81 80 gives header 3 and length 128. The indefinite form (0x80) and
  // lengths of more than three octets are refused.
  uint32_t header = 2, length = bytes[1];
  if (length & 0x80) {
    const uint32_t count = length & 0x7F;
    if (count == 0 || count > 3 || n < 2 + count) return false;
    length = 0;
    for (uint32_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
    header += count;
  }
  if (header + length != n) return false;
  text->assign(reinterpret_cast<const char*>(bytes + header), length);
  return true;
}

std::string attributeKey(const AttributeTypeAndValue& a) {
  std::string key;
  std::unique_ptr<char[]> type(a.getTypeText());
  appendField(type ? type.get() : "", &key);
  const uint8_t tag = a.getStringTag();
  std::string text;
  switch (tag) {
    case kPrintableString:
    case kIa5String:
    case kUtf8String:
    case kUniversalString:
    case kBmpString: {
      std::unique_ptr<char[]> t(a.getValueUtf8Text());
      text = t ? t.get() : "";
      break;
    }
    case kTeletexString: {
      // The octets are taken as Latin-1 and converted, so that prepared() gets UTF-8 as it does
      // for the other string types.
      std::unique_ptr<char[]> raw(a.getValueUtf8Text());
      std::unique_ptr<char[]> t(latin1ToUtf8(raw ? raw.get() : ""));
      text = t ? t.get() : "";
      break;
    }
    default: {
      uint32_t n = 0;
      std::unique_ptr<uint8_t[]> bytes(a.getValueText(&n));
      // An OCTET STRING is kept out of this test, since its content could happen to look like a
      // VisibleString element. The break leads to the text form below.
      if (tag != kOctetString && visibleText(bytes.get(), n, &text)) break;
      std::string b(1, static_cast<char>(tag));
      b.push_back(static_cast<char>(a.getUnusedBits()));
      if (bytes) b.append(reinterpret_cast<const char*>(bytes.get()), n);
      key.push_back('b');
      appendField(b, &key);
      return key;
    }
  }
  // The 's' here and the 'b' above keep text and raw values from matching each other. The string
  // tag is left out on purpose of the key, so equal texts match across string types.
  key.push_back('s');
  appendField(prepared(text), &key);
  return key;
}

}  // namespace

std::string nameMatchKey(const DistinguishedName* rdns) {
  std::string key;
  if (!rdns) return key;
  for (int32_t i = 0; i < rdns->getCount(); ++i) {
    const RelativeDistinguishedName* rdn = rdns->getRef(i);
    std::vector<std::string> attributes;
    for (int32_t k = 0; rdn && k < rdn->getCount(); ++k)
      if (const AttributeTypeAndValue* a = rdn->getAttributeRef(k)) attributes.push_back(attributeKey(*a));
    // An RDN is a set: its members in a fixed order.
    std::sort(attributes.begin(), attributes.end());
    std::string set;
    for (const std::string& a : attributes) appendField(a, &set);
    appendField(set, &key);
  }
  return key;
}

std::string nameMatchKey(const Name* name) {
  return name ? nameMatchKey(name->getRdnSequenceRef()) : std::string();
}

bool namesMatch(const Name* a, const Name* b) {
  // Needed because two null names would otherwise yield equal, empty keys.
  if (!a || !b) return false;
  return nameMatchKey(a) == nameMatchKey(b);
}
