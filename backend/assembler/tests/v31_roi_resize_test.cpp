// The ROI resize generator: fixed-point steps and starts of a resize on the DSU.
#include <gtest/gtest.h>

#include "backend/assembler/tests/v31_test_support.h"
#include "backend/assembler/v31_assembler.h"
#include "backend/assembler/v31_generators.h"
#include "inst/all_insts.h"

namespace qxdk {
namespace {

using isa::V31BInstList;

class V31RoiResizeTest : public ::testing::Test {
 protected:
  std::shared_ptr<RoiResizeInst> Resize(int32_t start_h, int32_t step_h, int32_t kind,
                                        uint32_t layout = LAYOUT_NHWC_2H2W32C) {
    auto in = v31_test::PlacedTensor(doraq, "in", kTensorFeature, {1, 8, 8, 32}, layout, 0, ELEMENT_TYPE_INT8);
    auto out = v31_test::PlacedFeature(doraq, "out", {1, 4, 16, 8}, V31Config::L_2H_16W_8C, 4, 1);
    const int32_t b = static_cast<int32_t>(doraq.roi_resize_precision_bits);
    auto resize = MakeInst<RoiResizeInst>("resize", in, out, HwPair<int32_t>{start_h, 0}, HwPair<int32_t>{4, 8},
                                          HwPair<int32_t>{step_h, 1 << b}, HwPair<int32_t>{b, b}, 0, kind);
    // As the second generation's resize preprocessing marks every resize.
    resize->reads_edge_past_end_ = true;
    resize->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 4, 8, 8}));
    return resize;
  }
  int32_t One() const { return 1 << doraq.roi_resize_precision_bits; }
  V31Config doraq{kMarchV31};
};

TEST_F(V31RoiResizeTest, IntegerAndFractionalResizes) {
  for (int32_t kind : {0, 2}) {
    const V31BInstList words = v31::assemble_roi_resize(doraq, *Resize(0, 2 * One(), kind), {});
    ASSERT_EQ(words.size(), 10u);
    v31_test::ExpectComplete(words);
    const auto& step = static_cast<const isa::V31DsuResizeStep&>(*words[8]);
    EXPECT_EQ(step.GetStepHInteger(), 2);
    EXPECT_EQ(step.GetStepHFraction(), 0u);
    EXPECT_EQ(static_cast<const isa::V31Dsu&>(*words[9]).GetResizingLayout(), isa::resizing_layout_t::NHWC_2H2W32C);
  }
  const int32_t one_and_a_half = One() + One() / 2;
  EXPECT_DEATH(v31::assemble_roi_resize(doraq, *Resize(0, one_and_a_half, 0), {}),
               "internal error: v31 only support one-time interpolation");
  const V31BInstList twice = v31::assemble_roi_resize(doraq, *Resize(0, one_and_a_half, 2), {});
  EXPECT_EQ(static_cast<const isa::V31DsuResizeStep&>(*twice[8]).GetStepHFraction(), static_cast<uint32_t>(One() / 2));
  EXPECT_DEATH(v31::assemble_roi_resize(doraq, *Resize(0, 256 * One(), 0), {}), "\\(-256 <= v\\) && \\(v <= 255\\)");
  // Steps carry the march's 16 fraction bits (its 8 step bits are the integer part); a resize
  // still in 8 fraction bits has not been brought to them.
  auto eight_bits = Resize(0, 2 << 8, 0);
  eight_bits->step_decimal_bit_num_ = {8, 8};
  EXPECT_DEATH(v31::assemble_roi_resize(doraq, *eight_bits, {}),
               "internal error: resizing inst should already adjusted to hardware decimal bit number");
}

