// Names: DER round trips of real openssl names, the UTF-8 value texts
// against openssl's printer, comparison rules, conversion and text forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "Buffer.h"
#include "DerElement.h"
#include "Name.h"
#include "TestUtil.h"
#include "testsupport.h"

using testutil::Bytes;

namespace {

using Text = testutil::HeapText;

// Offset of the content of the element at off, and the element's end.
void enter(const Bytes& d, size_t off, size_t* content, size_t* end) {
  uint32_t size = 0;
  // size covers header and content together, so off + size is the first byte after the element.
  // ASSERT is possible here because the function returns nothing and hands its results back
  // through pointers.
  ASSERT_TRUE(der::measureElement(d.data() + off, static_cast<uint32_t>(d.size() - off), &size));
  // One byte of tag and one of length. With the high bit set, the low 7 bits of the second byte
  // count further length bytes: for 30 82 01 02 the header is 2 + 2 = 4 bytes.
  size_t h = 2;
  if (d[off + 1] & 0x80) h += d[off + 1] & 0x7F;
  *content = off + h;
  *end = off + size;
}

size_t next(const Bytes& d, size_t off) {
  uint32_t size = 0;
  EXPECT_TRUE(der::measureElement(d.data() + off, static_cast<uint32_t>(d.size() - off), &size));
  return off + size;
}

// The subject Name element of a DER certificate.
Bytes subjectOf(const Bytes& cert) {
  size_t c = 0, e = 0, t = 0, te = 0;
  // Goes down two levels, through the outer SEQUENCE into the part that is signed, so that t is
  // the offset of its first field.
  enter(cert, 0, &c, &e);
  enter(cert, c, &t, &te);
  size_t off = t;
  // The version field, tag A0, is left out of version 1 certificates, so it is skipped only if it
  // is there; otherwise the count of four below would stop one field too late.
  if (cert[off] == 0xA0) off = next(cert, off);       // version
  for (int i = 0; i < 4; ++i) off = next(cert, off);  // serial, alg, issuer, validity
  // The copy starts at the subject's own tag, because Name::decode expects a whole element.
  return Bytes(cert.begin() + static_cast<long>(off),
               cert.begin() + static_cast<long>(next(cert, off)));
}

Bytes derOfPem(const std::string& pem) {
  std::string der = pem + ".der";
  EXPECT_EQ(testutil::run("openssl x509 -in '" + pem + "' -outform DER -out '" + der + "'"), 0);
  return testutil::readFile(der);
}

// Name DER in the openssl -nameopt multiline form: lines "key=value".
std::vector<std::string> opensslLines(const std::string& pem) {
  std::string out;
  // utf8 and -esc_msb make openssl print accented letters as UTF-8 and not as escapes, and sname
  // gives the short keys that kShortNames holds.
  testutil::run("LC_ALL=C openssl x509 -noout -in '" + pem +
                    "' -subject -nameopt sep_multiline,utf8,-esc_msb,sname",
                &out);
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  std::getline(in, line);  // "subject="
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(' ');
    if (i == std::string::npos) continue;
    line = line.substr(i);
    // An RDN with several attributes comes on one line joined by " + ". The loop cuts it up:
    // "CN=Mario + serialNumber=X" gives two entries. A value that held " + " itself would be cut
    // as well, so the test names must not contain one.
    for (size_t plus; (plus = line.find(" + ")) != std::string::npos; line = line.substr(plus + 3))
      lines.push_back(line.substr(0, plus));
    lines.push_back(line);
  }
  return lines;
}

// Maps the types to openssl's short names, so that our texts can be set beside its lines. An OID
// missing here yields an empty key and the comparison fails.
std::map<std::string, std::string> kShortNames = {{"2.5.4.3", "CN"},
                                                  {"2.5.4.6", "C"},
                                                  {"2.5.4.10", "O"},
                                                  {"2.5.4.11", "OU"},
                                                  {"2.5.4.7", "L"},
                                                  {"2.5.4.8", "ST"},
                                                  {"2.5.4.4", "SN"},
                                                  {"2.5.4.42", "GN"},
                                                  {"2.5.4.5", "serialNumber"},
                                                  {"1.2.840.113549.1.9.1", "emailAddress"},
                                                  {"2.5.4.46", "dnQualifier"},
                                                  {"2.5.4.12", "title"}};

struct Made {
  std::string pem;
  Bytes name;
};

