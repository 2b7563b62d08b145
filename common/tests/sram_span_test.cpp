// SRAM spans cut at the wrap of a circular range, block positions from a multi-index, the
// odometer step and the last group of a range, checked against row-by-row walks.
#include <gtest/gtest.h>

#include <map>

#include "common/sram_range.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;

// Checks how a run of rows in a circular range is split into contiguous pieces and how a
// multi-index is turned into a position. WalkRows is the reference: it lists the rows of a range
// by plain division and remainder, so entry i is the row at offset i, and the tests compare
// results with entries taken modulo the range size. The fake geometry stands in for a march
// configuration, and its slice height has to match the 1024 of the ranges used with it.
struct FakeGeometry {
  uint32_t slice_num = 160;
  uint32_t slice_height = 1024;
  uint32_t slice_word = 4;
  uint32_t pe_num = 2;
  std::map<uint32_t, uint32_t> slice_group_map = {{1, 4}, {2, 4}, {4, 4}};
};
const FakeGeometry kGeometry;

// The rows of a range in walking order, from its first row.
std::vector<SramPosition> WalkRows(const SramRange& range) {
  std::vector<SramPosition> rows;
  for (uint64_t i = 0; i < range.size; ++i) {
    // Counted from row 0 of the first slice: with offset 1000, i = 23 gives 1023, still slice 4,
    // and i = 24 gives 1024, which is row 0 of slice 6.
    const uint64_t linear = range.slice_offset + i;
    rows.emplace_back(static_cast<int32_t>(range.slice_id + range.slice_width * (linear / range.slice_height)),
                      static_cast<int32_t>(linear % range.slice_height));
  }
  return rows;
}

TEST(SramSpanTest, LastGroupAndText) {
  struct Case {
    const char* name;
    SramRange range;
    uint32_t last_group_slice, last_slice;
    const char* text;
  };
  // The last group holds the last row: (1000 + 99) / 1024 = 1, so it starts at slice 4 + 1 * 2 = 6
  // and ends at slice 7.
  const Case kCases[] = {
      {"rows spill into a second group", SramRange(2, 1024, 4, 1000, 100), 6, 7, "slice 4~7(2x2, circular)"},
      {"two whole groups", SramRange(4, 1024, 8, 0, 2048), 12, 15, "slice 8~15(4x2, circular)"},
      {"one row", SramRange(1, 1024, 3, 5, 1), 3, 3, "slice 3~3(1x1, circular)"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.range.GetLastGroupSliceId(), c.last_group_slice) << c.name;
    EXPECT_EQ(c.range.GetLastSlice(), c.last_slice) << c.name;
    EXPECT_EQ(c.range.ToString(), c.text) << c.name;
    EXPECT_EQ(c.range.GetLastPosition(), WalkRows(c.range).back()) << c.name;
  }
}

// Every start and every count a range allows: the pieces must cover exactly the rows a walk
// from the start visits, in order, each piece contiguous in the walk.
TEST(SramSpanTest, SplitMatchesRowWalk) {
  const SramRange range(2, 1024, 4, 1000, 100);
  const std::vector<SramPosition> rows = WalkRows(range);
  // The starts are 0 to 98 in steps of 7, each combined with all counts from 0 to 100.
  for (uint32_t start = 0; start < range.size; start += 7) {
    for (uint32_t count = 0; count <= range.size; ++count) {
      SramPosition begin = rows[start];
      // The PE is set to a value other than 0 so that a piece that loses it is noticed.
      begin.pe_id = 1;
      const auto pieces = SplitSramSpan(begin, &kGeometry, count, range);
      std::vector<SramPosition> covered;
      for (const auto& [first, last] : pieces) {
        EXPECT_EQ(first.pe_id, 1);
        const uint32_t a = first.GetOffsetInRange(range);
        const uint32_t b = last.GetOffsetInRange(range);
        // A piece may not wrap by itself; with a past b the loop below would add no rows for it.
        ASSERT_LE(a, b) << start << "+" << count;
        // Both ends of a piece belong to it.
        for (uint32_t i = a; i <= b; ++i) covered.push_back(rows[i]);
      }
      ASSERT_EQ(covered.size(), count) << start << "+" << count;
      for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(covered[i], rows[(start + i) % range.size]);
      // A span that ends exactly at the end of the range stays whole: start 98 with 2 rows is one
      // piece, with 3 rows it is two, the second holding the row at offset 0.
      EXPECT_EQ(pieces.size(), count == 0 ? 0u : start + count > range.size ? 2u : 1u) << start << "+" << count;
    }
  }
}

TEST(SramSpanTest, WholeRangeFromItsFirstAndSecondRow) {
  const SramRange range(2, 1024, 4, 1000, 100);
  const auto whole = SplitSramSpan(range.GetFirstPosition(), &kGeometry, 100, range);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].second, SramPosition(6, 75));
  // Starting one row late covers offsets 1 to 99 and then offset 0, so the second piece is a
  // single row with equal ends.
  const auto shifted = SplitSramSpan(SramPosition(4, 1001), &kGeometry, 100, range);
  ASSERT_EQ(shifted.size(), 2u);
  EXPECT_EQ(shifted[1].first, shifted[1].second);
  EXPECT_EQ(shifted[1].first, SramPosition(4, 1000));
}

TEST(SramSpanDeathTest, MoreRowsThanTheRange) {
  const SramRange range(2, 1024, 4, 1000, 100);
  EXPECT_EXIT(SplitSramSpan(range.GetFirstPosition(), &kGeometry, 101, range), KilledBySignal(SIGABRT),
              "internal error: \n");
  EXPECT_EXIT(SplitSramSpan(range.GetFirstPosition(), &kGeometry, 250, range), KilledBySignal(SIGABRT),
              "internal error: \n");
}

TEST(SramSpanTest, IncrementMultiIndexVisitsInOdometerOrder) {
  std::vector<uint32_t> index = {0, 0};
  std::vector<std::vector<uint32_t>> seen;
  // The body runs before the first step because the all-zero index is a valid entry. The first
  // digit runs fastest, and the step returns false once the index is back at all zeros.
  do {
    seen.push_back(index);
  } while (IncrementMultiIndex(index, {2, 3}));
  const std::vector<std::vector<uint32_t>> want = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(index, (std::vector<uint32_t>{0, 0}));
  std::vector<uint32_t> none;
  // An index without digits has a single value, so there is no next one.
  EXPECT_FALSE(IncrementMultiIndex(none, {}));
}

TEST(SramSpanTest, PositionFromCoordAgainstRowWalk) {
  const SramRange range(2, 1024, 4, 1000, 100);
  const std::vector<SramPosition> rows = WalkRows(range);
  const std::vector<uint32_t> steps = {3, 10};
  const SramPosition start = rows[40];
  std::vector<uint32_t> index = {0, 0};
  do {
    // A start value other than 0 shows that the call sets the counter and does not add to it.
    int32_t wraps = 7;
    const SramPosition got = SramPositionFromCoord(index, steps, start, &kGeometry, range, &wraps);
    // The largest offset is 40 + 3 * 3 + 7 * 10 = 119, which wraps once and lands on entry 19.
    const uint32_t offset = 40 + index[0] * 3 + index[1] * 10;
    EXPECT_EQ(got, rows[offset % range.size]) << index[0] << "," << index[1];
    EXPECT_EQ(wraps, static_cast<int32_t>(offset / range.size)) << index[0] << "," << index[1];
  } while (IncrementMultiIndex(index, {4, 8}));
}

}  // namespace
}  // namespace qxdk
