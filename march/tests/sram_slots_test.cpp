// The used-slot bitset and the DDR region kind.
#include "march/sram_slots.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

// The caller sizes the vector, one word per 64 slots rounded up. For 96 slots the second word gets
// its low 32 bits, and bits past the count stay clear.
TEST(SetUsedSlotTest, AllSlotsFillTheWordsTheCountNeeds) {
  struct Case {
    const char* name;
    uint32_t slots;
    std::vector<uint64_t> want;
  };
  const Case kCases[] = {
      {"32 slots", 32, {0xFFFFFFFFull}},
      {"48 slots", 48, {0xFFFFFFFFFFFFull}},
      {"96 slots", 96, {~0ull, 0xFFFFFFFFull}},
      {"192 slots", 192, {~0ull, ~0ull, ~0ull}},
  };
  for (const Case& c : kCases) {
    std::vector<uint64_t> words(c.want.size(), 0);
    // A first slice of -1 selects all slots at once.
    SetUsedSlot(-1, &words, c.slots, 4);
    EXPECT_EQ(words, c.want) << c.name;
  }
}

TEST(SetUsedSlotTest, OneSlotByItsFirstSlice) {
  std::vector<uint64_t> words(2, 0);
  SetUsedSlot(0, &words, 96, 4);
  // Slice 280 over 4 slices per slot is slot 70, which is bit 70 - 64 = 6 of the second word. The
  // bit set by the call before must survive.
  SetUsedSlot(4 * 70, &words, 96, 4);
  EXPECT_EQ(words, (std::vector<uint64_t>{1, uint64_t{1} << 6}));
  // Slot 96 would still fit into the second word, so the throw depends on the slot count, not on
  // the vector's length.
  EXPECT_THROW(SetUsedSlot(4 * 96, &words, 96, 4), std::out_of_range);
  // Slice 5 lies inside a slot of four slices, and a slot is named by its first slice.
  EXPECT_DEATH(SetUsedSlot(5, &words, 96, 4), "cannot be divisible by");
  EXPECT_DEATH(SetUsedSlot(0, &words, 100, 4), "invalid slot num, search NOTE-slot-num");
}

TEST(DdrRegionKindTest, RegionsOneToSix) {
  auto t = march_test::MakeFeature("t", {1, 1, 1, 8});
  for (int32_t region = 1; region <= 6; ++region) {
    t->attributes->located_region = region;
    EXPECT_EQ(DdrRegionKind(*t), region);
  }
  // Seven is the first number past the accepted regions and must end the process instead of
  // returning a kind.
  t->attributes->located_region = 7;
  EXPECT_DEATH(DdrRegionKind(*t), "");
}

}  // namespace
}  // namespace qxdk
