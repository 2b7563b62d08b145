// The transform unit: the regions and refusals of strided copies and fills, word alignment, fill
// values, the padding of series changes, and copies, fills and series changes through SRAM.
#include "hwmodel/v31_transform_unit.h"

#include <gtest/gtest.h>

#include <csignal>

#include "common/layout_helpers.h"
#include "hwmodel/feature_access.h"
#include "hwmodel/tests/v31_unit_sram.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

using ::testing::KilledBySignal;
using testing::Placement;
using testing::Ramp;
using testing::UnitSram;

constexpr const char* kInstructionError = "Instruction error detected\n";

// The step applies to the input in both directions, while the gap spreads the output in width
// alone. The register holds the output step minus 1, so a gap of 1 means every second column is
// written.
isa::V31Transform Copy(uint32_t step, uint32_t gap_w, uint32_t in_offset_w, uint32_t out_offset_w) {
  isa::V31Transform t;
  t.SetFinStepH(step);
  t.SetFinStepW(step);
  t.SetFoutStepHMinus1(0);
  t.SetFoutStepWMinus1(gap_w);
  t.SetFinStartW(in_offset_w);
  t.SetFoutStartW(out_offset_w);
  return t;
}

TEST(TransformPlanTest, StridedCopyRegionsAndRefusals) {
  const T4<uint32_t> block(1, 2, 16, 8);
  const T4<uint32_t> extent(1, 3, 4, 8);
  // Steps 2 read 2H - 1 by 2W - 1 and write H by W.
  TransformPlan plan = PlanStridedCopy(Copy(2, 0, 0, 0), 0, extent, block, 8);
  // Three rows at step 2 span 2 * 3 - 1 = 5, and four columns span 7.
  EXPECT_EQ(plan.input, Roi({0, 0, 0, 0}, {1, 5, 7, 8}));
  EXPECT_EQ(plan.output, Roi({0, 0, 0, 0}, {1, 3, 4, 8}));
  EXPECT_EQ(plan.input_steps, T4<uint32_t>(1, 2, 2, 1));
  // A gap spreads the output; an offset of 1 is allowed with steps 2.
  plan = PlanStridedCopy(Copy(1, 1, 0, 0), 0, extent, block, 8);
  // Four columns with one free column between them span 3 * 2 + 1 = 7.
  EXPECT_EQ(plan.output, Roi({0, 0, 0, 0}, {1, 3, 7, 8}));
  EXPECT_EQ(plan.output_steps, T4<uint32_t>(1, 1, 2, 1));
  plan = PlanStridedCopy(Copy(2, 0, 1, 0), 0, extent, block, 8);
  EXPECT_EQ(plan.input.coord, T4<int32_t>(0, 0, 1, 0));
  // Mode 2 counts its output offset in 64-bit words.
  plan = PlanStridedCopy(Copy(1, 0, 0, 1), 2, extent, {1, 1, 256, 1}, 8);
  // One 64-bit word holds eight 8-bit elements, so an offset of 1 becomes column 8.
  EXPECT_EQ(plan.output.coord, T4<int32_t>(0, 0, 8, 0));
  struct Refused {
    const char* name;
    isa::V31Transform transform;
    uint32_t mode;
  };
  // Each row breaks one rule. In the last one the block is 16 wide, so offsets 0 to 15 lie in the
  // first block and 16 is the first one refused.
  const Refused kRefused[] = {
      {"gap with input step 2", Copy(2, 1, 0, 0), 0},
      {"offset 2 with steps 2", Copy(2, 0, 2, 0), 0},
      {"odd output offset in mode 1", Copy(1, 0, 0, 1), 1},
      {"input offset outside the first block", Copy(1, 0, 16, 0), 0},
  };
  for (const Refused& r : kRefused) {
    SCOPED_TRACE(r.name);
    EXPECT_EXIT(PlanStridedCopy(r.transform, r.mode, extent, block, 8), KilledBySignal(SIGABRT), kInstructionError);
  }
  // A fill with a gap keeps its offsets at 0 or 1.
  EXPECT_EXIT(PlanTransformFill(Copy(1, 1, 0, 2), extent, block), KilledBySignal(SIGABRT), kInstructionError);
  // The second part of a region is its size, not its end: moving the start to column 1 leaves the
  // width at 7.
  EXPECT_EQ(PlanTransformFill(Copy(1, 1, 0, 1), extent, block).output, Roi({0, 0, 1, 0}, {1, 3, 7, 8}));
}

