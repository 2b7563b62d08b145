// The dense index: every key keeps the number it was first given, whatever the pattern of the
// keys and however often the table grows.
#include "common/dense_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace qxdk {
namespace {

struct KeyPattern {
  const char* name;
  std::function<uint64_t(uint32_t)> key;
  bool wide;  // needs more than 32 bits
};

const KeyPattern kPatterns[] = {
    {"sequential ids", [](uint32_t i) { return uint64_t{1000} + i; }, false},
    {"ids with a power-of-two stride", [](uint32_t i) { return uint64_t{i} * 64; }, false},
    {"a stride of a whole window", [](uint32_t i) { return uint64_t{i} << 16; }, false},
    {"a stride wider than the table", [](uint32_t i) { return uint64_t{i} << 24; }, true},
    {"addresses without their alignment bits", [](uint32_t i) { return (0x7f3a12340000ull + i * 752ull) >> 4; }, true},
    {"key 0 among others", [](uint32_t i) { return uint64_t{i}; }, false},
    {"the largest 32-bit ids", [](uint32_t i) { return uint64_t{0xFFFFFFFFu} - i; }, false},
};

template <typename Index>
void ExpectKeysKeepTheirFirstNumbers(bool wide_keys) {
  using Key = typename Index::KeyType;
  constexpr uint32_t kCount = 20000;  // grows from the smallest table many times
  for (const KeyPattern& c : kPatterns) {
    if (c.wide && !wide_keys) continue;
    Index index;
    for (uint32_t i = 0; i < kCount; ++i) {
      bool added = false;
      ASSERT_EQ(index.Insert(static_cast<Key>(c.key(i)), i, &added), i) << c.name << ", key " << i;
      ASSERT_TRUE(added) << c.name << ", key " << i;
    }
    EXPECT_EQ(index.size(), kCount) << c.name;
    for (uint32_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(index.Find(static_cast<Key>(c.key(i))), i) << c.name << ", key " << i;
      bool added = true;
      // A second insertion keeps the first number.
      ASSERT_EQ(index.Insert(static_cast<Key>(c.key(i)), kCount + i, &added), i) << c.name << ", key " << i;
      ASSERT_FALSE(added) << c.name << ", key " << i;
    }
    EXPECT_EQ(index.Find(static_cast<Key>(c.key(kCount))), Index::kAbsent) << c.name;
    EXPECT_EQ(index.size(), kCount) << c.name;
  }
  EXPECT_EQ(Index().Find(0), Index::kAbsent);
}

// The ids of a long list of Insts run dense over several windows of 65536: no key lies far from
// its first slot, whichever table size the index grew to, for ids as for addresses.
TEST(DenseIndexTest, DenseKeysStayNearTheirFirstSlots) {
  struct Case {
    const char* name;
    uint32_t count;
    std::function<uint64_t(uint32_t)> key;
  };
  const Case cases[] = {
      {"ids of five windows", 300000, [](uint32_t i) { return uint64_t{i}; }},
      {"ids from 1000", 300000, [](uint32_t i) { return uint64_t{1000} + i; }},
      {"ids of a window and a half", 100000, [](uint32_t i) { return uint64_t{i}; }},
      {"addresses with their alignment bits", 300000, [](uint32_t i) { return 0x55ea69b70000ull + i * 320ull; }},
  };
  for (const Case& c : cases) {
    DenseIndex index;
    for (uint32_t i = 0; i < c.count; ++i) index.Insert(c.key(i), i);
    EXPECT_LE(index.LongestProbe(), 32u) << c.name;
  }
}

TEST(DenseIndexTest, KeysKeepTheirFirstNumbers) { ExpectKeysKeepTheirFirstNumbers<DenseIndex>(true); }

TEST(DenseIndexTest, IdKeysKeepTheirFirstNumbers) { ExpectKeysKeepTheirFirstNumbers<DenseIdIndex>(false); }

}  // namespace
}  // namespace qxdk
