/*
 * Checks the TLV walker on hand-made buffers: which encodings TLV_Validate accepts, and what
 * TLV_Get hands back for a tag. A hit yields a pointer into the caller's own buffer plus a length,
 * while a miss clears both.
 */
#include "CKEncoding.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(Tlv, ValidateTable) {
  struct Case {
    const char* name;
    Bytes data;
    bool valid;
  };
  // In the second case the length byte promises three bytes where two follow. In the last one 0x81
  // would mean 129 value bytes.
  const Case cases[] = {
      {"one item", {0x87, 0x02, 0x01, 0x02}, true},
      {"value past the end", {0x87, 0x03, 0x01, 0x02}, false},
      {"two items", {0x80, 0x01, 0xAA, 0x81, 0x00}, true},
      {"lone trailing tag", {0x80, 0x01, 0xAA, 0x81}, false},
      {"one byte", {0x80}, false},
      {"empty value", {0x80, 0x00}, true},
      {"0x81 is a plain length in a short buffer", {0x80, 0x81, 0x00}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TLV_Validate(c.data.data(), c.data.size()), c.valid ? CK_TRUE : CK_FALSE) << c.name;
  EXPECT_FALSE(TLV_Validate(nullptr, 4));
}

TEST(Tlv, LongFormLengthsOnlyInLargeBuffers) {
  // 300-byte buffer: 8E 82 01 29 + 0x129 bytes of value = 4 + 297 = 301 -> use 0x128.
  Bytes big(300, 0x00);
  big[0] = 0x8E;
  big[1] = 0x82;
  big[2] = 0x01;
  big[3] = 0x28;  // 296 value bytes: 4 + 296 = 300
  EXPECT_TRUE(TLV_Validate(big.data(), big.size()));
  const unsigned char* v = nullptr;
  CK_ULONG vl = 0;
  ASSERT_TRUE(TLV_Get(0x8E, big.data(), big.size(), &v, &vl));
  EXPECT_EQ(vl, 0x128u);
  EXPECT_EQ(v, big.data() + 4);

  big[3] = 0x29;  // one byte too long
  EXPECT_FALSE(TLV_Validate(big.data(), big.size()));
  EXPECT_FALSE(TLV_Get(0x8E, big.data(), big.size(), &v, &vl));
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(vl, 0u);

  // 0x81 form: one length byte follows.
  Bytes b81(300, 0x00);
  b81[0] = 0x53;
  b81[1] = 0x81;
  b81[2] = 0xFF;  // 255 bytes, then one more item of 42 bytes
  b81[258] = 0x54;
  // The first item ends at 3 + 255 = 258, so this value starts at 260 and 260 + 40 = 300 fills the
  // buffer exactly.
  b81[259] = 40;
  EXPECT_TRUE(TLV_Validate(b81.data(), b81.size()));
  ASSERT_TRUE(TLV_Get(0x54, b81.data(), b81.size(), &v, &vl));
  EXPECT_EQ(vl, 40u);
  EXPECT_EQ(v, b81.data() + 260);
}

TEST(Tlv, GetFindsTopLevelTagsOnly) {
  // 6F { 80 02 01 00 } 80 01 07
  Bytes fci = {0x6F, 0x04, 0x80, 0x02, 0x01, 0x00, 0x80, 0x01, 0x07};
  const unsigned char* v = nullptr;
  CK_ULONG vl = 0;
  ASSERT_TRUE(TLV_Get(0x80, fci.data(), fci.size(), &v, &vl));
  EXPECT_EQ(vl, 1u);
  EXPECT_EQ(*v, 0x07);
  ASSERT_TRUE(TLV_Get(0x6F, fci.data(), fci.size(), &v, &vl));
  EXPECT_EQ(vl, 4u);
  EXPECT_FALSE(TLV_Get(0x81, fci.data(), fci.size(), &v, &vl));
  // Cut to one byte, 0x180 would become 0x80 and wrongly match the last item.
  EXPECT_FALSE(TLV_Get(0x180, fci.data(), fci.size(), &v, &vl));  // tags are one byte
  // The first item claims 5 bytes but 4 remain, so the search must fail although a well-formed 80
  // item follows.
  Bytes broken = {0x81, 0x05, 0x00, 0x80, 0x01, 0x07};
  EXPECT_FALSE(TLV_Get(0x80, broken.data(), broken.size(), &v, &vl));
}

}  // namespace
