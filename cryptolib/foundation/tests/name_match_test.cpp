// Name matching as certification paths need it: string types ignored,
// case and white space folded, order and types kept. Each row is judged
// beside openssl's X509_NAME_cmp over the same DER.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "Name.h"
#include "NameMatch.h"

namespace {

// ASN.1 string tag numbers as setValueText and setWideValue take them.
constexpr uint8_t kUtf8 = 12, kPrintable = 19, kT61 = 20, kIa5 = 22, kBmp = 30;

// One attribute: type, value and string type; rdn groups attributes of one
// multi-valued RDN (the same number in a row).
struct Ava {
  const char* type;
  std::string value;  // UTF-8 (Latin-1 bytes for T61)
  uint8_t tag;
  // What counts is a change from the attribute before: 0, 0, 1 makes two RDNs, and 0, 1, 0 would
  // make three.
  int rdn;
};

std::wstring wide(const std::string& utf8) {
  std::wstring w;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      w.push_back(c);
      ++i;
    } else {
      // Joins the 5 low bits of the lead byte with the 6 of the next: C3 A0 gives (3 << 6) | 0x20,
      // or U+00E0. This fits two-byte sequences, up to U+07FF, so the rows must not use longer
      // ones.
      w.push_back(static_cast<wchar_t>(((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F)));
      i += 2;
    }
  }
  return w;
}

std::unique_ptr<Name> makeName(const std::vector<Ava>& avas) {
  auto rdns = std::make_unique<DistinguishedName>();
  RelativeDistinguishedName* current = nullptr;
  int currentRdn = -1;
  for (const Ava& a : avas) {
    if (!current || a.rdn != currentRdn) {
      // adopt takes over the new RDN, yet current goes on pointing at it so that following
      // attributes with the same number can join it.
      current = new RelativeDistinguishedName();
      rdns->adopt(current);
      currentRdn = a.rdn;
    }
    auto* v = new AttributeTypeAndValue();
    v->setType(a.type);
    // A BMPString is given as wide characters; the other types go in as they stand, which is why
    // T61 values are written in Latin-1 in the rows.
    if (a.tag == kBmp)
      v->setWideValue(wide(a.value).c_str(), a.tag);
    else
      v->setValueText(a.value.c_str(), a.tag);
    current->adoptAttribute(v);
  }
  auto name = std::make_unique<Name>();
  // rdns still belongs to this function and is destroyed on return, so the name must end up with
  // its own copy of the RDNs.
  name->setRdnSequence(rdns.get());
  return name;
}

// openssl's verdict on the two names' DER: true when X509_NAME_cmp says equal.
bool opensslMatches(const Name& a, const Name& b) {
  auto der = [](const Name& n) {
    Buffer buf;
    n.encode(&buf);
    // The length is passed because DER may contain NUL bytes.
    return std::string(reinterpret_cast<const char*>(buf.getData()), buf.getLength());
  };
  const std::string da = der(a), db = der(b);
  const unsigned char* pa = reinterpret_cast<const unsigned char*>(da.data());
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(db.data());
  // d2i moves the pointer it is given, so it works on pa and pb and leaves the strings' own
  // addresses alone.
  X509_NAME* xa = d2i_X509_NAME(nullptr, &pa, static_cast<long>(da.size()));
  X509_NAME* xb = d2i_X509_NAME(nullptr, &pb, static_cast<long>(db.size()));
  // EXPECT lets the function go on to the frees below after a failed parse; X509_NAME_free accepts
  // null, and the next line compares two parsed names or gives false.
  EXPECT_TRUE(xa && xb);
  const bool same = xa && xb && X509_NAME_cmp(xa, xb) == 0;
  X509_NAME_free(xa);
  X509_NAME_free(xb);
  return same;
}

const char* const kC = "2.5.4.6";
const char* const kO = "2.5.4.10";
const char* const kOU = "2.5.4.11";
const char* const kCN = "2.5.4.3";
const char* const kSerial = "2.5.4.5";
const char* const kEmail = "1.2.840.113549.1.9.1";

