// The dense index: every key keeps the number it was first given, whatever the pattern of the
// keys and however often the table grows.
#include "common/dense_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace qxdk {
namespace {

TEST(DenseIndexTest, KeysKeepTheirFirstNumbers) {
  struct Case {
    const char* name;
    std::function<uint64_t(uint32_t)> key;
  } cases[] = {
      {"sequential ids", [](uint32_t i) { return uint64_t{1000} + i; }},
      {"ids with a power-of-two stride", [](uint32_t i) { return uint64_t{i} * 64; }},
      {"a stride of a whole window", [](uint32_t i) { return uint64_t{i} << 16; }},
      {"a stride wider than the table", [](uint32_t i) { return uint64_t{i} << 24; }},
      {"addresses without their alignment bits", [](uint32_t i) { return (0x7f3a12340000ull + i * 752ull) >> 4; }},
      {"key 0 among others", [](uint32_t i) { return uint64_t{i}; }},
  };
  constexpr uint32_t kCount = 20000;  // grows from the smallest table many times
  for (const Case& c : cases) {
    DenseIndex index;
    for (uint32_t i = 0; i < kCount; ++i) {
      bool added = false;
      ASSERT_EQ(index.Insert(c.key(i), i, &added), i) << c.name << ", key " << i;
      ASSERT_TRUE(added) << c.name << ", key " << i;
    }
    EXPECT_EQ(index.size(), kCount) << c.name;
    for (uint32_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(index.Find(c.key(i)), i) << c.name << ", key " << i;
      bool added = true;
      // A second insertion keeps the first number.
      ASSERT_EQ(index.Insert(c.key(i), kCount + i, &added), i) << c.name << ", key " << i;
      ASSERT_FALSE(added) << c.name << ", key " << i;
    }
    EXPECT_EQ(index.Find(c.key(kCount)), DenseIndex::kAbsent) << c.name;
    EXPECT_EQ(index.size(), kCount) << c.name;
  }
  EXPECT_EQ(DenseIndex().Find(0), DenseIndex::kAbsent);
}

}  // namespace
}  // namespace qxdk
