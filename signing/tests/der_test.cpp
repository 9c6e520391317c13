#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtCms.h"
#include "vtDer.h"

namespace {

using vt::der::Element;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(Der, WritesMinimalForms) {
  EXPECT_EQ(vt::der::integer(0), bytes({0x02, 0x01, 0x00}));
  EXPECT_EQ(vt::der::integer(128), bytes({0x02, 0x02, 0x00, 0x80}));
  EXPECT_EQ(vt::der::integer(-129), bytes({0x02, 0x02, 0xFF, 0x7F}));
  EXPECT_EQ(vt::der::oid("1.2.840.113549.1.7.2"),
            bytes({0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}));
  EXPECT_EQ(vt::der::length(127), bytes({0x7F}));
  EXPECT_EQ(vt::der::length(128), bytes({0x81, 0x80}));
  EXPECT_EQ(vt::der::length(70000), bytes({0x83, 0x01, 0x11, 0x70}));
  // SET OF in DER order whatever the order given.
  EXPECT_EQ(vt::der::sortedSet({bytes({0x04, 0x01, 0x02}), bytes({0x02, 0x01, 0x01})}),
            bytes({0x31, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0x02}));
}

TEST(Der, RefusesWhatDoesNotFit) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {bytes({0x30, 0x00}), true},
      {bytes({0x30}), false},              // no length
      {bytes({0x04, 0x05, 0x01}), false},  // content beyond the end
      {bytes({0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}), false},
      {bytes({0x04, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}), false},  // length of 9 octets
      {bytes({0x04, 0x80, 0x00, 0x00}), false},                 // indefinite primitive
      {bytes({0x30, 0x80, 0x04, 0x01, 0x41, 0x00, 0x00}), true},
      {bytes({0x30, 0x80, 0x04, 0x01, 0x41}), false},  // no end-of-contents
      {bytes({0x1F, 0x81, 0x01, 0x00}), false},        // high tag number
  };
  for (const auto& c : cases) {
    Element e;
    EXPECT_EQ(vt::der::read(c.in, e), c.ok) << testing::PrintToString(c.in);
  }
  // Deep nesting of indefinite lengths is bounded, not a stack overflow.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += bytes({0x30, 0x80});
  Element e;
  EXPECT_FALSE(vt::der::read(deep, e));
}

TEST(Der, ConstructedOctetStringsAreJoined) {
  std::string in = bytes({0x24, 0x80, 0x04, 0x02, 'a', 'b', 0x04, 0x01, 'c', 0x00, 0x00});
  Element e;
  ASSERT_TRUE(vt::der::read(in, e));
  std::string out;
  ASSERT_TRUE(vt::der::octetString(e, out));
  EXPECT_EQ(out, "abc");
  // Children that do not fill their parent exactly are refused.
  std::string bad = bytes({0x30, 0x03, 0x04, 0x02, 'a'});
  ASSERT_TRUE(vt::der::read(bad, e));
  std::vector<Element> kids;
  EXPECT_FALSE(vt::der::children(e, kids));
}

TEST(Der, SignedDataShapeIsChecked) {
  std::string type, content;
  bool has = false;
  EXPECT_FALSE(vt::cms::encapsulated("", type, content, has));
  EXPECT_FALSE(vt::cms::encapsulated(vt::der::seq(vt::der::oid("1.2.840.113549.1.7.1")), type,
                                     content, has));
  // Trailing bytes after the envelope are refused.
  std::string sd = vt::der::seq(vt::der::integer(1) + vt::der::set("") +
                                vt::der::seq(vt::der::oid("1.2.840.113549.1.7.1") +
                                             vt::der::tlv(0xA0, vt::der::octets("hi"))) +
                                vt::der::set(""));
  std::string ci = vt::der::seq(vt::der::oid("1.2.840.113549.1.7.2") + vt::der::tlv(0xA0, sd));
  ASSERT_TRUE(vt::cms::encapsulated(ci, type, content, has));
  EXPECT_TRUE(has);
  EXPECT_EQ(content, "hi");
  EXPECT_FALSE(vt::cms::encapsulated(ci + "x", type, content, has));
}

}  // namespace