TEST(NameMatch, StringTypesCaseAndSpacesAsRfc5280SaysOrderAndTypesKept) {
  struct Row {
    const char* what;
    std::vector<Ava> a, b;
    bool match;
    // False for the row with accented letters in either case, where a match is expected here but
    // not from openssl.
    bool judged;  // openssl folds ASCII case only
  };
  // One name in two encodings, which many rows compare with a changed form of it. The country
  // stays PrintableString in both.
  const std::vector<Ava> printable = {{kC, "IT", kPrintable, 0},
                                      {kO, "Orvo Prova S.p.A.", kPrintable, 1},
                                      {kCN, "Orvo Test CA", kPrintable, 2}};
  const std::vector<Ava> utf8 = {{kC, "IT", kPrintable, 0},
                                 {kO, "Orvo Prova S.p.A.", kUtf8, 1},
                                 {kCN, "Orvo Test CA", kUtf8, 2}};
  const Row rows[] = {
      {"PrintableString and UTF8String of one name", printable, utf8, true, true},
      {"BMPString and PrintableString",
       {{kC, "IT", kPrintable, 0}, {kO, "Orvo Prova S.p.A.", kBmp, 1}, {kCN, "Orvo Test CA", kBmp, 2}},
       printable, true, true},
      {"T61String and UTF8String",
       {{kC, "IT", kPrintable, 0}, {kO, "Orvo Prova S.p.A.", kT61, 1}, {kCN, "Orvo Test CA", kT61, 2}},
       utf8, true, true},
      {"T61String of Latin-1 letters and UTF8String",
       {{kO, "Societ\xe0 Prova", kT61, 0}}, {{kO, "Societ\xc3\xa0 Prova", kUtf8, 0}}, true, true},
      {"BMPString of Latin-1 letters and UTF8String",
       {{kO, "Societ\xc3\xa0 Prova", kBmp, 0}}, {{kO, "Societ\xc3\xa0 Prova", kUtf8, 0}}, true, true},
      {"case folded",
       {{kC, "it", kPrintable, 0}, {kO, "ORVO PROVA s.p.a.", kUtf8, 1}, {kCN, "orvo test ca", kPrintable, 2}},
       printable, true, true},
      {"white space trimmed and runs folded",
       {{kC, "IT", kPrintable, 0}, {kO, "  Orvo   Prova  S.p.A. ", kPrintable, 1},
        {kCN, "Orvo\tTest \n CA", kUtf8, 2}},
       utf8, true, true},
      {"IA5String e-mail in either case",
       {{kEmail, "CA@Orvo.Example", kIa5, 0}}, {{kEmail, "ca@orvo.example", kUtf8, 0}}, true, true},
      {"multi-valued RDN in another order",
       {{kO, "Orvo", kPrintable, 0}, {kSerial, "IT-123", kPrintable, 0}},
       {{kSerial, "IT-123", kUtf8, 0}, {kO, "Orvo", kUtf8, 0}}, true, true},
      {"non-ASCII letters in either case",
       {{kO, "SOCIET\xc3\x80 \xc3\x89", kUtf8, 0}}, {{kO, "societ\xc3\xa0 \xc3\xa9", kBmp, 0}}, true, false},
      {"another value", printable,
       {{kC, "IT", kPrintable, 0}, {kO, "Orvo Prova S.p.A.", kUtf8, 1}, {kCN, "Orvo Test CA 2", kUtf8, 2}},
       false, true},
      {"a space removed is another value",
       {{kC, "IT", kPrintable, 0}, {kO, "Orvo Prova S.p.A.", kUtf8, 1}, {kCN, "OrvoTest CA", kUtf8, 2}},
       printable, false, true},
      {"RDNs in another order",
       {{kCN, "Orvo Test CA", kPrintable, 0}, {kO, "Orvo Prova S.p.A.", kPrintable, 1}, {kC, "IT", kPrintable, 2}},
       printable, false, true},
      {"the same value under another type",
       {{kC, "IT", kPrintable, 0}, {kOU, "Orvo Prova S.p.A.", kUtf8, 1}, {kCN, "Orvo Test CA", kUtf8, 2}},
       printable, false, true},
      {"one RDN more",
       {{kC, "IT", kPrintable, 0}, {kO, "Orvo Prova S.p.A.", kUtf8, 1}, {kCN, "Orvo Test CA", kUtf8, 2},
        {kSerial, "1", kPrintable, 3}},
       printable, false, true},
      {"two RDNs against one multi-valued RDN",
       {{kO, "Orvo", kPrintable, 0}, {kSerial, "IT-123", kPrintable, 1}},
       {{kO, "Orvo", kPrintable, 0}, {kSerial, "IT-123", kPrintable, 0}}, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto a = makeName(r.a);
    auto b = makeName(r.b);
    EXPECT_EQ(namesMatch(a.get(), b.get()), r.match);
    // Asked both ways round, since a match must not depend on which name comes first.
    EXPECT_EQ(namesMatch(b.get(), a.get()), r.match);
    // The key has to agree with namesMatch in both directions: equal keys for a match, different
    // keys otherwise.
    EXPECT_EQ(nameMatchKey(a.get()) == nameMatchKey(b.get()), r.match);
    if (r.judged) {
      EXPECT_EQ(opensslMatches(*a, *b), r.match);
    }
    // Name::equals compares string types too: the rule here is wider.
    if (a->equals(b.get())) {
      EXPECT_TRUE(r.match);
    }
  }
  auto n = makeName(printable);
  // A null on either side is no match, and must not be dereferenced.
  EXPECT_FALSE(namesMatch(n.get(), nullptr));
  EXPECT_FALSE(namesMatch(nullptr, n.get()));
  EXPECT_TRUE(namesMatch(n.get(), n.get()));
}

}  // namespace