// The unit converts the signs of its input and of its output only for unsigned bytes, and rounds
// its blend only for a resize that rounds: the halves of a split resize keep the single
// interpolation's kind but truncate.
TEST_F(V31RoiResizeTest, SignConversionsAndRoundingFollowTheResize) {
  struct Case {
    const char* name;
    int32_t kind;
    bool input_uint8, output_uint8;
    bool clear_rounding;
    bool rounds;
  };
  const Case kCases[] = {
      {"integer, signed", 0, false, false, false, false},
      {"single interpolation, signed", 2, false, false, false, true},
      {"single interpolation, unsigned", 2, true, true, false, true},
      {"integer, unsigned input", 0, true, false, false, false},
      {"half of a split resize", 2, false, false, true, false},
      {"half of a split resize, unsigned output", 2, false, true, true, false},
  };
  for (const Case& c : kCases) {
    auto resize = Resize(0, One() / 2, c.kind == 2 ? 2 : 0);
    if (c.kind != 2) resize->step_with_decimal_[0] = One();
    resize->is_input_uint8_ = c.input_uint8;
    resize->is_output_uint8_ = c.output_uint8;
    if (c.clear_rounding) resize->interpolate_with_rounding_ = false;
    const auto& dsu = static_cast<const isa::V31Dsu&>(*v31::assemble_roi_resize(doraq, *resize, {})[9]);
    EXPECT_EQ(dsu.GetDsuFlagC(), c.input_uint8) << c.name;
    EXPECT_EQ(dsu.GetDsuFlagD(), c.output_uint8) << c.name;
    EXPECT_EQ(dsu.GetDsuFlagE(), c.rounds) << c.name;
  }
}

// A start outside the input reads the padding beyond it where the input's view reaches its root's
// edge there; a view that stops inside its root would read its root's next rows instead.
TEST_F(V31RoiResizeTest, StartsOutsideTheInputOnlyIntoPadding) {
  const V31BInstList left = v31::assemble_roi_resize(doraq, *Resize(-One(), One(), 0), {});
  EXPECT_EQ(static_cast<const isa::V31DsuResizeStart&>(*left[7]).GetStartHInteger(), -1);
  // Samples from row 8 of the 8-row input read its last row, loaded from its block of rows 6 and
  // 7: the first sample lies 2 rows into the region.
  const V31BInstList past = v31::assemble_roi_resize(doraq, *Resize(8 * One(), One(), 0), {});
  EXPECT_EQ(static_cast<const isa::V31DsuResizeStart&>(*past[7]).GetStartHInteger(), 2);

  auto root = Resize(0, One(), 0)->inputs[0];
  const auto upper = root->CreateChild(Roi({0, 0, 0, 0}, {1, 4, 8, 32}));
  const auto lower = root->CreateChild(Roi({0, 4, 0, 0}, {1, 4, 8, 32}));
  struct Case {
    const char* name;
    std::shared_ptr<Tensor> input;
    int32_t start;  // the first sample's row, in the root
    int32_t row;    // the start the unit is given, in the view
  };
  const Case kCases[] = {
      {"a row before the root", root, -1, -1},     {"the root's last row", root, 7, 7},
      {"a row past the root", root, 8, 8},         {"far past the root", root, 511, 511},
      {"the lower view's first row", lower, 4, 0}, {"a row past the lower view, at the root's end", lower, 8, 4},
      {"the upper view's last row", upper, 3, 3},
  };
  const uint32_t bits = doraq.roi_resize_precision_bits;
  for (const Case& c : kCases) {
    EXPECT_EQ(v31::MapResizeCoord(int64_t{c.start} * One(), 1, *c.input, bits, {}), c.row) << c.name;
  }
  EXPECT_DEATH(v31::MapResizeCoord(int64_t{4} * One(), 1, *upper, bits, {}),
               "internal error: resizing from outside the feature");
  EXPECT_DEATH(v31::MapResizeCoord(-One(), 1, *lower, bits, {}),
               "internal error: resizing from negative coord, so child should start from 0");
}

// Four output rows read backwards from row 1: the region's rows 1 to 4, the first sample at row 4.
TEST_F(V31RoiResizeTest, ANegativeStepStartsAtTheFarEndOfItsRegion) {
  const V31BInstList backwards = v31::assemble_roi_resize(doraq, *Resize(One(), -One(), 0), {});
  EXPECT_EQ(static_cast<const isa::V31DsuResizeStart&>(*backwards[7]).GetStartHInteger(), 4);
  const V31BInstList forwards = v31::assemble_roi_resize(doraq, *Resize(One(), One(), 0), {});
  EXPECT_EQ(static_cast<const isa::V31DsuResizeStart&>(*forwards[7]).GetStartHInteger(), 1);
}

}  // namespace
}  // namespace qxdk
