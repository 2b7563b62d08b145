// The output ranges of velna2's ROI resizes kept clear of their inputs at the slice group the
// resize before them left.
#include "march/q7a_roi_resize_slices.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>

#include "isa/q7/q7_instructions.h"
#include "march/make_march_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// A resize's output place: its range's first slice, its slice groups, the group and row of its
// first block; its height (one block of 8 columns and 4 channels per row, one row per row).
struct Place {
  uint32_t start;
  uint32_t groups;
  uint32_t slice;
  uint32_t row;
  friend bool operator==(const Place&, const Place&) = default;
  friend void PrintTo(const Place& p, std::ostream* os) {
    *os << "{start " << p.start << ", groups " << p.groups << ", slice " << p.slice << ", row " << p.row << "}";
  }
};

// SetFeatureAddr, SetFeature, SetOutput and RoiResize of a resize reading the block at slice
// `in_x` and writing `rows` rows at `out`.
BInstList MakeResize(uint32_t in_x, const Place& out, uint32_t rows) {
  auto addr = std::make_shared<isa::Q7ASetFeatureAddr>();
  addr->SetParam0(out.slice);
  addr->SetParam1(0);
  addr->SetParam2(out.groups - 1);
  addr->SetParam3(0);
  addr->SetParam4(out.start / 4);
  addr->SetParam5(out.row);
  addr->SetParam6(in_x / 4);
  addr->SetParam7(0);
  auto feature = std::make_shared<isa::Q7ASetFeature>();
  feature->SetParam0(1);
  feature->SetParam1(1);
  feature->SetParam2(0);
  feature->SetParam3(4);
  feature->SetParam4(0);
  auto output = std::make_shared<isa::Q7ASetOutput>();
  for (int i = 0; i < 6; ++i) output->SetFieldValue(static_cast<size_t>(i), 0);
  output->SetParam6(1);
  output->SetParam7(1);
  output->SetParam8(rows - 1);
  output->SetParam9(7);
  auto resize = std::make_shared<isa::Q7ARoiResize>();
  for (int i = 0; i < 5; ++i) resize->SetFieldValue(static_cast<size_t>(i), 0);
  return {addr, feature, output, resize};
}

Place OutputPlace(const BInstList& resize) {
  const auto& addr = static_cast<const isa::Q7FamilyBInst&>(*resize.at(0));
  return {4 * addr.GetFieldValue(4), addr.GetFieldValue(2) + 1, addr.GetFieldValue(0), addr.GetFieldValue(5)};
}

TEST(KeepResizeInputsClearOfLeftSliceTest, OutputRangesAndTheSliceLeft) {
  const std::unique_ptr<MarchConfig> march = MakeMarchConfig(kMarchQ7A);
  ASSERT_EQ(march->GetBlockSizeInWords(LAYOUT_NHCW_8W4C, 8), 8u);
  const uint32_t h = march->slice_height;
  struct Case {
    const char* name;
    uint32_t left_before;
    uint32_t in_x;
    Place out;
    uint32_t rows;
    Place want;
    uint32_t left_after;
  };
  const Case kCases[] = {
      {"input at the left group one past a one-group range", 1, 72, {64, 1, 0, 0}, 1, {56, 2, 1, 0}, 1},
      {"input at the left group inside the range", 2, 80, {64, 3, 0, 5}, 1, {48, 5, 2, 5}, 2},
      {"input elsewhere", 1, 88, {64, 1, 0, 0}, 1, {64, 1, 0, 0}, 0},
      {"nothing left over", 0, 72, {64, 1, 0, 0}, 1, {64, 1, 0, 0}, 0},
      {"an output that ends in the next group", 0, 0, {64, 2, 0, h - 1}, 2, {64, 2, 0, h - 1}, 1},
      {"an output that wraps is kept", 1, 72, {64, 1, 0, h - 1}, 2, {64, 1, 0, h - 1}, 0},
      {"a range that would start before the first slice is kept", 2, 24, {8, 1, 0, 0}, 1, {8, 1, 0, 0}, 0},
  };
  for (const Case& c : kCases) {
    BInstList insts = MakeResize(c.in_x, c.out, c.rows);
    uint32_t left = c.left_before;
    KeepResizeInputsClearOfLeftSlice(*march, insts, left);
    const Place got = OutputPlace(insts);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(left, c.left_after) << c.name;
  }
}

TEST(KeepResizeInputsClearOfLeftSliceTest, TheSliceLeftCarriesToTheNextResize) {
  const std::unique_ptr<MarchConfig> march = MakeMarchConfig(kMarchQ7A);
  // The first resize ends in group 1 of its range; the second reads the block that group 1 of
  // its own one-group range would be.
  BInstList insts = MakeResize(0, {48, 2, 1, 0}, 1);
  const BInstList second = MakeResize(72, {64, 1, 0, 0}, 1);
  insts.insert(insts.end(), second.begin(), second.end());
  uint32_t left = 0;
  KeepResizeInputsClearOfLeftSlice(*march, insts, left);
  const Place moved = OutputPlace(second);
  EXPECT_EQ(moved.start, 56u);
  EXPECT_EQ(moved.groups, 2u);
  EXPECT_EQ(moved.slice, 1u);
  EXPECT_EQ(left, 1u);
}

// A resize whose output starts too near the first slice for its range to start back by the group
// left before it has that group changed instead: the resize before it ends one group further on at
// a time, its range described back from its first block, while it stays clear of its own input.
TEST(KeepResizeInputsClearOfLeftSliceTest, TheResizeBeforeEndsFurtherOnWhereTheRangeCannotMoveBack) {
  const std::unique_ptr<MarchConfig> march = MakeMarchConfig(kMarchQ7A);
  struct Case {
    const char* name;
    uint32_t previous_in_x;
    Place previous;
    Place want_previous;
    uint32_t left_after;
  };
  // The second resize writes one block at slice 8 and reads the block at slice 24, which group 2
  // of its one-group range would be.
  const Place second_place{8, 1, 0, 0};
  const Case kCases[] = {
      {"one group further", 0, {48, 3, 2, 0}, {40, 4, 3, 0}, 0},
      {"two groups where one would touch the earlier input", 40, {48, 3, 2, 0}, {32, 5, 4, 0}, 0},
      {"a range that cannot start further back is kept", 200, {0, 3, 2, 0}, {0, 3, 2, 0}, 0},
  };
  for (const Case& c : kCases) {
    BInstList insts = MakeResize(c.previous_in_x, c.previous, 1);
    const BInstList second = MakeResize(24, second_place, 1);
    insts.insert(insts.end(), second.begin(), second.end());
    uint32_t left = 0;
    KeepResizeInputsClearOfLeftSlice(*march, insts, left);
    const Place got = OutputPlace(insts);
    EXPECT_EQ(got, c.want_previous) << c.name;
    const Place kept = OutputPlace(second);
    EXPECT_EQ(kept.start, second_place.start) << c.name;
    EXPECT_EQ(kept.groups, second_place.groups) << c.name;
    EXPECT_EQ(kept.slice, second_place.slice) << c.name;
    EXPECT_EQ(left, c.left_after) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