// Built on the first call and kept for the other tests, so the keys and openssl runs are paid for
// once.
const std::vector<Made>& madeCertificates() {
  static std::vector<Made> made = [] {
    std::vector<Made> v;
    // The mask decides which string types openssl req may pick, so one subject is encoded in up to
    // four ways.
    for (std::string mask : {"utf8only", "pkix", "default", "nombstr"}) {
      // nombstr has no string type for U+0159: its names stay Latin-1.
      const std::string subj =
          "/C=IT/O=Orvo \xC3\xA8 Test/OU=Unit" +
          std::string(mask == "nombstr" ? "\xC3\xA0" : "\xC5\x99") +
          "/CN=Mario Ross\xC3\xAC+serialNumber=TINIT-RSSMRA/emailAddress=a@b.example/title=Dr & "
          "<x> \"q\"";
      std::string dir = testutil::path("req-" + mask);
      testutil::run("mkdir -p '" + dir + "'");
      testutil::writeText(dir + "/req.cnf",
                          "[req]\ndistinguished_name=dn\nstring_mask=" + mask + "\n[dn]\n");
      std::string pem = dir + "/c.pem";
      orvo::testing::seededKey(dir, "k", "rsa:1024");
      // -utf8 makes openssl read the subject as UTF-8, and -multivalue-rdn makes the "+" join CN
      // and serialNumber in one RDN. The subject stands in single quotes for the shell, so it must
      // not contain one.
      int rc = testutil::run("cd '" + dir +
                             "' && openssl req -x509 -config req.cnf -key k.key -set_serial 0x4A1 "
                             "-out c.pem -days 2 -utf8 -multivalue-rdn -subj '" +
                             subj + "'");
      EXPECT_EQ(rc, 0) << mask;
      if (rc != 0) continue;
      v.push_back({pem, subjectOf(derOfPem(pem))});
    }
    std::string ds0 = orvo::testing::testPki().path("ds0.pem");
    v.push_back({ds0, subjectOf(derOfPem(ds0))});
    return v;
  }();
  return made;
}

// Names written directly as bytes (RDNs in insertion order, string types
// openssl req does not make).
const char* const kHandNames[] = {
    // NumericString CN
    "30 10 31 0E 30 0C 06 03 55 04 03 12 05 31 32 33 34 35",
    // BIT STRING value (x500UniqueIdentifier)
    "30 10 31 0E 30 0C 06 03 55 04 2D 03 05 00 DE AD BE EF",
    // UniversalString "Ro"
    "30 13 31 11 30 0F 06 03 55 04 03 1C 08 00 00 00 52 00 00 00 6F",
    // BMPString "Roma"
    "30 13 31 11 30 0F 06 03 55 04 07 1E 08 00 52 00 6F 00 6D 00 61",
    // T61String with Latin-1 e-grave
    "30 0F 31 0D 30 0B 06 03 55 04 03 14 04 43 61 66 E8",
    // One RDN with CN before C (unsorted), then an O
    ("30 29 31 18 30 0B 06 03 55 04 03 0C 04 5A 65 74 61 30 09 06 03 55 04 06 13 02 49 54 "
     "31 0D 30 0B 06 03 55 04 0A 0C 04 41 63 6D 65"),
    // Indefinite-length raw value inside a definite attribute
    "30 13 31 11 30 0F 06 03 55 04 03 30 80 04 02 41 42 04 00 00 00",
    // Empty name
    "30 00",
};

// Decodes a Name and encodes it again. ok becomes true when decoding succeeded and stopped exactly
// at the end of the input.
Bytes reencode(const Bytes& in, bool* ok) {
  Buffer b;
  b.setData(in.data(), static_cast<uint32_t>(in.size()));
  Name n;
  *ok = n.decode(&b) && b.atEnd();
  Buffer out;
  n.encode(&out);
  EXPECT_EQ(n.getEncodedSize(&out), out.getLength());
  return testutil::content(out);
}

std::unique_ptr<Name> decodeHex(const std::string& h) {
  Bytes d = testutil::unhex(h);
  Buffer b;
  b.setData(d.data(), static_cast<uint32_t>(d.size()));
  auto n = std::make_unique<Name>();
  // A failure is recorded but the name is returned all the same, so callers need no null check.
  EXPECT_TRUE(n->decode(&b)) << h;
  return n;
}

