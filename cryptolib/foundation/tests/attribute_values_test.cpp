// DirectoryString, AttributeValue and ExtKeyUsageSyntax.
#include <gtest/gtest.h>

#include <memory>

#include "AttributeValues.h"
#include "Buffer.h"
#include "ObjectIdentifier.h"
#include "TestUtil.h"

using testutil::Bytes;

namespace {
using Text = testutil::HeapText;

void load(Buffer& b, const Bytes& d) { b.setData(d.data(), static_cast<uint32_t>(d.size())); }
}  // namespace

TEST(DirectoryString, DecodesCompareCloneAndReencode) {
  struct Case {
    const char* der;
    uint8_t tag;
    const char* text;
  } cases[] = {
      {"0C 04 52 6F 6D 61", 12, "Roma"},
      {"13 04 52 6F 6D 61", 19, "Roma"},
      {"14 04 52 6F 6D 61", 20, "Roma"},
      {"1C 10 00 00 00 52 00 00 00 6F 00 00 00 6D 00 00 00 61", 28, "Roma"},
      {"1E 08 00 52 00 6F 00 6D 00 61", 30, "Roma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.der);
    Buffer b;
    load(b, testutil::unhex(c.der));
    DirectoryString d;
    ASSERT_TRUE(d.decode(&b));
    EXPECT_EQ(d.getTag(), c.tag);
    EXPECT_EQ(Text(d.toText()).str(), c.text);
    std::unique_ptr<DirectoryString> copy(d.clone());
    EXPECT_EQ(d.equals(copy.get()), 255);
    Buffer out;
    copy->encode(&out);
    EXPECT_EQ(testutil::hex(testutil::content(out)), testutil::hex(testutil::unhex(c.der)));
    EXPECT_EQ(copy->getEncodedSize(&out), out.getLength());
  }
  // Same text under different tags is unequal; PrintableString is exact here.
  DirectoryString a, p, q;
  a.setText(12, "Roma");
  p.setPrintableString("Roma");
  q.setPrintableString("roma");
  EXPECT_EQ(a.equals(&p), 0);
  EXPECT_EQ(p.equals(&q), 0);
  // Other string types are refused.
  for (const char* bad : {"16 02 41 42", "0C 02 C3 28", "13 03 41 00 42"}) {
    Buffer b;
    load(b, testutil::unhex(bad));
    DirectoryString d;
    EXPECT_FALSE(d.decode(&b)) << bad;
  }
}

TEST(AttributeValue, CapturesWholeElementsAndRefusesBrokenOnes) {
  struct Case {
    const char* der;
    int captured;  // bytes taken, -1 refused
  } cases[] = {
      {"30 80 04 01 41 00 00", 7},
      {"30 80 04 01 41 00 00 FF FF", 7},
      {"31 80 30 80 04 00 00 00 00 00", 10},
      {"30 03 02 01 05 02 01 06", 5},
      {"30 82 00 03 02 01 05", 7},   // long form length kept as it stands
      {"30 80 04 01 41", -1},        // no end-of-contents
      {"30 80 04 05 41 00 00", -1},  // inner element runs past the data
      {"04 80 00 00", -1},           // indefinite primitive
      {"30 05 02 01 05", -1},        // definite length past the data
      {"00 00", -1},
      {"1F 81 00 00", -1},  // multi-byte tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.der);
    Bytes in = testutil::unhex(c.der);
    Buffer b;
    load(b, in);
    AttributeValue v;
    bool ok = v.decode(&b);
    EXPECT_EQ(ok, c.captured >= 0);
    if (!ok) {
      EXPECT_EQ(b.getPosition(), 0u);
      continue;
    }
    EXPECT_EQ(v.getLength(), static_cast<uint32_t>(c.captured));
    EXPECT_EQ(b.getPosition(), static_cast<uint32_t>(c.captured));
    Buffer out;
    v.encode(&out);
    EXPECT_EQ(testutil::content(out), Bytes(in.begin(), in.begin() + c.captured));
  }
}

// How the refusal of a long run without an end grows with the run, beside
// OpenSSL, is bench/bench_der_scan's.
TEST(AttributeValue, DeepNestingAndRunsWithoutAnEndAreRefused) {
  Bytes deep;
  for (int i = 0; i < 65; ++i) deep.insert(deep.end(), {0x30, 0x80});
  for (int i = 0; i < 65; ++i) deep.insert(deep.end(), {0x00, 0x00});
  Buffer b;
  load(b, deep);
  AttributeValue v;
  EXPECT_FALSE(v.decode(&b));
  Bytes ok(deep.begin() + 2, deep.end() - 2);  // 64 levels
  load(b, ok);
  EXPECT_TRUE(v.decode(&b));
  // A long flat run of short elements inside one indefinite element.
  Bytes flat = {0x30, 0x80};
  for (int i = 0; i < 2000000; ++i) flat.insert(flat.end(), {0x05, 0x00});
  load(b, flat);  // no end-of-contents
  EXPECT_FALSE(v.decode(&b));
  // Closed, the same run is one element, taken whole.
  flat.insert(flat.end(), {0x00, 0x00});
  load(b, flat);
  ASSERT_TRUE(v.decode(&b));
  Buffer out;
  v.encode(&out);
  EXPECT_EQ(out.getLength(), flat.size());
}

TEST(ExtKeyUsageSyntax, PurposesTagsAndOverruns) {
  Bytes eku = testutil::unhex("30 14 06 08 2B 06 01 05 05 07 03 08 06 08 2B 06 01 05 05 07 03 04");
  Buffer b;
  load(b, eku);
  ExtKeyUsageSyntax e;
  ASSERT_TRUE(e.decode(&b));
  ASSERT_EQ(e.getCount(), 2);
  EXPECT_EQ(e.purposeEquals(0, "1.3.6.1.5.5.7.3.8"), 255);
  EXPECT_EQ(e.purposeEquals(1, "1.3.6.1.5.5.7.3.8"), 0);
  EXPECT_EQ(e.purposeEquals(2, "1.3.6.1.5.5.7.3.8"), 0);
  EXPECT_EQ(e.hasPurpose("1.3.6.1.5.5.7.3.4"), 255);
  EXPECT_EQ(e.purposeEquals("1.3.6.1.5.5.7.3.8"), 255);
  EXPECT_EQ(e.purposeEquals("1.3.6.1.5.5.7.3.1"), 0);
  ObjectIdentifier email("1.3.6.1.5.5.7.3.4");
  EXPECT_EQ(e.purposeEqualsOid(1, &email), 255);
  EXPECT_EQ(Text(e.getPurposeText(1)).str(), "1.3.6.1.5.5.7.3.4");
  std::unique_ptr<ExtKeyUsageSyntax> copy(e.clone());
  Buffer out;
  copy->encode(&out);
  EXPECT_EQ(testutil::content(out), eku);

  Buffer tagged;
  e.encodeTagged(&tagged, 0xA3);
  ExtKeyUsageSyntax t;
  EXPECT_FALSE(t.decodeTagged(&tagged, 0xA4));
  tagged.setPosition(0);
  EXPECT_TRUE(t.decodeTagged(&tagged, 0xA3));

  for (const char* bad : {"30 05 06 08 2B 06 01 05 05 07 03 08",  // OID past the SEQUENCE end
                          "31 0A 06 08 2B 06 01 05 05 07 03 08",  // SET in place of SEQUENCE
                          "30 03 02 01 05",                       // not an OID
                          "30 02 06 00"}) {                       // empty OID
    Buffer bb;
    load(bb, testutil::unhex(bad));
    ExtKeyUsageSyntax x;
    EXPECT_FALSE(x.decode(&bb)) << bad;
  }
  Buffer empty;
  load(empty, testutil::unhex("30 00"));
  ExtKeyUsageSyntax none;
  EXPECT_TRUE(none.decode(&empty));
  EXPECT_EQ(none.getCount(), 0);
}

TEST(ExtKeyUsageSyntax, ReadsOpensslsExtension) {
  std::string dir = testutil::path("eku");
  testutil::run("mkdir -p '" + dir + "'");
  orvo::testing::seededKey(dir, "k", "rsa:1024");
  ASSERT_EQ(
      testutil::run("(cd '" + dir +
                    "' && openssl req -x509 -key k.key -set_serial 0x7A1 -out c.pem "
                    "-days 2 -subj /CN=TSA -addext 'extendedKeyUsage=critical,timeStamping' && "
                    "openssl x509 -in c.pem -outform DER -out c.der) 2>/dev/null"),
      0);
  // The extension value follows the OID 2.5.29.37 and the critical flag.
  Bytes cert = testutil::readFile(dir + "/c.der");
  Bytes oid = {0x06, 0x03, 0x55, 0x1D, 0x25, 0x01, 0x01, 0xFF, 0x04};
  auto it = std::search(cert.begin(), cert.end(), oid.begin(), oid.end());
  ASSERT_NE(it, cert.end());
  size_t at = static_cast<size_t>(it - cert.begin()) + oid.size() + 1;
  Buffer b;
  b.setData(cert.data() + at, static_cast<uint32_t>(cert.size() - at));
  ExtKeyUsageSyntax e;
  ASSERT_TRUE(e.decode(&b));
  EXPECT_EQ(e.purposeEquals(0, "1.3.6.1.5.5.7.3.8"), 255);
}
