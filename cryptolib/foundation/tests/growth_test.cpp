// Lists read from hostile input grow their tables geometrically: a 1 MB
// SEQUENCE OF 200,000 identifiers decodes with a handful of table
// reallocations, where growing one slot at a time would make 200,000.
//
// This binary counts large array allocations through its own operator
// new[] (HeapHooks.h); it is a program of its own so the hook touches no
// other test.
#include "AlgorithmIdentifier.h"
#include "Buffer.h"
#include "HeapHooks.h"
#include "PointerArray.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <vector>

namespace {
// Table allocations of 8192 slots and more: what an append that copies the
// whole table costs once the list is long.
constexpr std::size_t kLargeAllocation = 64 * 1024;
unsigned long gLargeArrays = 0;
void countLarge(std::size_t n) {
  if (n >= kLargeAllocation) ++gLargeArrays;
}
[[maybe_unused]] const bool kCounting = (orvo::testing::heap::onNewArray = countLarge, true);

constexpr int kItems = 200000;

// SEQUENCE OF kItems AlgorithmIdentifier 30 03 06 01 2A (1.2, no parameters).
std::vector<uint8_t> hostileList() {
  const uint32_t content = 5u * kItems;
  std::vector<uint8_t> der = {0x30, 0x83, uint8_t(content >> 16), uint8_t(content >> 8),
                              uint8_t(content)};
  for (int i = 0; i < kItems; ++i) der.insert(der.end(), {0x30, 0x03, 0x06, 0x01, 0x2A});
  return der;
}
}  // namespace

TEST(ListGrowth, MegabyteListDecodesWithFewReallocations) {
  const std::vector<uint8_t> der = hostileList();
  ASSERT_GE(der.size(), 1000000u);
  Buffer in;
  in.setData(der.data(), static_cast<uint32_t>(der.size()));

  AlgorithmIdentifierList list;
  gLargeArrays = 0;
  ASSERT_TRUE(list.decode(&in));
  const unsigned long reallocations = gLargeArrays;
  ASSERT_EQ(list.getCount(), kItems);
  // 8192 -> 262144 slots by doubling is 6 tables; one slot at a time
  // would be about 192,000.
  EXPECT_LE(reallocations, 8u);
  EXPECT_GE(reallocations, 1u);  // the count sees the large tables at all
  EXPECT_LE(list.getCapacity(), 2 * kItems);
  EXPECT_EQ(list.getRef(kItems - 1)->isAlgorithm("1.2"), 255);

  Buffer out;
  list.encode(&out);
  ASSERT_EQ(out.getLength(), der.size());
  EXPECT_EQ(std::memcmp(out.getData(), der.data(), der.size()), 0);
}

TEST(ListGrowth, TablesDoubleAndHonourTheStep) {
  int item = 0;
  struct Case {
    uint32_t step;
    std::vector<int32_t> firstCapacities;
  } cases[] = {
      {1, {1, 2, 4, 8, 16}},
      {1024, {1024, 2048, 4096}},
      {3, {3, 6, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    PointerArray p(c.step);
    std::vector<int32_t> capacities;
    int32_t last = 0;
    for (int i = 0; i < kItems; ++i) {
      p.append(&item);
      if (p.getCapacity() != last) capacities.push_back(last = p.getCapacity());
    }
    EXPECT_EQ(p.getCount(), kItems);
    EXPECT_LE(capacities.size(), 19u);  // log2(200000) + 1 reallocations at most
    ASSERT_GE(capacities.size(), c.firstCapacities.size());
    EXPECT_EQ(std::vector<int32_t>(capacities.begin(),
                                   capacities.begin() + long(c.firstCapacities.size())),
              c.firstCapacities);
    EXPECT_EQ(p.get(kItems - 1), &item);
    EXPECT_EQ(p.get(kItems), nullptr);
    // the rules a caller can see stay: compact is exact, a clone shell has count + 1 slots
    p.clearAt(0);
    p.compact();
    EXPECT_EQ(p.getCount(), kItems - 1);
    EXPECT_EQ(p.getCapacity(), kItems - 1);
    PointerArray* shell = p.cloneShell();
    EXPECT_EQ(shell->getCount(), kItems - 1);
    EXPECT_EQ(shell->getCapacity(), kItems);
    EXPECT_EQ(shell->get(0), nullptr);
    delete shell;
  }
}