AttributeTypeAndValue* attr(const char* oid, const char* value, uint8_t tag) {
  auto* a = new AttributeTypeAndValue();
  a->setType(oid);
  a->setValueText(value, tag);
  return a;
}

}  // namespace

TEST(Names, OpensslAndHandMadeNamesReencodeByteIdentical) {
  for (const Made& m : madeCertificates()) {
    SCOPED_TRACE(m.pem);
    bool ok = false;
    EXPECT_EQ(testutil::hex(reencode(m.name, &ok)), testutil::hex(m.name));
    EXPECT_TRUE(ok);
  }
  for (const char* h : kHandNames) {
    SCOPED_TRACE(h);
    Bytes in = testutil::unhex(h);
    bool ok = false;
    EXPECT_EQ(testutil::hex(reencode(in, &ok)), testutil::hex(in));
    EXPECT_TRUE(ok);
  }
}

TEST(Names, GenconfNamesReencodeByteIdentical) {
  // openssl asn1parse -genconf sorts SET members; every RDN here has one.
  const char* const values[] = {
      "NUMERIC:12345",   "FORMAT:HEX,BITSTR:DEADBEEF", "UNIV:Roma", "BMP:Roma", "T61:Caf\xE8",
      "IA5:a@b.example", "UTF8:Citt\xC3\xA0"};
  std::string conf = "asn1=SEQUENCE:name\n[name]\n";
  // This loop has to finish before the next one: the lines belong to [name], and the first [rdn0]
  // heading would close that section.
  for (size_t i = 0; i < std::size(values); ++i)
    conf += "r" + std::to_string(i) + "=SET:rdn" + std::to_string(i) + "\n";
  for (size_t i = 0; i < std::size(values); ++i)
    conf += "[rdn" + std::to_string(i) + "]\na=SEQUENCE:atv" + std::to_string(i) + "\n[atv" +
            std::to_string(i) + "]\nt=OID:2.5.4." + std::to_string(3 + i) + "\nv=" + values[i] +
            "\n";
  std::string dir = testutil::path("genconf");
  testutil::run("mkdir -p '" + dir + "'");
  testutil::writeText(dir + "/name.cnf", conf);
  ASSERT_EQ(testutil::run("openssl asn1parse -genconf '" + dir + "/name.cnf' -noout -out '" + dir +
                          "/name.der'"),
            0);
  Bytes in = testutil::readFile(dir + "/name.der");
  bool ok = false;
  EXPECT_EQ(testutil::hex(reencode(in, &ok)), testutil::hex(in));
  EXPECT_TRUE(ok);
  auto n = decodeHex(testutil::hex(in));
  const uint8_t tags[] = {18, 3, 28, 30, 20, 22, 12};
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(n->getRdnSequenceRef()->getRef(i)->getAttributeRef(0)->getStringTag(), tags[i]) << i;
  EXPECT_EQ(Text(n->getValueTextUtf8("2.5.4.5")).str(), "Roma");     // UniversalString
  EXPECT_EQ(Text(n->getValueTextUtf8("2.5.4.6")).str(), "Roma");     // BMPString
  EXPECT_EQ(Text(n->getValueTextUtf8("2.5.4.7")).str(), "Caf\xE8");  // TeletexString, as it stands
  // A type without a text form comes out as # and the hex of its whole element: tag 12, length 05,
  // then the digits 31 to 35.
  EXPECT_EQ(Text(n->getValueTextUtf8("2.5.4.3")).str(), "#12053132333435");  // NumericString, raw
}

TEST(Names, Utf8TextsEqualOpensslsPrinter) {
  // Fixes the locale so that the texts under test do not vary with the environment. It holds for
  // the whole process from here on.
  setlocale(LC_ALL, "C");
  for (const Made& m : madeCertificates()) {
    SCOPED_TRACE(m.pem);
    Buffer b;
    b.setData(m.name.data(), static_cast<uint32_t>(m.name.size()));
    Name n;
    ASSERT_TRUE(n.decode(&b));
    std::vector<std::string> ours;
    std::vector<size_t> hidden;
    const DistinguishedName* rdns = n.getRdnSequenceRef();
    for (int32_t i = 0; i < rdns->getCount(); ++i)
      for (int32_t k = 0; k < rdns->getRef(i)->getCount(); ++k) {
        const AttributeTypeAndValue* a = rdns->getRef(i)->getAttributeRef(k);
        Text type(a->getTypeText());
        Text value(a->getValueUtf8Text());
        ours.push_back(kShortNames[type.str()] + "=" + value.str());
        // Teletex values are copied as they stand (Latin-1), where
        // openssl converts them: compare the ASCII ones only.
        if (a->getStringTag() == 20 &&
            std::any_of(ours.back().begin(), ours.back().end(), [](char ch) { return ch & 0x80; }))
          hidden.push_back(ours.size() - 1);
      }
    std::vector<std::string> theirs = opensslLines(m.pem);
    ASSERT_EQ(ours.size(), theirs.size());
    // Blanked on both sides and not removed, so the remaining lines still face each other.
    for (size_t i : hidden) ours[i] = theirs[i] = "";
    EXPECT_EQ(ours, theirs);
  }
}

