// Tensor access: the SRAM walk of a region against a block-by-block row walk, the directions an
// SRAM transfer is cut along on both generations, the first generation's DDR walk and its
// refusals, and the SRAM row steps an Inst spends on each tensor.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/tensor.h"
#include "march/interface/access_pattern.h"
#include "march/make_march_config.h"
#include "march/march_config_common.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using march_test::KindInst;
using march_test::MakeFeature;
using march_test::MakeTensor;

// Every row offset a pattern visits, innermost level fastest.
std::vector<uint64_t> ExpandRows(const AccessPattern& pattern) {
  std::vector<uint64_t> rows;
  std::function<void(size_t, uint64_t)> walk = [&](size_t level, uint64_t base) {
    if (level == 0) {
      for (uint32_t i = 0; i < pattern[0].count; ++i) rows.push_back(base + i);
      return;
    }
    for (uint32_t i = 0; i < pattern[level].count; ++i) walk(level - 1, base + uint64_t{i} * pattern[level].stride);
  };
  walk(pattern.size() - 1, 0);
  return rows;
}

// The rows of the region's blocks, visited block by block in the layout's order (innermost axis
// fastest), each block's rows in turn, counted from the region's first block.
std::vector<uint64_t> WalkBlocks(const MarchConfig& march, const Tensor& t, const Roi& region) {
  const T4<uint32_t> block = GetLayoutBlockShape(t.GetLayout());
  const T4<uint32_t> blocks = region.size / block;
  const T4<uint32_t> steps = t.GetSramByteSteps(march);
  const uint32_t block_rows = t.GetSramBlockBytes(march);
  const std::array<int32_t, 4> order = GetLayoutDimOrder(t.GetLayout());
  std::vector<uint64_t> rows;
  T4<uint32_t> index(0, 0, 0, 0);
  const uint64_t total = static_cast<uint64_t>(blocks.reduceMultiply());
  for (uint64_t k = 0; k < total; ++k) {
    uint64_t base = 0;
    for (uint32_t d = 0; d < 4; ++d) base += uint64_t{index.dim(d)} * steps.dim(d);
    for (uint32_t r = 0; r < block_rows; ++r) rows.push_back(base + r);
    for (int32_t axis : order) {  // odometer step, innermost axis first
      const auto a = static_cast<uint32_t>(axis);
      if (++index.dim(a) < blocks.dim(a)) break;
      index.dim(a) = 0;
    }
  }
  return rows;
}

TEST(SramAccessPatternTest, AgreesWithBlockWalk) {
  struct Case {
    const char* name;
    uint32_t march;
    uint32_t layout;
    T4<uint32_t> dims;
    Roi region;
  };
  const Case kCases[] = {
      {"velna whole tensor", kMarchQ7, LAYOUT_NHCW_8W4C, {2, 3, 16, 8}, {{0, 0, 0, 0}, {2, 3, 16, 8}}},
      {"velna inner window", kMarchQ7, LAYOUT_NHCW_8W4C, {2, 3, 16, 8}, {{1, 1, 8, 4}, {1, 2, 8, 4}}},
      {"velna one row of blocks", kMarchQ7, LAYOUT_NHCW_8W4C, {1, 4, 32, 8}, {{0, 2, 0, 0}, {1, 1, 32, 8}}},
      {"doraq whole tensor", kMarchV31, LAYOUT_NHCW_2H16W8C, {1, 4, 32, 16}, {{0, 0, 0, 0}, {1, 4, 32, 16}}},
      {"doraq window", kMarchV31, LAYOUT_NHCW_2H16W8C, {2, 4, 32, 16}, {{1, 2, 16, 0}, {1, 2, 16, 16}}},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<MarchConfig> march = MakeMarchConfig(c.march);
    auto t = MakeFeature("t", c.dims, ELEMENT_TYPE_INT8, c.layout);
    const AccessPattern pattern = GetSramAccessPattern(*march, *t, c.region);
    EXPECT_EQ(ExpandRows(pattern), WalkBlocks(*march, *t, c.region)) << c.name;
    // Merged: no level after the unit has count 1 or continues the level inside it.
    for (size_t i = 1; i < pattern.size(); ++i) {
      EXPECT_NE(pattern[i].count, 1u) << c.name;
      EXPECT_NE(uint64_t{pattern[i].stride}, uint64_t{pattern[i - 1].count} * pattern[i - 1].stride) << c.name;
    }
    // The first generation cuts every level beyond the unit; the second has four levels.
    std::vector<uint32_t> want_cuts;
    const size_t free_levels = c.march == kMarchQ7 ? 0 : 4;
    for (size_t i = 1 + free_levels; i < pattern.size(); ++i) {
      want_cuts.insert(want_cuts.end(), pattern[i].directions.begin(), pattern[i].directions.end());
    }
    EXPECT_EQ(march->GetTensorAccessBlocks(*t, c.region), want_cuts) << c.name;
  }
}

