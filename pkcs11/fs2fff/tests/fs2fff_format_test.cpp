// The on-card formats of the object file system against ordinary and
// hostile bytes: allocation tables, identifiers, PIN lengths, labels,
// attribute files, value records and creation templates.
#include "Fs2fffFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using fs2fff::Bytes;

// The zero fill matters: a case names only the bytes it sets, and a zero limit byte stands for the
// default limit.
struct Desc {
  unsigned char b[64] = {};
};

// Table 1 starts at byte 2, lowest bit first, so index i is bit i % 8 of byte 2 + i / 8. The
// lowest free index goes into the last output slot, hence {9, 3}. An index at the limit makes the
// call fail but is still written out, so callers must go by the return value.
TEST(Fs2fffFormat, FindFreeFillsFromTheEndAndTestsOnlyTheLimit) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, unsigned char>> bytes;  // offset, value
    int table;
    std::size_t count;
    bool ok;
    std::vector<long> out;
  };
  // In the first case byte 5 is 7F, so its clear bit 7 gives 24 + 7 = 31. Byte 55 limits table 1;
  // in byte 56 the low nibble limits table 2 and the high nibble table 3, so 0x20 allows secret
  // keys 0 and 1 and refuses index 2.
  const std::vector<Case> cases = {
      {"one index, FF FF FF 7F", {{2, 0xFF}, {3, 0xFF}, {4, 0xFF}, {5, 0x7F}}, 1, 1, true, {31}},
      {"table full", {{2, 0xFF}, {3, 0xFF}, {4, 0xFF}, {5, 0xFF}}, 1, 1, false, {-1}},
      {"two, free 3 and 9", {{2, 0xF7}, {3, 0xFD}, {4, 0xFF}, {5, 0xFF}}, 1, 2, true, {9, 3}},
      {"limit 20, lowest free 20", {{2, 0xFF}, {3, 0xFF}, {4, 0x0F}, {55, 20}}, 1, 1, false, {20}},
      {"limit 21, lowest free 20", {{2, 0xFF}, {3, 0xFF}, {4, 0x0F}, {55, 21}}, 1, 1, true, {20}},
      {"private keys: default limit 8", {{6, 0xFF}}, 2, 1, false, {8}},
      {"private keys: limit nibble 9", {{6, 0xFF}, {56, 0x09}}, 2, 1, true, {8}},
      {"secret keys: high nibble", {{56, 0x20}, {8, 0x03}}, 3, 1, false, {2}},
      {"2048-bit keys: default limit 4", {{10, 0x0F}}, 4, 1, false, {4}},
      {"second-DF certificates", {{11, 0x01}}, 5, 2, true, {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Desc d;
    for (auto [at, v] : c.bytes) d.b[at] = v;
    std::vector<long> out(c.count, 77);
    EXPECT_EQ(fs2fff::FindFree(d.b, c.table, out.data(), out.size()), c.ok);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Fs2fffFormat, MarkTableSetsAndClearsOnlyItsOwnBits) {
  Desc d;
  // Index 9 is bit 1 of byte 3, which gives 0x02. Indices -1, 32 and 1000 lie outside the 32
  // entries of table 1 and must be skipped without touching a neighbouring byte.
  const long idx[] = {0, 9, 31, 32, -1, 1000};
  fs2fff::MarkTable(d.b, 1, idx, 6, true);
  EXPECT_EQ(d.b[2], 0x01);
  EXPECT_EQ(d.b[3], 0x02);
  EXPECT_EQ(d.b[5], 0x80);
  EXPECT_EQ(d.b[6], 0x00);  // index 32 is outside table 1
  fs2fff::MarkTable(d.b, 1, idx, 1, false);
  EXPECT_EQ(d.b[2], 0x00);
  const long k[] = {7};
  fs2fff::MarkTable(d.b, 5, k, 1, true);
  EXPECT_EQ(d.b[11], 0x80);
}

// 0x8021 fails on its low nibble, and 0x18020 shows that the value is not cut to 16 bits before
// the test.
TEST(Fs2fffFormat, FidValidity) {
  struct Case {
    long fid;
    bool valid;
  } cases[] = {{0x8020, true}, {0x8021, false}, {0x8050, false}, {0x18020, false},
               {0x9F40, true}, {-1, false},     {0x0000, true},  {0x8030, true}};
  for (auto c : cases) EXPECT_EQ(fs2fff::IsFidValid(c.fid), c.valid) << std::hex << c.fid;
  EXPECT_EQ(fs2fff::ObjectFid(31, 4, 10), 0x9F4A);
}

// The low nibble of byte 54 is the minimum and the high nibble the maximum, with 0 or anything
// above 8 read as 8. 0xC4 thus gives 4 and 8. The minimum is not capped, so 0x0F yields 15 and 8,
// which no PIN length satisfies.
TEST(Fs2fffFormat, PinLimitsNeverAboveTheEightByteField) {
  struct Case {
    unsigned char byte54;
    std::size_t min, max;
  } cases[] = {{0x84, 4, 8}, {0x00, 0, 8}, {0x66, 6, 6}, {0xC4, 4, 8}, {0x0F, 15, 8}};
  for (auto c : cases) {
    const fs2fff::PinLimits l = fs2fff::PinLimitsOf(c.byte54);
    EXPECT_EQ(l.min, c.min) << std::hex << int(c.byte54);
    EXPECT_EQ(l.max, c.max) << std::hex << int(c.byte54);
    EXPECT_EQ(l.field, c.max);
  }
}

TEST(Fs2fffFormat, LabelUpToNulAtMost32) {
  Desc d;
  // Forty letters run past the 32-byte label without a NUL, so only the length limit can end the
  // copy.
  std::memset(d.b + 14, 'A', 40);
  unsigned char out[32];
  fs2fff::LabelOf(d.b, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 32), std::string(32, 'A'));
  Desc e;
  // out still holds 32 letters from the first call, so the spaces show that the tail is
  // overwritten; the bytes behind the NUL must not appear.
  std::memcpy(e.b + 14, "abc\0def", 7);
  fs2fff::LabelOf(e.b, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 32), "abc" + std::string(29, ' '));
}