TEST(Names, HandMadeValueTextsAndTags) {
  struct Case {
    // Index into kHandNames, so rows there must keep their places; new ones belong at the end.
    int name;
    uint8_t tag;
    const char* utf8;
  } cases[] = {
      {0, 18, "#120531323334 35"},
      {1, 3, "#deadbeef"},
      {2, 28, "Ro"},
      {3, 30, "Roma"},
      {4, 20, "Caf\xE8"},
      {6, 0x30, "#30800402414204000000"},
  };
  for (const Case& c : cases) {
    auto n = decodeHex(kHandNames[c.name]);
    // getAttribute hands over an object to be freed, unlike getAttributeRef, whose result stays
    // with the RDN.
    std::unique_ptr<AttributeTypeAndValue> a(n->getRdnSequenceRef()->getRef(0)->getAttribute(0));
    // Case 6 has the tag 0x30 with the indefinite length 80. Its text runs through the inner 04
    // 00, an empty OCTET STRING, to the closing 00 00, and so shows that the end is found by
    // walking the elements.
    EXPECT_EQ(a->getStringTag(), c.tag) << c.name;
    std::string want = c.utf8;
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(Text(a->getValueUtf8Text()).str(), want) << c.name;
  }
}

// The rows break one rule at a time, for example: a value length of 09 with 5 bytes left, or a BIT
// STRING whose first byte says 08 unused bits where 7 is the most. Whichever rule is broken,
// decode must report failure.
TEST(Names, MalformedNamesAreRefused) {
  const char* const bad[] = {
      "31 10 31 0E 30 0C 06 03 55 04 03 12 05 31 32 33 34 35",     // SET in place of SEQUENCE
      "30 10 30 0E 30 0C 06 03 55 04 03 12 05 31 32 33 34 35",     // RDN under SEQUENCE tag
      "30 10 31 0E 30 0C 06 03 55 04 03 12 09 31 32 33 34 35",     // raw value runs past the end
      "30 11 31 0F 30 0D 06 03 55 04 03 13 06 41 42 00 43 44 45",  // embedded NUL
      "30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 41 C3 28 42",        // invalid UTF-8
      "30 12 31 10 30 0E 06 03 55 04 03 0C 02 41 42 0C 02 43 44",  // two values
      "30 0E 31 0C 30 0A 06 03 55 04 03 30 80 04 00 00",           // unterminated indefinite value
      "30 11 31 0F 00 30 0C 06 03 55 04 03 12 05 31 32 33 34 35",  // zero byte before an element
      "30 0D 31 0B 30 09 06 03 55 04 03 03 02 08 FF",              // bad unused-bits count
      "30 0A 31 08 30 06 06 00 13 02 49 54",                       // empty attribute type
  };
  for (const char* h : bad) {
    Bytes d = testutil::unhex(h);
    Buffer b;
    b.setData(d.data(), static_cast<uint32_t>(d.size()));
    Name n;
    EXPECT_FALSE(n.decode(&b)) << h;
  }
}

