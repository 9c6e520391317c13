/*
 * Checks two DER encoders and a reader against bytes written by hand, and the second encoder's
 * length forms against openssl as well. The vt::der tests cover writing, then reading with its
 * refusals, then the SignedData envelope built from those pieces. The DerBlob tests work on heap
 * blobs, which take turns into strings and frees, so each result can be compared in one
 * expression. The expected values are spelled out byte by byte because DER allows a single
 * encoding for each value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtCms.h"
#include "testsupport.h"
#include "vtDer.h"
#include "vtDerBlob.h"

namespace {

using vt::der::Element;

// Takes int so that values above 0x7F need no cast at the call, and keeps zero bytes, which a C
// string literal would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(Der, WritesMinimalForms) {
  EXPECT_EQ(vt::der::integer(0), bytes({0x02, 0x01, 0x00}));
  // 0x80 alone would read as -128, so a zero byte goes before it; -129 likewise needs two bytes,
  // FF 7F.
  EXPECT_EQ(vt::der::integer(128), bytes({0x02, 0x02, 0x00, 0x80}));
  EXPECT_EQ(vt::der::integer(-129), bytes({0x02, 0x02, 0xFF, 0x7F}));
  // The first two arcs share a byte, 40 * 1 + 2 = 0x2A. The others are base 128 with the top bit
  // set on all but the last byte: 840 = 6 * 128 + 72 gives 86 48.
  EXPECT_EQ(vt::der::oid("1.2.840.113549.1.7.2"),
            bytes({0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}));
  EXPECT_EQ(vt::der::length(127), bytes({0x7F}));
  EXPECT_EQ(vt::der::length(128), bytes({0x81, 0x80}));
  // 70000 is 0x011170, three bytes, so the first byte is 0x80 + 3.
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
  // The reader must compare a claimed length with the bytes left: the fourth case claims
  // 4294967295 and has one. An indefinite length is accepted only on a constructed element that is
  // closed by two zero bytes.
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
  // Twenty thousand bytes that open 10000 levels and close none. The read has to come back with
  // false instead of recursing all the way down.
  for (int i = 0; i < 10000; ++i) deep += bytes({0x30, 0x80});
  Element e;
  EXPECT_FALSE(vt::der::read(deep, e));
}

TEST(Der, ConstructedOctetStringsAreJoined) {
  // Tag 0x24 is a constructed OCTET STRING of indefinite length. Its pieces "ab" and "c" are
  // joined and the end marker is left out.
  std::string in = bytes({0x24, 0x80, 0x04, 0x02, 'a', 'b', 0x04, 0x01, 'c', 0x00, 0x00});
  Element e;
  ASSERT_TRUE(vt::der::read(in, e));
  std::string out;
  ASSERT_TRUE(vt::der::octetString(e, out));
  EXPECT_EQ(out, "abc");
  // Children that do not fill their parent exactly are refused.
  std::string bad = bytes({0x30, 0x03, 0x04, 0x02, 'a'});
  // Reading succeeds because only the outer length, 3, is checked against the input. The inner
  // element claims two bytes where one is left, which shows up only when the children are read.
  ASSERT_TRUE(vt::der::read(bad, e));
  std::vector<Element> kids;
  EXPECT_FALSE(vt::der::children(e, kids));
}

TEST(Der, SignedDataShapeIsChecked) {
  std::string type, content;
  bool has = false;
  EXPECT_FALSE(vt::cms::encapsulated("", type, content, has));
  // A content type with no [0] content after it is not enough.
  EXPECT_FALSE(vt::cms::encapsulated(vt::der::seq(vt::der::oid("1.2.840.113549.1.7.1")), type,
                                     content, has));
  // Trailing bytes after the envelope are refused.
  std::string sd = vt::der::seq(vt::der::integer(1) + vt::der::set("") +
                                vt::der::seq(vt::der::oid("1.2.840.113549.1.7.1") +
                                             vt::der::tlv(0xA0, vt::der::octets("hi"))) +
                                vt::der::set(""));
  // Version, an empty set of digest algorithms, the content "hi" and an empty set of signers: the
  // shape is accepted without any signer.
  std::string ci = vt::der::seq(vt::der::oid("1.2.840.113549.1.7.2") + vt::der::tlv(0xA0, sd));
  ASSERT_TRUE(vt::cms::encapsulated(ci, type, content, has));
  EXPECT_TRUE(has);
  EXPECT_EQ(content, "hi");
  EXPECT_FALSE(vt::cms::encapsulated(ci + "x", type, content, has));
}

}  // namespace

namespace {

// Consumes the blob, so it must not be used afterwards. A null blob becomes a text that matches no
// expected encoding, and the comparison fails instead of crashing.
std::string take(DerBlob* b) {
  std::string s = b ? std::string(b->bytes.begin(), b->bytes.end()) : std::string("<null>");
  DerBlobFree(b);
  return s;
}

// The second argument of DerBlobNew is the size of the blob and the third how many bytes to copy
// into it; here they are equal.
DerBlob* blobOf(const std::string& s) {
  return DerBlobNew(reinterpret_cast<const unsigned char*>(s.data()), s.size(), s.size());
}

TEST(DerBlob, IntegersAndShortElements) {
  const unsigned char x80 = 0x80, x7f = 0x7F;
  EXPECT_EQ(take(derInteger(&x80, 1)), bytes({0x02, 0x02, 0x00, 0x80}));
  EXPECT_EQ(take(derInteger(&x7f, 1)), bytes({0x02, 0x01, 0x7F}));
  const unsigned char zeros[] = {0x00, 0x00, 0x01};  // never stripped
  EXPECT_EQ(take(derInteger(zeros, 3)), bytes({0x02, 0x03, 0x00, 0x00, 0x01}));
  // Same padding rule as derInteger, under tag 0x01.
  EXPECT_EQ(take(derTaggedInteger1(&x80, 1)), bytes({0x01, 0x02, 0x00, 0x80}));
  EXPECT_EQ(take(derSequence(nullptr, nullptr)), bytes({0x30, 0x00}));
  // The null pointer ends the argument list. Elements stay in the order given, 05 before 01, where
  // sortedSet would swap them.
  EXPECT_EQ(take(derSet(blobOf(bytes({0x05, 0x00})), blobOf(bytes({0x01, 0x01, 0xFF})), nullptr)),
            bytes({0x31, 0x05, 0x05, 0x00, 0x01, 0x01, 0xFF}));
  const std::string big = take(derTag(0x04, DerBlobNew(nullptr, 300, 0), nullptr));
  // 300 is 0x012C, so the header takes four bytes and the whole element 304.
  EXPECT_EQ(big.substr(0, 4), bytes({0x04, 0x82, 0x01, 0x2C}));
  EXPECT_EQ(big.size(), 304u);
  // More to copy than the blob holds is refused; less leaves zeros.
  const unsigned char ab[] = {'a', 'b'};
  EXPECT_EQ(DerBlobNew(ab, 1, 2), nullptr);
  EXPECT_EQ(take(DerBlobNew(ab, 3, 2)), std::string("ab\0", 3));
  EXPECT_EQ(take(derConcat(blobOf("ab"), nullptr)), "ab");
}

// The length forms against openssl's own encoder.
TEST(DerBlob, LengthsAgreeWithOpenssl) {
  const std::string dir = orvo::testing::makePrivateTempDir("derblob");
  // The sizes sit on both sides of each change of form: one length byte up to 127, then 81 from
  // 128, 82 from 256 and 83 from 65536.
  for (size_t n : {size_t{1}, size_t{127}, size_t{128}, size_t{255}, size_t{256}, size_t{65535},
                   size_t{65536}}) {
    SCOPED_TRACE(n);
    const std::string ours = take(derTag(0x04, DerBlobNew(nullptr, n, 0), nullptr));
    // Two hex digits make one byte, so 2 * n zeros give the same n zero bytes that the blob holds.
    std::string conf = "asn1=FORMAT:HEX,OCTETSTRING:" + std::string(2 * n, '0') + "\n";
    orvo::testing::writeFile(dir + "/gen.cnf", conf);
    ASSERT_EQ(orvo::testing::run("openssl asn1parse -genconf " + dir + "/gen.cnf -noout -out " +
                                 dir + "/gen.der"),
              0);
    EXPECT_EQ(ours, orvo::testing::readFile(dir + "/gen.der"));
  }
}

}  // namespace