TEST(SramAccessPatternDeathTest, Refusals) {
  std::unique_ptr<MarchConfig> velna = MakeMarchConfig(kMarchQ7);
  auto t = MakeFeature("t", {1, 3, 16, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  EXPECT_DEATH(GetSramAccessPattern(*velna, *t, {{0, 0, 8, 0}, {1, 3, 16, 8}}),
               "accessed ROI may exceed real dim in SRAM, but not aligned dim in SRAM");
  t->attributes->min_loadstore_alignment = {1, 1, 16, 4};
  EXPECT_DEATH(GetSramAccessPattern(*velna, *t, {{0, 0, 0, 0}, {1, 3, 8, 8}}),
               "aligned sram roi size is not aligned load/store alignment");
}

TEST(DdrAccessPatternTest, FirstGenerationWalkAndRefusals) {
  std::unique_ptr<MarchConfig> velna = MakeMarchConfig(kMarchQ7);
  // 1 x 4 x 8 x 32 int8 in 32-channel blocks: strides N 1024, H 256, W 32, C 32.
  auto t = MakeFeature("t", {1, 4, 8, 32}, ELEMENT_TYPE_INT8, LAYOUT_NHWC_32C);
  const AccessPattern whole = GetDdrAccessPattern(*velna, *t, {{0, 0, 0, 0}, {1, 4, 8, 32}});
  // C has one block and drops out; W and H continue the unit: one level of 1024 bytes.
  EXPECT_EQ(whole, (AccessPattern{{{2, 1}, 1024, 1}}));
  const AccessPattern window = GetDdrAccessPattern(*velna, *t, {{0, 1, 2, 0}, {1, 2, 4, 32}});
  EXPECT_EQ(window, (AccessPattern{{{2}, 128, 1}, {{1}, 2, 256}}));
  EXPECT_TRUE(ReduceAccessPattern(window, velna->ddr_stride_limits, false).empty());

  EXPECT_DEATH(GetDdrAccessPattern(*MakeMarchConfig(kMarchV31), *t, {{0, 0, 0, 0}, {1, 4, 8, 32}}),
               "get ddr access pattern is not implemented for Vorlek");
  auto child = t->CreateChild({{0, 0, 0, 0}, {1, 2, 8, 32}});
  EXPECT_DEATH(GetDdrAccessPattern(*velna, *child, {{0, 0, 0, 0}, {1, 2, 8, 32}}), "invalid root tensor");
  const Roi past_end{{0, 2, 0, 0}, {1, 4, 8, 32}};
  EXPECT_DEATH(GetDdrAccessPattern(*velna, *t, past_end),
               "access can exceed real dim, but should not exceed aligned dim to avoid illegal memory access");
  // A resizer input is not bound-checked.
  t->attributes->input_source = kInputFromResizer;
  EXPECT_EQ(GetDdrAccessPattern(*velna, *t, past_end).front().count, 1024u);
}

// The second generation with the shared execution targets, for the block-step rules.
class StepsConfig : public V31Config {
 public:
  StepsConfig() : V31Config(kMarchV31) {}
  uint32_t GetExecutionTarget(const Inst& inst) const override { return MarchConfigCommon::GetExecutionTarget(inst); }
};

TEST(TensorBlockStepsTest, StepsPerTensor) {
  StepsConfig doraq;
  auto in = MakeFeature("in", {1, 4, 32, 16}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H16W8C);
  auto weight = MakeTensor("w", kTensorWeight, {1, 4, 32, 16}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H16W8C);
  auto native = MakeFeature("native", {1, 4, 32, 16});
  auto out = MakeFeature("out", {1, 4, 32, 16}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H16W8C);
  KindInst inst(CHANNELSUM, {in, weight, native}, {out});
  // 2 x 2 x 2 blocks, each one SRAM offset per block of 256 bytes over the 8-byte word.
  const uint64_t per_block = doraq.GetBlockOffsetCount(LAYOUT_NHCW_2H16W8C, 8);
  const uint64_t want = 8 * per_block;
  EXPECT_EQ(doraq.GetTensorBlockSteps(inst, false, 0), (std::vector<uint64_t>{want, 0, 0, want}));
  // A native tensor counts with a direction: blocks of the element size spread over the PEs.
  const T4<uint32_t> native_block = doraq.block_shape_by_bits.at(8);
  const T4<uint32_t> native_blocks = T4<uint32_t>(1, 4, 32, 16).AlignCeil(native_block) / native_block;
  EXPECT_EQ(doraq.GetTensorBlockSteps(inst, true, 3)[2], uint64_t{native_blocks.reduceMultiply()});
  // Not in SRAM: nothing.
  in->attributes->is_sram_needed = false;
  EXPECT_EQ(doraq.GetTensorBlockSteps(inst, false, 0)[0], 0u);
  // A CPU Inst spends no steps.
  KindInst top_k(TOP_K, {in}, {out});
  EXPECT_EQ(doraq.GetTensorBlockSteps(top_k, false, 0), (std::vector<uint64_t>{0, 0}));
  // A slice fill reports its smallest count for every tensor.
  auto small = MakeFeature("small", {1, 2, 16, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H16W8C);
  KindInst slice_fill(SLICE_FILL, {small}, {out});
  EXPECT_EQ(doraq.GetTensorBlockSteps(slice_fill, false, 0), (std::vector<uint64_t>{per_block, per_block}));
  EXPECT_EQ(doraq.GetMaxTensorBlockStep(inst, false, 0), want);
}

TEST(TensorBlockStepsDeathTest, Refusals) {
  StepsConfig doraq;
  auto native = MakeFeature("native", {1, 4, 32, 16});
  auto out = MakeFeature("out", {1, 4, 32, 16});
  KindInst inst(CHANNELSUM, {native}, {out});
  EXPECT_DEATH(doraq.GetTensorBlockSteps(inst, true, 4), "invalid index for direction 4");
  // An element size the march has no native block for.
  auto wide = MakeFeature("wide", {1, 4, 32, 16}, ELEMENT_TYPE_INT64);
  KindInst wide_inst(CHANNELSUM, {wide}, {out});
  EXPECT_THROW(doraq.GetTensorBlockSteps(wide_inst, true, 3), std::out_of_range);
  // A partial written region of an Inst with two outputs.
  auto second = MakeFeature("second", {1, 4, 32, 16});
  KindInst two_outputs(CHANNELSUM, {native}, {out, second});
  two_outputs.SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 2, 32, 16}));
  EXPECT_DEATH(doraq.GetTensorBlockSteps(two_outputs, false, 0), "do not know how to infer ROI");
}

}  // namespace
}  // namespace qxdk