TEST(Fs2fffFormat, AttributeFiles) {
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(fs2fff::PlainAttributeFile(0, abc, 3),
            (Bytes{0x00, 0x00, 0x03, 0x51, 0x4A, 0x61, 0x62, 0x63}));
  EXPECT_EQ(fs2fff::ValueCrc(nullptr, 0), 0xFFFF);
  const fs2fff::AttributeHeader h = fs2fff::ParseHeader(Bytes{0x02, 0x01, 0x00, 0xAB, 0xCD}.data());
  EXPECT_EQ(h.flags, 0x02);
  EXPECT_EQ(h.length, 256u);
  EXPECT_EQ(h.crc, 0xABCD);
  const unsigned char path[] = {0x2F, 0xFF, 0x7A, 0x01};
  // The header passed in has flags 0, yet the file starts with 0x02. The sixth byte counts path
  // bytes, so two FIDs give 4.
  const Bytes ref = fs2fff::ReferenceAttributeFile({0, 3, 0x514A}, path, 2);
  EXPECT_EQ(ref, (Bytes{0x02, 0x00, 0x03, 0x51, 0x4A, 0x04, 0x2F, 0xFF, 0x7A, 0x01}));
  EXPECT_GE(ref.size(), 6u + 2 * 2);  // room for its own path, whatever the value length
}

