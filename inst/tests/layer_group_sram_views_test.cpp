// Layer-group SRAM views, touched slice intervals, largest-tile operand sizes and region records.
#include "inst/layer_group_sram_views.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "inst/roi_inference.h"
#include "inst/tensor.h"
#include "inst/tests/roi_test_doubles.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::RuleInst;
using testsupport::RegexEscape;

std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

Roi R(int32_t n, int32_t h, int32_t w, int32_t c, uint32_t sn, uint32_t sh, uint32_t sw, uint32_t sc) {
  return Roi(T4<int32_t>(n, h, w, c), T4<uint32_t>(sn, sh, sw, sc));
}

// Allocator results held in maps, looked up with at() as the allocator does.
class MapAllocatorResults : public SramAllocatorResults {
 public:
  struct Entry {
    T4<uint32_t> dims;
    std::vector<SramRange> ranges;
    std::vector<SramPosition> positions;
  };
  T4<uint32_t> GetAllocatedDim(const Tensor& t) const override { return entries.at(&t).dims; }
  const std::vector<SramRange>& GetRanges(const Tensor& t) const override { return entries.at(&t).ranges; }
  const std::vector<SramPosition>& GetPositions(const Tensor& t) const override { return entries.at(&t).positions; }
  std::map<const Tensor*, Entry> entries;
};

class MapOverrides : public LayerGroupAlignmentOverrides {
 public:
  std::optional<T4<uint32_t>> GetAlignmentOverride(const Tensor& t) const override {
    const auto it = blocks.find(&t);
    if (it == blocks.end()) return std::nullopt;
    return it->second;
  }
  std::map<const Tensor*, T4<uint32_t>> blocks;
};

constexpr uint32_t kHeight = 256;

TEST(AllocatedSramViewTest, SingleAndDoubleBufferedTensors) {
  auto single = MakeFeature("single", {1, 8, 8, 8});
  auto twice = MakeFeature("twice", {1, 8, 8, 8});
  MapAllocatorResults results;
  results.entries[single.get()] = {{1, 8, 8, 16}, {SramRange::OneGroup(4, kHeight, 0)}, {SramPosition(0, 3)}};
  results.entries[twice.get()] = {{1, 8, 8, 16},
                                  {SramRange::OneGroup(4, kHeight, 0), SramRange::OneGroup(4, kHeight, 4)},
                                  {SramPosition(0, 0), SramPosition(4, 0)}};

  auto view = MakeAllocatedSramView(results, *single);
  EXPECT_EQ(view->GetParentOrSelf(), single.get());
  EXPECT_EQ(view->GetRealDim(), T4<uint32_t>(1, 8, 8, 8));
  EXPECT_EQ(view->GetAlignedDim(), T4<uint32_t>(1, 8, 8, 16));
  EXPECT_EQ(view->sram_range, SramRange::OneGroup(4, kHeight, 0));
  EXPECT_EQ(view->sram_position, SramPosition(0, 3));
  EXPECT_DEATH(MakeAllocatedSramView(results, *twice), InternalError("invalid allocated size."));
  auto unknown = MakeFeature("unknown", {1, 8, 8, 8});
  EXPECT_THROW(MakeAllocatedSramView(results, *unknown), std::out_of_range);

  MapOverrides group;
  auto second = MakeAllocatedSramViewOfRoi(group, results, *twice, R(0, 4, 0, 0, 1, 4, 8, 8), 1, "second");
  EXPECT_EQ(second->name, "second");
  EXPECT_EQ(second->root_offset, T4<int32_t>(0, 4, 0, 0));
  EXPECT_EQ(second->sram_range, SramRange::OneGroup(4, kHeight, 4));
  EXPECT_EQ(second->sram_position, SramPosition(4, 0));
  EXPECT_THROW(MakeAllocatedSramViewOfRoi(group, results, *twice, R(0, 0, 0, 0, 1, 4, 8, 8), 2), std::out_of_range);

  group.blocks[twice.get()] = {1, 8, 8, 16};
  auto aligned = MakeAllocatedSramViewOfRoi(group, results, *twice, R(0, 0, 0, 0, 1, 3, 5, 7), 0);
  EXPECT_EQ(aligned->GetAlignedDim(), T4<uint32_t>(1, 8, 8, 16));
  EXPECT_EQ(aligned->alignment_override, T4<uint32_t>(1, 8, 8, 16));
}

