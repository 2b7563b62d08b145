// Placing child views in SRAM ranges, origins from known positions, two-halved range footprints,
// region halves and flag clearing over a key range.
#include "inst/sram_placement.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "inst/tensor.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::FakeMarchConfig;
using testing::MakeFeature;
using testing::MakeTensorOfKind;

// One SRAM row per int8 block of NHCW_4H4W8C (128 bytes over 16-byte words, 8 words a block), so
// the steps of a {1, 16, 8, 16} root are w 1, c 2, h 4, n 16 rows.
class SramPlacementTest : public ::testing::Test {
 protected:
  SramPlacementTest() : march_(kMarchV31, 16, 8) {
    root_ = MakeFeature("root", {1, 16, 8, 16});
    root_->attributes->layout = LAYOUT_NHCW_4H4W8C;
    root_->SetAlignedDim({1, 16, 8, 16});
    range_ = SramRange(4, march_.slice_height, 8, 0, 64);
    start_ = SramPosition(8, 0);
  }
  std::shared_ptr<Tensor> Child(const T4<int32_t>& coord) {
    auto child = root_->CreateChild(Roi(coord, {1, 8, 4, 8}));
    child->SetAlignedDim({1, 16, 8, 16});
    return child;
  }

  FakeMarchConfig march_;
  std::shared_ptr<Tensor> root_;
  SramRange range_;
  SramPosition start_;
};

TEST_F(SramPlacementTest, PlacementCountsOnlyTheRowOffsetInTheRoot) {
  auto left = Child({0, 8, 0, 0});
  auto right = Child({0, 8, 4, 8});
  PlaceTensorInSramRange(march_, *left, range_, start_);
  PlaceTensorInSramRange(march_, *right, range_, start_);
  EXPECT_EQ(left->sram_range, range_);
  EXPECT_EQ(left->sram_position, SramPosition(8, 8));
  EXPECT_EQ(right->sram_position, left->sram_position) << "the column and channel offsets must not count";

  auto top = Child({0, 0, 0, 0});
  PlaceTensorInSramRange(march_, *top, range_, start_);
  EXPECT_EQ(top->sram_position, start_);
}

TEST_F(SramPlacementTest, AnUnalignedRowOffsetIsRefused) {
  auto child = Child({0, 6, 0, 0});
  EXPECT_DEATH(PlaceTensorInSramRange(march_, *child, range_, start_),
               testsupport::RegexEscape("getting SRAM position of coord 0,6,0,0, should be aligned to 1x4x4x8"));
}

TEST_F(SramPlacementTest, OriginFromAKnownPosition) {
  auto child = Child({0, 8, 4, 0});
  const SramPosition p(8, 20);
  EXPECT_EQ(GetTensorOriginSramPosition(march_, *child, range_, p, {0, 8, 4, 0}), p) << "x at the child's origin";
  // One block row below the origin (4 rows) and one channel block further (2 rows): 6 rows back.
  EXPECT_EQ(GetTensorOriginSramPosition(march_, *child, range_, p, {0, 12, 4, 8}), SramPosition(8, 14));
  // Walking back past the range's first row wraps around to its end.
  EXPECT_EQ(GetTensorOriginSramPosition(march_, *child, range_, SramPosition(8, 2), {0, 12, 4, 8}),
            SramPosition(8, 60));
}