TEST(Names, TaggedDecodesCompareTheTag) {
  // A1 stands in place of the SET tag 31, with the content unchanged, as implicit tagging does.
  Bytes d = testutil::unhex("A1 0D 30 0B 06 03 55 04 03 0C 04 5A 65 74 61");
  Buffer b;
  b.setData(d.data(), static_cast<uint32_t>(d.size()));
  RelativeDistinguishedName rdn;
  EXPECT_FALSE(rdn.decode(&b, 0xA2));
  // Back to the first byte, so the second try does not depend on how far the refused one read.
  b.setPosition(0);
  EXPECT_TRUE(rdn.decode(&b, 0xA1));
  // The same for the outer SEQUENCE: A4 replaces 30, and the content is one RDN of 2 + 13 = 15
  // bytes, 0F.
  Bytes seq = testutil::unhex("A4 0F 31 0D 30 0B 06 03 55 04 03 0C 04 5A 65 74 61");
  b.setData(seq.data(), static_cast<uint32_t>(seq.size()));
  DistinguishedName dn;
  EXPECT_FALSE(dn.decodeTagged(&b, 0x30));
  b.setPosition(0);
  EXPECT_TRUE(dn.decodeTagged(&b, 0xA4));
  Buffer out;
  dn.encodeTagged(&out, 0xA4);
  EXPECT_EQ(testutil::content(out), seq);
}

TEST(Names, EqualityAndWildcardTable) {
  struct Case {
    const char* left;
    uint8_t leftTag;
    const char* right;
    uint8_t rightTag;
    bool equal;
    // matches lets a % in the left value take the place of one character; equals takes it
    // literally.
    bool match;
  } cases[] = {
      {"IT", 19, "it", 19, true, true},                    // PrintableString ignores case
      {"IT", 19, "IT", 12, false, false},                  // different tags
      {"a@B.example", 22, "A@b.EXAMPLE", 22, true, true},  // IA5String ignores case
      {"Rossi", 20, "rossi", 20, false, false},            // TeletexString is exact
      {"Rossi", 4, "rossi", 4, false, false},              // OCTET STRING is exact
      {"MARIO ROSS%", 19, "mario rossi", 19, false, true},
      {"ROSS%", 12, "ROSSII", 12, false, false},  // wide: lengths must agree
      {"ROSS%", 12, "ROSSI", 12, false, true},
      {"ROSS%", 19, "ROSS", 19, false, true},  // trailing % matches nothing
      {"ROSS%%", 19, "ROSSI", 19, false, true},
      {"R%SSI", 19, "ROSSIX", 19, false, false},
      {"Citt\xC3\xA0", 12, "Citt\xC3\xA0", 12, true, true},
      {"Citt%", 12, "Citt\xC3\xA0", 12, false, true},  // one character, two bytes
      {"Roma", 30, "Roma", 30, true, true},
      {"Roma", 30, "roma", 30, false, false},  // wide texts are exact
      {"Roma", 28, "Ro%a", 28, false, false},  // the pattern is the left side
  };
  // Two rows show how characters are counted: as PrintableString ROSS% matches ROSS, its trailing
  // % left unused, while as UTF8String "Citt%" matches because the % takes the accented letter,
  // one character though two bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " / " + c.right);
    std::unique_ptr<AttributeTypeAndValue> a(attr("2.5.4.3", c.left, c.leftTag));
    std::unique_ptr<AttributeTypeAndValue> b(attr("2.5.4.3", c.right, c.rightTag));
    EXPECT_EQ(a->equals(b.get()), c.equal ? 255 : 0);
    EXPECT_EQ(a->matches(b.get()), c.match ? 255 : 0);
  }
  // Different types never compare equal.
  std::unique_ptr<AttributeTypeAndValue> cn(attr("2.5.4.3", "X", 19));
  std::unique_ptr<AttributeTypeAndValue> o(attr("2.5.4.10", "X", 19));
  EXPECT_EQ(cn->equals(o.get()), 0);
  // Raw values: equal with the same tag and bytes, unequal otherwise.
  auto n1 = decodeHex(kHandNames[0]);
  auto n2 = decodeHex(kHandNames[0]);
  auto n3 = decodeHex("30 10 31 0E 30 0C 06 03 55 04 03 12 05 31 32 33 34 36");
  EXPECT_EQ(n1->equals(n2.get()), 255);
  EXPECT_EQ(n1->equals(n3.get()), 0);
  // RDN attributes are compared in order, never sorted.
  auto unsorted = decodeHex(kHandNames[5]);
  // Holds the same two attributes the other way round; equality would hold if the RDN were sorted
  // or treated as a set.
  RelativeDistinguishedName swapped;
  const RelativeDistinguishedName* first = unsorted->getRdnSequenceRef()->getRef(0);
  swapped.addAttribute(first->getAttributeRef(1));
  swapped.addAttribute(first->getAttributeRef(0));
  EXPECT_EQ(first->equals(&swapped), 0);
  EXPECT_EQ(first->equals(first), 255);
}