TEST(TouchedSliceTest, IntervalsOfOneOrTwoRanges) {
  using Set = std::set<std::pair<int32_t, int32_t>>;
  struct Case {
    const char* name;
    std::vector<SramRange> ranges;
    Set want;
  };
  const Case kCases[] = {
      {"no range", {}, {}},
      {"one range", {SramRange(2, kHeight, 2, 3)}, {{2, 7}}},
      {"0-3 and 4-7 touch but stay apart",
       {SramRange::OneGroup(4, kHeight, 0), SramRange::OneGroup(4, kHeight, 4)},
       {{0, 3}, {4, 7}}},
      {"0-5 and 4-7 overlap into 0-7", {SramRange(2, kHeight, 0, 3), SramRange::OneGroup(4, kHeight, 4)}, {{0, 7}}},
      {"second range first", {SramRange::OneGroup(4, kHeight, 4), SramRange(2, kHeight, 0, 3)}, {{0, 7}}},
  };
  for (const auto& c : kCases) {
    Set set;
    AddTouchedSliceIntervals(c.ranges, set);
    EXPECT_EQ(set, c.want) << c.name;
  }
  Set set;
  EXPECT_DEATH(AddTouchedSliceIntervals({SramRange::OneGroup(4, kHeight, 0), SramRange::OneGroup(4, kHeight, 4),
                                         SramRange::OneGroup(4, kHeight, 8)},
                                        set),
               InternalError("A tensor touched more than two ranges ?"));
}

TEST(LargestTileTest, FirstLargestTileSizesEveryOperand) {
  EXPECT_EQ(FindLargestTile({3, 5, 5, 2}), std::make_pair(1u, 5u));
  EXPECT_EQ(FindLargestTile({}), std::make_pair(4294967295u, 0u));

  auto in = MakeFeature("in", {1, 8, 8, 64});
  auto out = MakeFeature("out", {1, 8, 8, 64});
  in->attributes->min_sram_layout_alignment = {1, 1, 1, 32};
  out->attributes->min_sram_layout_alignment = {1, 1, 1, 16};
  RuleInst inst(ELEMENTWISE, {in}, {out});
  MapOverrides group;
  group.blocks[out.get()] = {1, 4, 1, 64};
  RoiInferOptions options;
  OperandSizes sizes;
  sizes[in] = {9, 9, 9, 9};  // an earlier value is replaced
  ComputeLargestTileSizes({3, 5, 5, 2}, sizes, {&options, {1, 6, 8, 0}, 8, &inst, &group});
  EXPECT_EQ(options.split_count.c, 4u);
  EXPECT_EQ(options.split_index.c, 1u);
  // 5 units of 8 channels: 40, aligned to 32 for the input and to the override for the output.
  EXPECT_EQ(sizes.at(in), T4<uint32_t>(1, 6, 8, 64));
  EXPECT_EQ(sizes.at(out), T4<uint32_t>(1, 8, 8, 64));
}

TEST(LargestTileTest, RegionsThatCannotAlignLeaveTooFewOperands) {
  // A correlation whose input always starts at column 3, off its 8-column alignment: the
  // bloating gives up with an empty list.
  auto in = MakeFeature("in", {1, 8, 16, 8});
  auto out = MakeFeature("out", {1, 8, 16, 8});
  in->attributes->min_sram_layout_alignment = {1, 1, 8, 1};
  out->attributes->min_sram_layout_alignment = {1, 1, 1, 1};
  RuleInst inst(CORRELATION, {in}, {out}, [](const Inst&, const std::vector<Roi>& o) {
    return std::vector<Roi>{R(0, 0, 3, 0, 1, 8, 8, 8), o.at(0)};
  });
  RoiInferOptions options;
  options.bloat_to_alignment = true;
  OperandSizes sizes;
  EXPECT_DEATH(ComputeLargestTileSizes({1}, sizes, {&options, {1, 8, 16, 0}, 8, &inst, nullptr}),
               InternalError("invalid roi size"));
}

TEST(TensorRegionsTest, LatestRegionWins) {
  auto t = MakeFeature("t", {1, 8, 8, 8});
  TensorRegions regions;
  RecordTensorRoi(t, R(0, 0, 0, 0, 1, 1, 1, 1), regions);
  RecordTensorRoi(t, R(0, 2, 0, 0, 1, 4, 8, 8), regions);
  EXPECT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions.at(t), R(0, 2, 0, 0, 1, 4, 8, 8));
  auto bare = Tensor::CreateFeature("bare", ELEMENT_TYPE_INT8);
  EXPECT_DEATH(RecordTensorRoi(bare, R(0, 0, 0, 0, 1, 1, 1, 1), regions),
               InternalError("should SetRealDimVectorAndMapper first"));
}

}  // namespace
}  // namespace qxdk