TEST_F(SramPlacementTest, SplitRangeFootprint) {
  const uint32_t height = march_.slice_height;
  // The root's footprint split in two along c with a split unit of 8: the last block lies at
  // (0, 12, 4, 8), 12 + 2 + 1 = 15 rows from the first, plus one block: 16 rows.
  root_->attributes->stage_dim_a = {1, 1, 1, 8};
  struct Case {
    const char* name;
    SramRange range;
    bool accept;
    bool want;
  };
  const Case kCases[] = {
      {"exact footprint, halves at group boundaries", SramRange(4, height, 8, height - 8, 16), false, true},
      {"exact footprint accepted", SramRange(4, height, 8, height - 8, 16), true, true},
      {"accepted without the footprint", SramRange(4, height, 8, height - 4, 8), true, true},
      {"wrong size", SramRange(4, height, 8, height - 4, 8), false, false},
      {"odd size, accepted", SramRange(4, height, 8, height - 7, 15), true, false},
      {"middle off a boundary, accepted", SramRange(4, height, 8, height - 6, 16), true, false},
      {"within one group", SramRange(4, height, 8, 0, 16), true, false},
      {"invalid range", SramRange(), true, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(root_->MatchesSplitSramRange(c.range, march_, c.accept), c.want) << c.name;
}

TEST(SplitRoiInHalvesTest, SplitAxisAndHalfWidth) {
  auto feature = MakeFeature("f", {2, 8, 8, 16});
  feature->attributes->stage_dim_a = {3, 1, 1, 2};
  auto weight = MakeTensorOfKind("w", kTensorWeight, {8, 3, 3, 16});
  weight->attributes->stage_dim_a = {2, 1, 1, 2};
  struct Case {
    const char* name;
    std::shared_ptr<Tensor> tensor;
    Roi roi;
    Roi first;
    Roi second;
  };
  const Case kCases[] = {
      // U.c = 4: 5 channels align to 8, half 4; the second half reaches past the region's end.
      {"feature, c 5", feature, Roi({0, 1, 2, 3}, {1, 2, 2, 5}), Roi({0, 1, 2, 3}, {1, 2, 2, 4}),
       Roi({0, 1, 2, 7}, {1, 2, 2, 4})},
      {"feature, c 8", feature, Roi({0, 0, 0, 0}, {2, 8, 8, 8}), Roi({0, 0, 0, 0}, {2, 8, 8, 4}),
       Roi({0, 0, 0, 4}, {2, 8, 8, 4})},
      // A half never exceeds the region: c 1 aligns to 4, half min(2, 1) = 1.
      {"feature, c 1", feature, Roi({0, 0, 0, 0}, {1, 1, 1, 1}), Roi({0, 0, 0, 0}, {1, 1, 1, 1}),
       Roi({0, 0, 0, 1}, {1, 1, 1, 1})},
      {"weight along n", weight, Roi({0, 0, 0, 0}, {6, 3, 3, 16}), Roi({0, 0, 0, 0}, {4, 3, 3, 16}),
       Roi({4, 0, 0, 0}, {4, 3, 3, 16})},
  };
  for (const auto& c : kCases) {
    const auto halves = SplitRoiInHalves(*c.tensor, c.roi);
    EXPECT_EQ(halves.first, c.first) << c.name;
    EXPECT_EQ(halves.second, c.second) << c.name;
  }
}

TEST(ClearFlagsInKeyRangeTest, ClearsTheFlagsOfTheKeysInRange) {
  const std::vector<int> keys = {10, 11, 12, 13};
  struct Case {
    const char* name;
    size_t a;
    size_t b;
    bool want;
    std::map<int, bool> after;
  };
  const std::map<int, bool> before = {{10, true}, {11, false}, {13, true}, {20, true}};
  const Case kCases[] = {
      {"all keys", 0, 4, true, {{10, false}, {11, false}, {13, false}, {20, true}}},
      {"only a clear flag and a missing key", 1, 3, false, before},
      {"empty range", 2, 2, false, before},
      {"a after b", 3, 1, false, before},
  };
  for (const auto& c : kCases) {
    std::map<int, bool> table = before;
    EXPECT_EQ(ClearFlagsInKeyRange(table, keys, c.a, c.b), c.want) << c.name;
    EXPECT_EQ(table, c.after) << c.name;
  }
  std::map<int, bool> table = before;
  EXPECT_THROW(ClearFlagsInKeyRange(table, keys, 3, 5), std::out_of_range);
}

}  // namespace
}  // namespace qxdk