TEST(Fs2fffFormat, ReferencePathsFromHostileFiles) {
  struct Case {
    const char* what;
    Bytes file;
    bool ok;
    std::vector<unsigned short> path;
  };
  // Byte 5 gives the path length in bytes and the path starts at byte 6. The "above 16" case fills
  // the file with 0x12, so its length byte reads 18 and the path does fit; only the limit of 16
  // refuses it.
  const std::vector<Case> cases = {
      {"two FIDs", {2, 0, 3, 0, 0, 4, 0x2F, 0xFF, 0x7A, 0x01}, true, {0x2FFF, 0x7A01}},
      {"odd length", {2, 0, 3, 0, 0, 3, 0x2F, 0xFF, 0x7A}, false, {}},
      {"zero length", {2, 0, 3, 0, 0, 0}, false, {}},
      {"longer than the file", {2, 0, 3, 0, 0, 6, 0x2F, 0xFF, 0x7A, 0x01}, false, {}},
      {"above 16", Bytes(6 + 18, 0x12), false, {}},
      {"no length byte", {2, 0, 3, 0, 0}, false, {}},
      {"16 bytes",
       [] {
         Bytes f(6 + 16, 0x11);
         f[5] = 16;
         return f;
       }(),
       true, std::vector<unsigned short>(8, 0x1111)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned short> p;
    EXPECT_EQ(fs2fff::ParseReferencePath(c.file.data(), c.file.size(), p), c.ok);
    EXPECT_EQ(p, c.path);
  }
}

TEST(Fs2fffFormat, ValueRecordsMustAgreeWithTheirLengthBytes) {
  const unsigned char* v = nullptr;
  // n carries over from case to case, so the 0 expected after a refusal shows that the call resets
  // it.
  std::size_t n = 0;
  struct Case {
    const char* what;
    Bytes record;
    bool ok;
    std::size_t length;
  };
  // The second byte counts everything after it, and the third counts the value plus one byte. For
  // four value bytes that is 5, and 1 + 5 = 6.
  const std::vector<Case> cases = {
      {"modulus record", {0x10, 0x06, 0x05, 0x00, 1, 2, 3, 4}, true, 4},
      {"length byte too big", {0x10, 0x07, 0x05, 0x00, 1, 2, 3, 4}, false, 0},
      {"inner length too small", {0x10, 0x06, 0x04, 0x00, 1, 2, 3, 4}, false, 0},
      {"inner length zero", {0x10, 0x02, 0x00, 0x00}, false, 0},
      {"other tag", {0x11, 0x06, 0x05, 0x00, 1, 2, 3, 4}, false, 0},
      {"truncated", {0x10}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fs2fff::WholeRecordValue(c.record.data(), c.record.size(), 0x10, &v, &n), c.ok);
    EXPECT_EQ(n, c.length);
  }
  const Bytes body = {0x04, 0x00, 1, 0, 1};
  ASSERT_TRUE(fs2fff::RecordValue(body.data(), body.size(), &v, &n));
  EXPECT_EQ(n, 3u);
  EXPECT_FALSE(fs2fff::RecordValue(body.data(), body.size() - 1, &v, &n));
}

TEST(Fs2fffFormat, CheckTemplate) {
  static const CK_BBOOL t = CK_TRUE;
  static const CK_ULONG rsa = CKK_RSA;
  // The last column is 1 for optional attributes. A mandatory row with a value demands that very
  // value; one without accepts any non-empty value. An optional row with a value supplies the
  // default and fixes the length, but the caller may give another value.
  const fs2fff::_CK_ATTRIBUTE_EX table[] = {
      {CKA_KEY_TYPE, &rsa, sizeof rsa, 0},
      {CKA_VALUE, nullptr, 0, 0},
      {CKA_MODIFIABLE, &t, 1, 1},
      {CKA_LABEL, nullptr, 0, 1},
  };
  // rsaGiven is a separate variable from rsa, so a match has to come from comparing contents, not
  // pointers.
  CK_ULONG des = CKK_DES3, rsaGiven = CKK_RSA;
  unsigned char value[3] = {1, 2, 3};
  CK_BBOOL no = CK_FALSE;
  struct Case {
    const char* what;
    std::vector<CK_ATTRIBUTE> given;
    CK_RV rv;
  };
  const std::vector<Case> cases = {
      {"complete", {{CKA_KEY_TYPE, &rsaGiven, sizeof rsaGiven}, {CKA_VALUE, value, 3}}, CKR_OK},
      {"mandatory missing", {{CKA_VALUE, value, 3}}, CKR_TEMPLATE_INCOMPLETE},
      {"other value",
       {{CKA_KEY_TYPE, &des, sizeof des}, {CKA_VALUE, value, 3}},
       CKR_TEMPLATE_INCONSISTENT},
      {"empty mandatory",
       {{CKA_KEY_TYPE, &rsaGiven, sizeof rsaGiven}, {CKA_VALUE, value, 0}},
       CKR_TEMPLATE_INCOMPLETE},
      {"optional of another length",
       {{CKA_KEY_TYPE, &rsaGiven, sizeof rsaGiven},
        {CKA_VALUE, value, 3},
        {CKA_MODIFIABLE, value, 2}},
       CKR_TEMPLATE_INCONSISTENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CK_ATTRIBUTE out[4] = {};
    EXPECT_EQ(fs2fff::CheckTemplate(table, 4, c.given.data(), c.given.size(), out), c.rv);
  }
  std::vector<CK_ATTRIBUTE> given = {
      {CKA_KEY_TYPE, &rsaGiven, sizeof rsaGiven}, {CKA_VALUE, value, 3}, {CKA_MODIFIABLE, &no, 1}};
  // The result has one entry per table row, also for attributes the caller left out, so out[3] is
  // the label row.
  CK_ATTRIBUTE out[4] = {};
  ASSERT_EQ(fs2fff::CheckTemplate(table, 4, given.data(), given.size(), out), CKR_OK);
  EXPECT_EQ(out[2].pValue, &no);      // given
  EXPECT_EQ(out[3].type, CKA_LABEL);  // default: none
  EXPECT_EQ(out[3].ulValueLen, 0u);
}

}  // namespace