TEST(TransformPlanTest, ModesWordsAndFillValues) {
  EXPECT_EQ(GetTransformModeInfo(6).output_series, 4u);
  EXPECT_EQ(GetTransformModeInfo(14).widths, std::vector<uint32_t>{8});
  // The table has a hole at 7 and ends before 16; both numbers end the process, so callers must
  // pass a mode that exists.
  EXPECT_DEATH(GetTransformModeInfo(7), "invalid transform mode");
  EXPECT_DEATH(GetTransformModeInfo(16), "invalid transform mode");
  EXPECT_EQ(AlignToWords({1, 1, 3, 3}, 1, 8), T4<uint32_t>(1, 1, 4, 4));
  // A word has 64 bits. In series 4 it takes four 16-bit elements along the width, so 3 grows to
  // 4; in series 0 it takes sixteen 4-bit elements along the channels, so 3 grows to 16.
  EXPECT_EQ(AlignToWords({1, 1, 3, 3}, 4, 16), T4<uint32_t>(1, 1, 4, 3));
  EXPECT_EQ(AlignToWords({1, 1, 3, 3}, 0, 4), T4<uint32_t>(1, 1, 3, 16));
  EXPECT_DEATH(AlignToWords({1, 1, 1, 1}, 5, 8), "invalid layout series 5");
  // The low bits are kept and sign-extended: 0x0F in 4 bits is -1, but 0x07 has its top bit clear
  // and stays 7. Higher bits are dropped, so 0x1FF in 8 bits is -1 as well.
  EXPECT_EQ(TransformFillValue(0x0F, 4), -1);
  EXPECT_EQ(TransformFillValue(0x07, 4), 7);
  EXPECT_EQ(TransformFillValue(0x1FF, 8), -1);
  EXPECT_EQ(TransformFillValue(0x18000, 16), -32768);
  EXPECT_EQ(TransformFillValue(-5, 32), -5);
}

TEST(TransformPlanTest, SeriesChangePadding) {
  // Mode 6 with 8-bit data pads the width to half the output block: 256 wide on "V31".
  SeriesChangePadding p = GetSeriesChangePadding(6, kMarchV31, 8, {1, 1, 256, 1});
  EXPECT_EQ(p.alignment, T4<uint32_t>(1, 1, 128, 1));
  // The padded axis gets align mode 2; the axes without padding keep 0.
  EXPECT_EQ(p.align_modes, T4<uint32_t>(0, 0, 2, 0));
  // Half of a block 128 wide is 64, which does not fit "V31", where the padding must be 128. The
  // same block is right for the next architecture, which expects 64.
  EXPECT_DEATH(GetSeriesChangePadding(6, kMarchV31, 8, {1, 1, 128, 1}),
               "pad_alignment.w == \\(GetConfig\\(\\)->IsV31\\(\\) \\? 128U : 64U\\)");
  EXPECT_EQ(GetSeriesChangePadding(6, kMarchV3E, 8, {1, 1, 128, 1}).alignment.w, 64u);
  EXPECT_DEATH(GetSeriesChangePadding(6, kMarchV3S, 8, {1, 1, 256, 1}), "should add new v31 march\\?");
  // The padding belongs to 8-bit data: with 16 bits the alignment is 1 on all four axes.
  EXPECT_EQ(GetSeriesChangePadding(6, kMarchV31, 16, {1, 1, 128, 1}).alignment, T4<uint32_t>(1, 1, 1, 1));
  // Mode 4 pads the channels instead of the width, again to half the block, 256 / 2 = 128.
  p = GetSeriesChangePadding(4, kMarchV31, 8, {1, 1, 1, 256});
  EXPECT_EQ(p.alignment, T4<uint32_t>(1, 1, 1, 128));
  EXPECT_EQ(p.align_modes, T4<uint32_t>(0, 0, 0, 2));
  EXPECT_EQ(GetSeriesChangePadding(4, kMarchV3E, 8, {1, 1, 1, 256}).alignment, T4<uint32_t>(1, 1, 1, 1));
  EXPECT_DEATH(GetSeriesChangePadding(4, kMarchV3S, 8, {1, 1, 1, 256}), "not v31e, must be v31");
  EXPECT_EQ(GetSeriesChangePadding(5, kMarchV31, 8, {1, 2, 16, 8}).alignment, T4<uint32_t>(1, 1, 1, 1));
  // Mode 5 must end up with a height alignment of 1. A block 2 high gives that, and one 4 high
  // does not.
  EXPECT_DEATH(GetSeriesChangePadding(5, kMarchV31, 8, {1, 4, 16, 8}), "pad_alignment.h == 1U");
  // The real series-4 block of 8-bit data on "V31" is the 256-wide one.
  UnitSram sram;
  // Ties the block shapes written by hand above to the one the layout helper returns.
  EXPECT_EQ(GetLayoutBlockShapeForType(sram.simulator.march_config(), 4, 1).w, 256u);
}

class TransformUnitTest : public ::testing::Test {
 protected:
  // The unit is the simulator's own transform module, so sram_ has to be declared before the
  // reference to it. The starting point is a plain copy with steps 1, no gap and no offsets, and a
  // test changes just what it is about.
  TransformUnitTest() : unit_(sram_.simulator.transform_module) {
    sram_.Prepare(unit_);
    unit_.transform = Copy(1, 0, 0, 0);
    unit_.transform.SetFoutStartH(0);
    unit_.transform.SetFinStartH(0);
    unit_.transform.SetInPlace(false);
  }