TEST(Names, UnsortedRdnKeepsItsOrderWhenBuilt) {
  RelativeDistinguishedName rdn;
  std::unique_ptr<AttributeTypeAndValue> b(attr("2.5.4.11", "B", 19));
  std::unique_ptr<AttributeTypeAndValue> a(attr("2.5.4.10", "A", 19));
  // The unique_ptrs go on owning b and a, so addAttribute must not take over the pointer it is
  // given.
  rdn.addAttribute(b.get());
  rdn.addAttribute(a.get());
  Buffer out;
  // Strict DER order would put 55 04 0A before 55 04 0B. The attributes must come out as added,
  // since a changed order would alter the bytes of the name.
  rdn.encodeSet(&out);
  EXPECT_EQ(testutil::hex(testutil::content(out)),
            "31 14 30 08 06 03 55 04 0B 13 01 42 30 08 06 03 55 04 0A 13 01 41");
}

TEST(Names, ConvertToUtf8FollowsTheAttributeType) {
  auto n = decodeHex(
      "30 4B 31 0B 30 09 06 03 55 04 06 0C 02 49 54 31 0D 30 0B 06 03 55 04 03 13 04 5A 65 74 61 "
      "31 0D 30 0B 06 03 55 04 07 14 04 43 61 66 E8 31 1E 30 1C 06 09 2A 86 48 86 F7 0D 01 09 01 "
      "0C 0F 61 40 62 2E 65 78 61 6D 70 6C 65 2E 6F 72 67");
  // The attribute decides the string type afterwards: the country becomes PrintableString, the
  // e-mail address IA5String, and the common name and locality UTF8String. For the Teletex
  // locality the bytes change too, E8 becoming C3 A8.
  n->convertToUtf8();
  struct Want {
    uint8_t tag;
    const char* text;
  } want[] = {{19, "IT"}, {12, "Zeta"}, {12, "Caf\xC3\xA8"}, {22, "a@b.example.org"}};
  for (int i = 0; i < 4; ++i) {
    const AttributeTypeAndValue* a = n->getRdnSequenceRef()->getRef(i)->getAttributeRef(0);
    EXPECT_EQ(a->getStringTag(), want[i].tag) << i;
    EXPECT_EQ(Text(a->getValueUtf8Text()).str(), want[i].text) << i;
  }
  // Raw values keep their form.
  auto raw = decodeHex("30 10 31 0E 30 0C 06 03 55 04 06 12 05 31 32 33 34 35");
  // The attribute here is country, which would call for PrintableString, yet the NumericString
  // value is held raw and keeps its tag and bytes.
  raw->convertToUtf8();
  bool ok = false;
  Buffer out;
  raw->encode(&out);
  EXPECT_EQ(testutil::hex(testutil::content(out)),
            "30 10 31 0E 30 0C 06 03 55 04 06 12 05 31 32 33 34 35");
  (void)ok;
}

TEST(Names, ReversedFindAndShortKeys) {
  auto n = decodeHex(
      "30 2F 31 0B 30 09 06 03 55 04 06 13 02 49 54 31 0D 30 0B 06 03 55 04 0A 0C 04 41 63 6D 65 "
      "31 11 30 0F 06 03 55 04 03 0C 08 53 69 67 6E 65 72 20 31");
  // reversed and findAttribute both return new objects for the caller to free; findAttribute
  // returns null when the type is absent.
  std::unique_ptr<Name> r(n->reversed());
  std::unique_ptr<AttributeTypeAndValue> first(r->getRdnSequenceRef()->getRef(0)->getAttribute(0));
  EXPECT_TRUE(first->hasType("2.5.4.3"));
  std::unique_ptr<AttributeTypeAndValue> cn(n->findAttribute("2.5.4.3"));
  ASSERT_TRUE(cn);
  EXPECT_EQ(Text(cn->getValueUtf8Text()).str(), "Signer 1");
  EXPECT_EQ(n->findAttribute("2.5.4.99"), nullptr);

  RelativeDistinguishedName rdn;
  // Keys are taken in lower case here. x is no known key and is dropped, so ou moves up to index
  // 2.
  rdn.parseShortKeys("o=Acme,x=skip,cn=Mario,ou=Sales");
  ASSERT_EQ(rdn.getCount(), 3);
  EXPECT_TRUE(rdn.getAttributeRef(0)->hasType("2.5.4.10"));
  EXPECT_TRUE(rdn.getAttributeRef(2)->hasType("2.5.4.11"));
  EXPECT_EQ(rdn.getAttributeRef(1)->getStringTag(), 19);
}

