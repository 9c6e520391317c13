/*
 * Checks how DFEF_Path is built from bytes or 16-bit words, how it behaves at its capacity of 256
 * identifiers, and how paths are compared, ordered and matched by prefix. The tests read the
 * fields directly, so they also fix the values left after a rejected construction.
 */
#include "DFEF_Path.h"

#include <gtest/gtest.h>

namespace {

TEST(FilePath, Constructors) {
  const unsigned char bytes[] = {0x3F, 0x00, 0x2F, 0xFF};
  // The 2 counts identifiers, not bytes. Each takes two bytes, high byte first, so 3F 00 becomes
  // 0x3F00.
  DFEF_Path p(bytes, 2, 0x101);
  ASSERT_EQ(p.count, 2u);
  EXPECT_EQ(p.fid[0], 0x3F00);
  EXPECT_EQ(p.fid[1], 0x2FFF);
  EXPECT_EQ(p.fid[2], 0);
  EXPECT_EQ(p.isDF, 1);  // low byte of the flag
  EXPECT_EQ(p.exists, 1);
  EXPECT_EQ(p.label[0], 0);

  const unsigned short words[] = {0x3F00, 0x2FFF, 0x0020};
  DFEF_Path w(words, 3, 0);
  EXPECT_TRUE(w.isEqual(words, 3));
  EXPECT_EQ(w.pinRef, 0);

  DFEF_Path empty;
  EXPECT_EQ(empty.count, 0u);
  EXPECT_EQ(empty.pinVerified, 0);
}

TEST(FilePath, CapacityIsEnforced) {
  std::vector<unsigned short> many(300, 0x1234);
  // Too many identifiers are not cut down to 256; the path ends up empty with exists at 0.
  DFEF_Path tooLong(many.data(), 300, 0);
  EXPECT_EQ(tooLong.count, 0u);
  EXPECT_EQ(tooLong.exists, 0);
  DFEF_Path full(many.data(), 256, 0);
  EXPECT_EQ(full.count, 256u);
  // A full path refuses another identifier and keeps its count.
  EXPECT_FALSE(full.AddFid(0x0001));
  EXPECT_EQ(full.count, 256u);
  // The cast selects the byte constructor, since a bare nullptr would fit the word one equally
  // well.
  DFEF_Path nullPath(static_cast<const unsigned char*>(nullptr), 2, 0);
  EXPECT_EQ(nullPath.count, 0u);
}

TEST(FilePath, EqualityAndOrderIgnoreFlags) {
  const unsigned short a[] = {0x3F00, 0x2FFF};
  DFEF_Path p(a, 2, 1), q(a, 2, 0);
  q.pinVerified = 1;
  EXPECT_TRUE(p.isEqual(q));
  // Neither path sorts before the other, so an ordered container would treat them as the same key.
  EXPECT_FALSE(p < q);
  EXPECT_FALSE(q < p);

  const unsigned short longer[] = {0x3F00, 0x2FFF, 0x0020};
  const unsigned short shortOne[] = {0x2FFF};
  DFEF_Path l(longer, 3, 0), s(shortOne, 1, 1);
  EXPECT_TRUE(p < l);
  EXPECT_FALSE(l < p);
  EXPECT_TRUE(s < p);  // fewer identifiers first, whatever the values
  const unsigned short other[] = {0x3F00, 0x1FFF};
  // With equal counts the identifiers decide: 0x1FFF is below 0x2FFF.
  EXPECT_TRUE(DFEF_Path(other, 2, 0) < p);
}

TEST(FilePath, BeginWithOrEqual) {
  const unsigned short a[] = {0x3F00, 0x2FFF, 0x0020};
  DFEF_Path p(a, 3, 0);
  EXPECT_TRUE(p.BeginWithOrEqual(a, 0));
  EXPECT_TRUE(p.BeginWithOrEqual(a, 2));
  EXPECT_TRUE(p.BeginWithOrEqual(a, 3));
  // A null pointer is refused even for length 0, unlike the empty prefix above.
  EXPECT_FALSE(p.BeginWithOrEqual(nullptr, 0));
  const unsigned short b[] = {0x3F00, 0x2FFF, 0x0020, 0x0001};
  // The first three identifiers match, but a prefix longer than the path can't.
  EXPECT_FALSE(p.BeginWithOrEqual(b, 4));
  const unsigned short c[] = {0x3F00, 0x1FFF};
  EXPECT_FALSE(p.BeginWithOrEqual(c, 2));
}

}  // namespace