  Placement PlaceFin(const T4<uint32_t>& dims, uint32_t series, uint32_t bits) {
    const Placement where = sram_.Place(dims, series, bits);
    unit_.fin_range = where.range;
    unit_.fin_stride = where.stride;
    return where;
  }
  // The placed tensor and the size to write are given separately, since a fill with a gap writes
  // fewer columns than the tensor has. The size registers hold each extent minus 1.
  Placement PlaceFout(const T4<uint32_t>& dims, uint32_t series, uint32_t bits, const T4<uint32_t>& size) {
    const Placement where = sram_.Place(dims, series, bits);
    unit_.fout_range = where.range;
    unit_.fout_stride = where.stride;
    unit_.fout_size.SetSizeH(size.h - 1);
    unit_.fout_size.SetSizeW(size.w - 1);
    unit_.fout_size.SetSizeC(size.c - 1);
    return where;
  }

  UnitSram sram_;
  V31TransformModule& unit_;
};

TEST_F(TransformUnitTest, SubsamplingCopyTakesEveryOtherElement) {
  const T4<uint32_t> in_dims(1, 5, 7, 8);
  const Placement in = PlaceFin(in_dims, 0, 8);
  const std::vector<int8_t> values = Ramp<int8_t>(in_dims.reduceMultiply(), -100, 3);
  sram_.Put<int8_t>(in, in_dims, 0, values);
  const T4<uint32_t> out_dims(1, 3, 4, 8);
  const Placement out = PlaceFout(out_dims, 0, 8, out_dims);
  unit_.transform = Copy(2, 0, 0, 0);
  unit_.transform.SetTransformMode(isa::transform_mode_t::COPY_2H_16W_8C);
  unit_.Execute();
  std::vector<int8_t> expected;
  for (uint32_t h = 0; h < 3; ++h) {
    for (uint32_t w = 0; w < 4; ++w) {
      // The source row is 2 * h in an input 7 wide with 8 channels. Output position (1, 1, 0)
      // therefore comes from element (2 * 7 + 2) * 8 = 128.
      for (uint32_t c = 0; c < 8; ++c) expected.push_back(values[((2 * h) * 7 + 2 * w) * 8 + c]);
    }
  }
  EXPECT_EQ(sram_.Get<int8_t>(out, out_dims, 0), expected);
}

TEST_F(TransformUnitTest, FourBitFillWithAGapKeepsTheColumnsBetween) {
  const T4<uint32_t> dims(1, 2, 5, 16);
  PlaceFin(dims, 0, 4);
  const std::vector<int8_t> old(dims.reduceMultiply(), 3);
  const Placement out = PlaceFout(dims, 0, 4, {1, 2, 3, 16});
  // The old contents go in before the fill, so that a column the fill skips can be recognised by
  // its 3.
  sram_.Put<int4>(out, dims, 0, old);
  unit_.transform = Copy(1, 1, 0, 0);
  unit_.transform.SetTransformMode(isa::transform_mode_t::SET_CONSTANT);
  unit_.pad_const.SetConstantValue(0x0F);
  unit_.Execute();
  const std::vector<int8_t> got = sram_.Get<int4>(out, dims, 0);
  for (uint32_t h = 0; h < 2; ++h) {
    for (uint32_t w = 0; w < 5; ++w) {
      // Three columns with a gap of 1 land on 0, 2 and 4 of the five. 0x0F in 4 bits reads back as
      // -1, and columns 1 and 3 must keep their old value.
      EXPECT_EQ(got[(h * 5 + w) * 16], w % 2 == 0 ? -1 : 3) << h << "," << w;
    }
  }
  EXPECT_EQ(unit_.sram_access_records.count("fin"), 0u) << "a fill reads no input";
}

TEST_F(TransformUnitTest, SeriesChangeKeepsTheValues) {
  const T4<uint32_t> dims(1, 2, 3, 20);
  const Placement in = PlaceFin(dims, 0, 16);
  const std::vector<int16_t> values = Ramp<int16_t>(dims.reduceMultiply(), -3000, 37);
  sram_.Put<int16_t>(in, dims, 0, values);
  const Placement out = PlaceFout(dims, 3, 16, dims);
  unit_.transform.SetTransformMode(isa::transform_mode_t::REORDER_2H_16W_8C_TO_ALL_C);
  // An in-place change lets input and output overlap, which the unit states by registering its own
  // "fin" and "fout" as a sharing pair under its number 3.
  unit_.transform.SetInPlace(true);
  unit_.Execute();
  // Both sides are compared in plain element order, each read through its own series, so a correct
  // change of layout leaves the values equal.
  EXPECT_EQ(sram_.Get<int16_t>(out, dims, 3), values);
  EXPECT_EQ(unit_.sharing_pairs.count({"3fin", "3fout"}), 1u);
  // An offset is refused in a series change.
  sram_.Prepare(unit_);
  // Mode, tensors and in-place flag are those of the run that just passed, so the offset is the
  // sole reason for the refusal.
  unit_.transform.SetFoutStartW(1);
  EXPECT_EXIT(unit_.Execute(), KilledBySignal(SIGABRT), kInstructionError);
}

}  // namespace
}  // namespace qxdk