// ------------------------------------------------------------- text forms

namespace {
// kOids, kKeys and kLabels are read side by side: row i of one belongs to row i of the others.
// From row 15 on, counted from 0, types from above come back with another key. Parsing accepts
// both keys; printing takes the first row for the type, so serialNumber=X1 is printed as SER=X1.
const char* const kOids[] = {"2.5.4.6",
                             "2.5.4.10",
                             "2.5.4.11",
                             "2.5.4.8",
                             "2.5.4.7",
                             "2.5.4.3",
                             "2.5.4.5",
                             "0.9.2342.19200300.100.1.25",
                             "2.5.4.4",
                             "2.5.4.42",
                             "2.5.4.12",
                             "2.5.4.46",
                             "2.5.4.65",
                             "1.2.840.113549.1.9.1",
                             "2.5.4.13",
                             "2.5.4.8",
                             "2.5.4.5",
                             "0.9.2342.19200300.100.1.25",
                             "2.5.4.4",
                             "2.5.4.42",
                             "2.5.4.46",
                             "2.5.4.65",
                             "1.2.840.113549.1.9.1",
                             "2.5.4.13"};
const char* const kKeys[] = {"C",
                             "O",
                             "OU",
                             "PROV",
                             "L",
                             "CN",
                             "SER",
                             "DOM",
                             "SUR",
                             "GIVEN",
                             "TITLE",
                             "DNQUALIF",
                             "PSEUD",
                             "EMAIL",
                             "DESCR",
                             "ST",
                             "SERIALNUMBER",
                             "DC",
                             "SN",
                             "GIVENNAME",
                             "DNQUALIFIER",
                             "PSEUDONYM",
                             "EMAILADDRESS",
                             "DESCRIPTION"};
const char* const kLabels[] = {"Stato",
                               "Organizzazione",
                               "Unita' Organizzativa",
                               "Provincia",
                               "Localita'",
                               "Common Name",
                               "Numero Seriale",
                               "Dominio",
                               "Cognome",
                               "Nome",
                               "Titolo",
                               "Codice Identificativo",
                               "Pseudonimo",
                               "Indirizzo Email",
                               "Descrizione",
                               "Provincia",
                               "Numero Seriale",
                               "Dominio",
                               "Cognome",
                               "Nome",
                               "Codice Identificativo",
                               "Pseudonimo",
                               "Indirizzo Email",
                               "Descrizione"};
// Must equal the length of all three tables, as the functions get bare pointers and no sizes of
// their own.
constexpr int kRows = 24;
}  // namespace

TEST(NameText, ParseAndPrintTable) {
  struct Case {
    const char* text;
    const char* oneLine;
  } cases[] = {
      {"CN=Signer One, O=Acme,C=IT", "CN=Signer One,O=Acme,C=IT"},
      {"cn=x,foo=y", "CN=x"},
      {"c=IT,,o=A b ,serialNumber=X1",
       "C=IT,O=A b ,SER=X1"},  // trailing blank kept, empty piece skipped
      {"\t\nEMAILADDRESS=a@b", "EMAIL=a@b"},
  };
  for (const Case& c : cases) {
    // 12 is the string type for values in general; the checks below show country going to 19 and
    // e-mail to 22 regardless.
    Name n(c.text, 12, kOids, kKeys, kRows);
    EXPECT_EQ(Text(n.toOneLineText(kOids, kKeys, kRows)).str(), c.oneLine) << c.text;
  }
  // The blank before O is dropped in parsing, while a blank at the end of a value is kept, as the
  // third row above shows.
  Name n("CN=Signer One, O=Acme,C=IT", 12, kOids, kKeys, kRows);
  const DistinguishedName* rdns = n.getRdnSequenceRef();
  ASSERT_EQ(rdns->getCount(), 3);
  EXPECT_EQ(rdns->getRef(0)->getAttributeRef(0)->getStringTag(), 12);
  EXPECT_EQ(rdns->getRef(2)->getAttributeRef(0)->getStringTag(), 19);
  // The Name is a temporary that is gone after this statement; mail keeps the attribute alive on
  // its own.
  std::unique_ptr<AttributeTypeAndValue> mail(
      Name("EMAIL=a@b", 12, kOids, kKeys, kRows).findAttribute("1.2.840.113549.1.9.1"));
  EXPECT_EQ(mail->getStringTag(), 22);

  EXPECT_EQ(Text(n.toLabelledText(kOids, kLabels, kRows)).str(),
            "\tCommon Name: Signer One\n\tOrganizzazione: Acme\n\tStato: IT\n");
  EXPECT_EQ(Text(n.toText()).str(),
            "    2.5.4.3: Signer One\n    2.5.4.10: Acme\n    2.5.4.6: IT\n");
  EXPECT_EQ(Text(n.getValueTextUtf8("2.5.4.10")).str(), "Acme");
  EXPECT_EQ(n.getValueText("2.5.4.11"), nullptr);
  EXPECT_EQ(Text(Name().toOneLineText(kOids, kKeys, kRows)).str(), "");
}

TEST(NameText, ParseRefusesPiecesWithoutEqualsAndKeepsTheOldName) {
  Name n("CN=Old", 12, kOids, kKeys, kRows);
  // One piece without an equals sign spoils the whole text, even though CN=New came before it. A
  // text with unknown keys alone is refused as well, and both times the old name must survive.
  EXPECT_EQ(n.parse("CN=New,junk", 12, kOids, kKeys, kRows), 0);
  EXPECT_EQ(n.parse("foo=bar", 12, kOids, kKeys, kRows), 0);
  EXPECT_EQ(Text(n.toOneLineText(kOids, kKeys, kRows)).str(), "CN=Old");
  EXPECT_EQ(n.parse("o=New", 12, kOids, kKeys, kRows), 255);
  EXPECT_EQ(Text(n.toOneLineText(kOids, kKeys, kRows)).str(), "O=New");
  // The constructor is more lenient than parse: it drops the piece and keeps the rest.
  Name skipped("junk,CN=x", 12, kOids, kKeys, kRows);
  EXPECT_EQ(Text(skipped.toOneLineText(kOids, kKeys, kRows)).str(), "CN=x");
  EXPECT_EQ(Text(normalizeDnText("cn=Signer,o=Acme")).str(), "CN=Signer,O=Acme");
  EXPECT_EQ(Text(normalizeDnText("")).str(), "");
}

TEST(NameText, UnknownOidsNumberedAndXmlForms) {
  auto n = decodeHex(
      "30 3C 31 0C 30 0A 06 03 55 04 0B 0C 03 55 6E 6F 31 0C 30 0A 06 03 55 04 0B 0C 03 44 75 65 "
      "31 0E 30 0C 06 03 55 04 61 0C 05 56 41 54 49 54 31 0E 30 0C 06 03 55 04 03 0C 05 61 26 3C "
      "22 3E");
  EXPECT_EQ(Text(n->toOneLineText(kOids, kKeys, kRows)).str(), "OU=Uno,OU=Due,?\?=VATIT,CN=a&<\">");
  // A repeated label gets a number from the second time on, here 1. The OID without a row is left
  // out of this form, while the XML form shows it as an oid element.
  EXPECT_EQ(Text(n->toNumberedText(kOids, kLabels, kRows)).str(),
            "       Unita' Organizzativa=\"Uno\"\n\n       Unita' Organizzativa1=\"Due\"\n\n"
            "       Common Name=\"a&<\">\"\n\n");
  // The value a&<"> has its four special characters replaced by entities, which the one-line form
  // leaves alone.
  EXPECT_EQ(Text(n->toXmlText(kOids, kLabels, kRows)).str(),
            "<Unita' Organizzativa>\n\tUno\n</Unita' Organizzativa>\n"
            "<Unita' Organizzativa>\n\tDue\n</Unita' Organizzativa>\n"
            "<oid value = \"2.5.4.97\">\n\tVATIT\n</oid>\n"
            "<Common Name>\n\ta&amp;&lt;&quot;&gt;\n</Common Name>\n");
}

TEST(NameText, LongNamesPrintWhole) {
  std::string big = "CN=" + std::string(5000, 'x') + ",O=" + std::string(3000, 'y');
  Name n(big.c_str(), 12, kOids, kKeys, kRows);
  // 8006 characters in, the same 8006 out: neither value may be cut to a fixed buffer.
  std::string line = Text(n.toOneLineText(kOids, kKeys, kRows)).str();
  EXPECT_EQ(line, big);
}
