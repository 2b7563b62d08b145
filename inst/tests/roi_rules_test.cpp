// Tests of the per-class ROI rules: the worked cases of the element-wise, channel, view,
// data-movement and convolution classes, and an oracle that checks the math ROIs of convolutions,
// concatenations and folds against the input elements a brute-force loop reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/roi_inference.h"
#include "inst/shape_insts.h"
#include "inst/tests/test_doubles.h"
#include "inst/view_insts.h"
#include "march/interface/march_code.h"
#include "testsupport/fake_march_config.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeTensorOfKind;
using testsupport::RegexEscape;

// The helper pairs the common prefix with an escaped message, so that punctuation in the message
// is matched as written. It suits internal errors; the "not implemented" and "ERROR" cases below
// spell out their own patterns.
std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

// Four signed starts are followed by four unsigned sizes, in n, h, w, c order. Starts are signed
// because a convolution's region may begin in the padding, at row -1 for example.
Roi R(int32_t n, int32_t h, int32_t w, int32_t c, uint32_t sn, uint32_t sh, uint32_t sw, uint32_t sc) {
  return Roi(T4<int32_t>(n, h, w, c), T4<uint32_t>(sn, sh, sw, sc));
}

// ---- Element-wise, channel and reduction classes ----

TEST(ElementwiseRoiTest, OrdinaryModesClampToTheInputAndHonourBroadcastFlags) {
  auto big = MakeFeature("big", {1, 8, 16, 32});
  auto small = MakeFeature("small", {1, 1, 1, 32});
  auto inst = MakeElementwiseInst("add", ElementwiseInst::ADD, {big, small}, MakeFeature("out", {1, 8, 16, 32}));
  const Roi o = R(0, 4, 8, 0, 1, 4, 8, 32);
  // The small input has one row and one column, so the region's rows 4 to 7 and columns 8 to 15
  // shrink to row 0 and column 0. Its 32 channels match the output and follow the region.
  EXPECT_EQ(inst->InferInputRoisBackward({o}), (std::vector<Roi>{o, R(0, 0, 0, 0, 1, 1, 1, 32), o}));
  // The flags are in n, h, w, c order, so this one marks the rows. The input is then wanted over
  // all 8 rows although the region asks for rows 4 to 7, while its columns still follow the
  // region.
  big->attributes->broadcast_flags = {0, 1, 0, 0};
  EXPECT_EQ(inst->InferInputRoisBackward({o})[0], R(0, 0, 8, 0, 1, 8, 8, 32));
}

TEST(ElementwiseRoiTest, TouchingAndAlignedRulesSkipTheMarchStepsWithoutAMarch) {
  auto a = MakeFeature("a", {1, 8, 16, 32});
  auto b = MakeFeature("b", {1, 8, 16, 32});
  auto inst = MakeElementwiseInst("add", ElementwiseInst::ADD, {a, b}, MakeFeature("out", {1, 8, 16, 32}));
  RoiInferOptions options;  // no march: neither generation's step runs
  // The starts 1, 3, 5 and the sizes 2, 5, 7 are uneven on purpose of the check: rounding to a
  // block of two or more on h, w or c would change the region and show up in the comparison.
  const Roi o = R(0, 1, 3, 5, 1, 2, 5, 7);
  EXPECT_EQ(inst->InferTouchingRoiBackward({o}, options), (std::vector<Roi>{o, o, o}));
  EXPECT_EQ(inst->InferAlignedRoiBackward({o}, options), (std::vector<Roi>{o, o, o}));
  options.bloat_to_alignment = true;
  EXPECT_EQ(BloatRoisToAlignment(*inst, {o}, options), (std::vector<Roi>{o, o, o}));
}

TEST(ChannelMaxRoiTest, GroupedChannelRange) {
  auto inst = MakeChannelMaxInst("max", MakeFeature("in", {1, 4, 4, 64}), MakeFeature("out", {1, 4, 4, 8}));
  inst->group_number = 4;  // 16 input and 2 output channels per group
  // Output channels 3 and 4 fall into groups 3 / 2 = 1 and 4 / 2 = 2. Both groups are needed in
  // full, so the input range is channels 16 to 47, 32 in all.
  const Roi o = R(0, 0, 0, 3, 1, 4, 4, 2);
  EXPECT_EQ(inst->InferInputRoisBackward({o})[0], R(0, 0, 0, 16, 1, 4, 4, 32));
}

TEST(SumRoiTest, InputCountsOfWorkModeOne) {
  struct Case {
    const char* name;
    int32_t axis;
    uint32_t inputs;
    bool ok;
  };
  // The accepted number of inputs depends on the reduced axis: three for w (axis 2) and four for h
  // (axis 1). Each count is also tried with the other axis, where it must be refused.
  const Case kCases[] = {{"w with three inputs", 2, 3, true},
                         {"w with four inputs", 2, 4, false},
                         {"h with four inputs", 1, 4, true},
                         {"h with three inputs", 1, 3, false}};
  for (const auto& c : kCases) {
    std::vector<std::shared_ptr<Tensor>> ins{MakeFeature("in", {1, 4, 6, 8})};
    for (uint32_t i = 1; i < c.inputs; ++i) ins.push_back(MakeFeature("t", {1, 1, 1, 8}));
    SumInst sum("sum", ins, {MakeFeature("out", {1, 4, 1, 8})});
    sum.reduce_direction = c.axis;
    sum.param_b = 1;
    const Roi o = R(0, 0, 0, 2, 1, 4, 1, 3);
    if (c.ok) {
      const std::vector<Roi> rois = sum.InferInputRoisBackward({o});
      EXPECT_EQ(rois.size(), c.inputs + 1) << c.name;
      // The reduced axis opens to the input's full extent, 6 columns or 4 rows, whatever the
      // output region holds on it.
      EXPECT_EQ(rois[0].size.dim(c.axis), c.axis == 2 ? 6u : 4u) << c.name;
      // The output channels 2 to 4 reappear here on the n axis, start 2 and size 3, with the other
      // axes at 1. Index 2 exists in both accepted cases, since the smaller one has three inputs.
      EXPECT_EQ(rois[2], R(2, 0, 0, 0, 3, 1, 1, 1)) << c.name;
    } else {
      EXPECT_DEATH(sum.InferInputRoisBackward({o}), "internal error: \n") << c.name;
    }
  }
}

// ---- View and data-movement classes ----

std::shared_ptr<ChangeViewInst> View(int32_t kind, const T4<uint32_t>& in, const T4<uint32_t>& out) {
  // The kind is fixed at construction and decides how axes map. Mode 0 makes the region follow
  // that mapping; tests that set the mode to 1 afterwards expect the whole input instead.
  auto view = std::make_shared<ChangeViewInst>("view", MakeFeature("in", in), MakeFeature("out", out), kind);
  view->view_mode = 0;
  return view;
}

TEST(ChangeViewRoiTest, KindsAndViewMode) {
  // Starts and sizes differ on h, w and c, so a swapped axis cannot go unnoticed. Kind 1 exchanges
  // h and c, turning starts 2, 3, 4 into 4, 3, 2 and sizes 5, 6, 7 into 7, 6, 5; kind 7 leaves the
  // region as it is.
  const Roi o = R(0, 2, 3, 4, 1, 5, 6, 7);
  EXPECT_EQ(View(1, {1, 16, 16, 16}, {1, 16, 16, 16})->InferInputRoisBackward({o})[0], R(0, 4, 3, 2, 1, 7, 6, 5));
  EXPECT_EQ(View(7, {1, 16, 16, 16}, {1, 16, 16, 16})->InferInputRoisBackward({o})[0], o);
  auto ddr = View(1, {1, 16, 16, 16}, {1, 16, 16, 16});
  ddr->view_mode = 1;
  EXPECT_EQ(ddr->InferInputRoisBackward({o})[0], R(0, 0, 0, 0, 1, 16, 16, 16));
  // The instruction has one output, so a list of two output regions is refused before any mapping
  // matters.
  EXPECT_DEATH(ddr->InferMathRoiBackward({o, o}, {}), InternalError("Invalid number of output ROI"));
}

TEST(ChangeViewRoiTest, ReinterpretationsFollowTheLinearIndex) {
  // Kind 9 over int8 (NHWC_256C, innermost C): equal C stays unchanged; rows 2 and 3 of a 4x8
  // output are elements 16 to 31 of h x w, which are row 1 of a 2x16 input.
  auto view = View(9, {1, 2, 16, 8}, {1, 4, 8, 8});
  EXPECT_EQ(ChangeViewInst::GetUnchangedInnerAxes(*view), std::vector<int32_t>{3});
  // Axis 3, the channels, is unchanged and keeps its range 1 to 3. The 16 elements of output rows
  // 2 and 3 fill input row 1 completely, which is why the width becomes 16 and not 8.
  EXPECT_EQ(view->InferInputRoisBackward({R(0, 2, 0, 1, 1, 2, 8, 3)})[0], R(0, 1, 0, 1, 1, 1, 16, 3));
  // Rows 1 to 2 of the output span two input rows: that axis takes the range, w the whole extent.
  EXPECT_EQ(view->InferInputRoisBackward({R(0, 1, 0, 0, 1, 2, 8, 8)})[0], R(0, 0, 0, 0, 1, 2, 16, 8));
  EXPECT_EQ(ChangeViewInst::GetBlockLayout(*view, true), 212u);
  EXPECT_EQ(ChangeViewInst::GetBlockLayout(*view, false), 213u);
  EXPECT_DEATH(ChangeViewInst::GetBlockLayout(*View(1, {1, 2, 2, 2}, {1, 2, 2, 2}), true), "internal error: \n");
  // This call ends the process with exit status 2 and its own error text, so the test checks the
  // status as well as the message.
  EXPECT_EXIT(ChangeViewInst::GetUnchangedInnerAxes(*View(2, {1, 2, 2, 2}, {1, 2, 2, 2})), ::testing::ExitedWithCode(2),
              "ERROR: Other Changeview mode should not call this function");
}

// A reinterpretation with a buffer (a second input in the data input's shape) packs the data
// input's region into the same region of the buffer: one region per input and output.
TEST(ChangeViewRoiTest, TheBufferTakesTheRegionOfTheDataInput) {
  auto view = View(9, {1, 2, 16, 8}, {1, 4, 8, 8});
  // The buffer is appended after construction and must count as an input from then on: the list
  // becomes data input, buffer, output.
  view->inputs.push_back(MakeFeature("buf", {1, 2, 16, 8}));
  const Roi o = R(0, 2, 0, 1, 1, 2, 8, 3);
  const std::vector<Roi> rois = view->InferInputRoisBackward({o});
  ASSERT_EQ(rois.size(), 3u);
  EXPECT_EQ(rois[0], R(0, 1, 0, 1, 1, 1, 16, 3));
  EXPECT_EQ(rois[1], rois[0]);
  EXPECT_EQ(rois[2], o);
  EXPECT_EQ(view->InferAllRoisBackward({o}, {}).size(), 3u);
  // In this mode the data input is wanted whole, and the buffer has to follow it to 2 x 16 x 8
  // rather than keep the mapped region.
  view->view_mode = 1;
  const std::vector<Roi> whole = view->InferInputRoisBackward({o});
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[1], R(0, 0, 0, 0, 1, 2, 16, 8));
}

// The parts are joined along axis 1, the rows, and differ in nothing but their height. Part i
// starts at the sum of the heights before it, so {3, 5} gives starts 0 and 3 in an output of 8
// rows.
std::shared_ptr<ConcatSplitInst> Concat(const std::vector<uint32_t>& rows) {
  std::vector<std::shared_ptr<Tensor>> ins;
  uint32_t total = 0;
  for (uint32_t r : rows) {
    ins.push_back(MakeFeature("part", {1, r, 8, 8}));
    total += r;
  }
  return MakeConcatSplitInst("concat", 1, ins, {MakeFeature("out", {1, total, 8, 8})}, {static_cast<int32_t>(total)});
}

// Output rows 2 to 4 split at row 3: the first part gives its row 2, the second its rows 0 and 1.
// A part that the region does not touch still gets an entry, with zero rows and the other extents
// kept, so that list positions continue to match the inputs.
TEST(ConcatRoiTest, EachPartGetsItsShareOfTheOutput) {
  auto concat = Concat({3, 5});
  EXPECT_EQ(concat->InferInputRoisBackward({R(0, 2, 0, 0, 1, 3, 8, 8)}),
            (std::vector<Roi>{R(0, 2, 0, 0, 1, 1, 8, 8), R(0, 0, 0, 0, 1, 2, 8, 8), R(0, 2, 0, 0, 1, 3, 8, 8)}));
  EXPECT_EQ(concat->InferInputRoisBackward({R(0, 0, 0, 0, 1, 2, 8, 8)})[1], R(0, 0, 0, 0, 1, 0, 8, 8));
}

TEST(ConcatRoiTest, BlockAlignedPlacementStartsTheNextPartOnABlock) {
  auto concat = Concat({3, 5});
  // With this flag a part begins at the next block boundary after the previous one ends. Without
  // it, output row 4 would be row 4 - 3 = 1 of the second part, not row 0.
  concat->aligned_parts = true;
  // A layout whose block is 4 rows high.
  uint32_t layout = 0;
  // The layout is searched for by its property, so the test does not depend on a particular id.
  // Zero serves as "not found" and also ends the loop at the first match; the assertion after the
  // loop catches a search without result.
  for (uint32_t id = 1; id <= 530 && layout == 0; ++id) {
    if (GetLayoutBlockShape(id).h == 4) layout = id;
  }
  ASSERT_NE(layout, 0u);
  for (const auto& in : concat->inputs) {
    in->attributes->layout = layout;
    in->attributes->min_sram_layout_alignment = GetLayoutBlockShape(layout);
  }
  // Output row 4 is the second part's row 0 (the first part ends at 3, the next block at 4).
  EXPECT_EQ(concat->InferInputRoisBackward({R(0, 4, 0, 0, 1, 1, 8, 8)})[1], R(0, 0, 0, 0, 1, 1, 8, 8));
}

TEST(MovementRoiTest, FoldAndChromaPlane) {
  FoldInst fold("fold", {MakeFeature("in", {1, 8, 8, 4})}, {MakeFeature("out", {1, 4, 4, 16})});
  // Each output element stands for a 2 x 2 input block, so rows 1 to 2 become 2 to 5 and columns 2
  // to 3 become 4 to 7. Four output channels share one input channel: channels 5 to 10 give 5 / 4
  // = 1 to 10 / 4 = 2.
  EXPECT_EQ(fold.InferInputRoisBackward({R(0, 1, 2, 5, 1, 2, 2, 6)})[0], R(0, 2, 4, 1, 1, 4, 4, 2));
  ConcatYuvInst yuv("yuv", {MakeFeature("y", {1, 16, 16, 1}), MakeFeature("uv", {1, 8, 8, 1})},
                    {MakeFeature("out", {1, 16, 16, 1})});
  // The second input has half the resolution, and a half-covered pair still needs its sample. Rows
  // 3 to 6 become 1 to 3 and columns 5 to 10 become 2 to 5, so four rows need three, not two.
  EXPECT_EQ(yuv.InferInputRoisBackward({R(0, 3, 5, 0, 1, 4, 6, 1)})[1], R(0, 1, 2, 0, 1, 3, 4, 1));
}

TEST(MovementRoiTest, CompositeListsOneTilePerFactor) {
  CompositeInst composite("comp", {MakeFeature("in", {1, 4, 4, 8})}, MakeFeature("out", {1, 8, 12, 8}));
  composite.mode = 0;
  composite.factor_h = 2;
  composite.factor_w = 3;
  // Six tiles, 2 * 3, plus the output give seven regions, though there is a single input tensor.
  // Rows 1 to 4 divided by 2 cover 0 to 2, and columns 2 to 7 divided by 3 cover 0 to 2, hence 3 x
  // 3 for each tile.
  const std::vector<Roi> rois = composite.InferInputRoisBackward({R(0, 1, 2, 0, 1, 4, 6, 8)});
  ASSERT_EQ(rois.size(), 7u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(rois[i], R(0, 0, 0, 0, 1, 3, 3, 8)) << i;
}

// ---- Convolution ----

std::shared_ptr<ConvInst> Conv(const T4<uint32_t>& in, uint32_t out_c, uint32_t k, int32_t pad, uint32_t stride,
                               uint32_t dilation, uint32_t group, std::shared_ptr<Tensor> sumin = nullptr) {
  // The output takes the input's batch, rows and columns as they are, whatever the stride, padding
  // or dilation. The shape is thus not derived from the window, and a case is described by the
  // region it asks for. The weight holds one filter per output channel with in.c / group channels.
  auto conv =
      MakeConvInst("conv", MakeFeature("in", in), MakeTensorOfKind("w", kTensorWeight, {out_c, k, k, in.c / group}),
                   MakeTensorOfKind("b", kTensorBias, {1, 1, 1, out_c}, ELEMENT_TYPE_INT32), std::move(sumin),
                   MakeFeature("out", {in.n, in.h, in.w, out_c}), {k, k}, {pad, pad}, {stride, stride}, group);
  // Dilation is not among the factory's arguments, so it is set on the finished instruction before
  // any region is inferred.
  conv->dilation = {dilation, dilation};
  return conv;
}

TEST(ConvRoiTest, WindowsDilationAndGroups) {
  auto conv = Conv({1, 8, 8, 16}, 16, 3, 1, 1, 1, 1);
  const std::vector<Roi> rois = conv->InferInputRoisBackward({R(0, 0, 0, 0, 1, 4, 8, 16)});
  // The math region is not clamped: output row 0 needs input row 0 - 1 = -1 and row 3 needs row 4,
  // six rows in all. Aligning then cuts it to the tensor, which leaves rows 0 to 4. With dilation
  // 2 the window spans 5 rows, so four output rows need 8.
  EXPECT_EQ(rois[0].coord.h, -1);
  EXPECT_EQ(rois[0].size.h, 6u);
  EXPECT_EQ(conv->AlignTouchingRois({R(0, 0, 0, 0, 1, 4, 8, 16)}, {})[0], R(0, 0, 0, 0, 1, 5, 8, 16));
  EXPECT_EQ(Conv({1, 8, 8, 16}, 16, 3, 1, 1, 2, 1)->InferInputRoisBackward({R(0, 0, 0, 0, 1, 4, 8, 16)})[0].size.h, 8u);

  // Each of the 4 groups has 64 / 4 = 16 input and 32 / 4 = 8 output channels. Output channels 6
  // to 9 touch groups 0 and 1 and need inputs 0 to 31; channels 8 to 15 are exactly group 1 and
  // need 16 to 31.
  auto grouped = Conv({1, 8, 8, 64}, 32, 3, 1, 1, 1, 4);
  EXPECT_EQ(grouped->InferInputRoisBackward({R(0, 0, 0, 6, 1, 1, 1, 4)})[0].coord.c, 0);
  EXPECT_EQ(grouped->InferInputRoisBackward({R(0, 0, 0, 6, 1, 1, 1, 4)})[0].size.c, 32u);
  EXPECT_EQ(grouped->InferInputRoisBackward({R(0, 0, 0, 8, 1, 1, 1, 8)})[0].coord.c, 16);
  EXPECT_EQ(grouped->InferInputRoisBackward({R(0, 0, 0, 8, 1, 1, 1, 8)})[0].size.c, 16u);
}

TEST(ConvRoiTest, BroadcastSumInAndParameterRois) {
  auto conv = Conv({4, 8, 8, 16}, 16, 3, 1, 1, 1, 1, MakeFeature("sumin", {1, 8, 8, 16}));
  const Roi o = R(1, 2, 3, 4, 2, 3, 4, 5);
  const std::vector<Roi> rois = conv->InferInputRoisBackward({o});
  ASSERT_EQ(rois.size(), 5u);
  // Output channels 4 to 8 select filters 4 to 8 on the weight's n axis. The bias region uses the
  // same n range, although the bias tensor itself stores its values along c.
  EXPECT_EQ(rois[1], R(4, 0, 0, 0, 5, 3, 3, 16));
  EXPECT_EQ(rois[2], R(4, 0, 0, 0, 5, 1, 1, 16));
  // The extra input has one batch that serves all four, so batches 1 and 2 map to batch 0 while
  // the other axes follow the output. A batch size of 2, neither 1 nor the output's 4, is refused
  // below.
  EXPECT_EQ(rois[3], R(0, 2, 3, 4, 1, 3, 4, 5));
  auto bad = Conv({4, 8, 8, 16}, 16, 3, 1, 1, 1, 1, MakeFeature("sumin", {2, 8, 8, 16}));
  EXPECT_DEATH(bad->InferInputRoisBackward({o}),
               InternalError("Batch dimension must be 1 when broadcast sumin of conv."));
}

TEST(ConvRoiTest, ForwardInferenceOfLeadingRows) {
  auto conv = Conv({1, 16, 8, 8}, 8, 3, 1, 1, 1, 1);
  // Weight and bias are passed whole, so the number of leading input rows is the one thing that
  // varies between calls.
  auto forward = [&](uint32_t rows) {
    return conv->InferMathRoiForward(
        {R(0, 0, 0, 0, 1, rows, 8, 8), WholeTensorRoi(*conv->GetInput(1)), WholeTensorRoi(*conv->GetInput(2))}, {});
  };
  // With one padded row on top and a window of 3, rows 0 to 5 complete 6 + 1 - 3 + 1 = 5 output
  // rows; output row 5 would still need input row 6. A single input row completes 1 + 1 - 3 + 1 =
  // 0 rows, which yields an empty region and no failure.
  EXPECT_EQ(forward(6), std::vector<Roi>{R(0, 0, 0, 0, 1, 5, 8, 8)});
  EXPECT_EQ(forward(1)[0].size.h, 0u);
  EXPECT_DEATH(
      conv->InferMathRoiForward(
          {R(0, 0, 0, 0, 1, 6, 4, 8), WholeTensorRoi(*conv->GetInput(1)), WholeTensorRoi(*conv->GetInput(2))}, {}),
      "not implemented: .*forward inference with partial feature ROI other than H axis");
  const Roi rows = R(0, 0, 0, 0, 1, 6, 8, 8);
  const Roi weight = WholeTensorRoi(*conv->GetInput(1));
  const Roi bias = WholeTensorRoi(*conv->GetInput(2));
  // Half of the 8 filters are selected, with the feature and bias regions still valid, so that the
  // weight check is the one that fires.
  Roi some_filters = weight;
  some_filters.size.n = 4;
  EXPECT_DEATH(conv->InferMathRoiForward({rows, some_filters, bias}, {}),
               "not implemented: .*forward inference with partial weight ROI");
  Roi some_biases = bias;
  // The range is changed on n, the axis on which backward inference also places a bias range.
  some_biases.size.n = 4;
  EXPECT_DEATH(conv->InferMathRoiForward({rows, weight, some_biases}, {}),
               "not implemented: .*forward inference with partial bias ROI");
}

TEST(ConvRoiTest, NullAndSecondGenerationMarchLeaveAPlainConvolutionAlone) {
  auto conv = Conv({1, 8, 8, 16}, 16, 3, 1, 1, 1, 1);
  const Roi o = R(0, 2, 0, 0, 1, 4, 8, 16);
  testing::FakeMarchConfig march(kMarchV31, 8, 1);
  RoiInferOptions with_march;
  // The options keep a pointer to the march object, which therefore has to live until the last
  // call that uses them.
  with_march.march_config = &march;
  EXPECT_EQ(conv->InferTouchingRoiBackward({o}, {}), conv->InferTouchingRoiBackward({o}, with_march));
  RoiInferOptions bloat;
  bloat.bloat_to_alignment = true;
  // Bloating without a march has to agree with the aligned rule here, so for this convolution it
  // adds no step of its own.
  EXPECT_EQ(BloatRoisToAlignment(*conv, {o}, bloat), conv->InferAlignedRoiBackward({o}, {}));
}

// A 4 x 4 window padded by 3 columns over `w` input columns writes w + 3 output columns; inputs and
// output align W to 16. The last aligned tile of the output, from column 32, reads input columns
// 29 to the end, and a region that starts inside the tensor starts pw columns later: neither the
// tile's region, which then starts after column 29, nor one of 1 or 2 columns, fewer than pw,
// covers what it reads. The tile is widened to output column 16, whose region starts on column 16.
TEST(ConvRoiTest, BloatingTheLastOutputColumnsOfAPaddedWindow) {
  // The four widths give a last tile of 1, 2, 3 and 4 output columns. Input column 32, where an
  // unwidened region would start, lies past the end for the first three and is the very last
  // column for 33.
  for (const uint32_t w : {30u, 31u, 32u, 33u}) {
    auto conv =
        MakeConvInst("conv", MakeFeature("in", {1, 4, w, 8}), MakeTensorOfKind("w", kTensorWeight, {8, 4, 4, 1}),
                     MakeTensorOfKind("b", kTensorBias, {1, 1, 1, 8}, ELEMENT_TYPE_INT32), nullptr,
                     MakeFeature("out", {1, 4, w + 3, 8}), {4, 4}, {3, 3}, {1, 1}, 8);
    conv->GetInput(0)->attributes->min_sram_layout_alignment = {1, 1, 16, 1};
    conv->GetOutput(0)->attributes->min_sram_layout_alignment = {1, 1, 16, 1};
    RoiInferOptions options;
    options.bloat_to_alignment = true;
    // For w = 30 the output has 33 columns and the tile is column 32 alone. Widened to start at 16
    // it covers 33 - 16 = 17 columns, and the input region runs from 16 to 29, which is 30 - 16 =
    // 14 columns.
    const std::vector<Roi> rois = BloatRoisToAlignment(*conv, {R(0, 0, 32, 0, 1, 4, w + 3 - 32, 8)}, options);
    ASSERT_EQ(rois.size(), 4u) << w;
    EXPECT_EQ(rois[0], R(0, 0, 16, 0, 1, 4, w - 16, 8)) << w;
    EXPECT_EQ(rois[3], R(0, 0, 16, 0, 1, 4, w + 3 - 16, 8)) << w;
  }
}

// ---- Oracle: the math ROI is the bounding box of what a brute-force loop reads ----

struct Box {
  // The bounds start at opposite extremes, so the first element added sets both. A box that
  // received nothing keeps lo above hi, and that is how the tests recognise an untouched input.
  int64_t lo[4] = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
  int64_t hi[4] = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  void Add(int64_t n, int64_t h, int64_t w, int64_t c) {
    const int64_t v[4] = {n, h, w, c};
    for (int d = 0; d < 4; ++d) {
      lo[d] = std::min(lo[d], v[d]);
      hi[d] = std::max(hi[d], v[d]);
    }
  }
  Roi ToRoi() const {
    // Checking axis 0 is enough, because Add updates all four axes together. The upper bounds are
    // inclusive, hence the + 1 in each size: rows 1 to 5 give a size of 5.
    if (lo[0] > hi[0]) return Roi();
    return Roi(T4<int32_t>::FromInt64(lo[0], lo[1], lo[2], lo[3]),
               T4<uint32_t>::FromInt64(hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1, hi[3] - lo[3] + 1));
  }
};

// Visits every element of the region in absolute coordinates, with the region's start already
// added. A region with a zero size on some axis produces no call at all.
void ForEach(const Roi& o, const std::function<void(int32_t, int32_t, int32_t, int32_t)>& f) {
  for (uint32_t n = 0; n < o.size.n; ++n)
    for (uint32_t h = 0; h < o.size.h; ++h)
      for (uint32_t w = 0; w < o.size.w; ++w)
        for (uint32_t c = 0; c < o.size.c; ++c) f(o.coord.n + n, o.coord.h + h, o.coord.w + w, o.coord.c + c);
}

TEST(RoiOracleTest, ConvolutionWindows) {
  struct Case {
    const char* name;
    uint32_t k, stride, dilation, group;
    int32_t pad;
    Roi o;
  };
  // In the stride 2 case, output rows 1 and 2 read from 1 * 2 - 1 = 1 to 2 * 2 - 1 + 2 = 5. With 4
  // groups, output channels 3 to 5 lie in groups 1 and 2 and read input channels 4 to 11.
  const Case kCases[] = {
      {"3x3 pad 1", 3, 1, 1, 1, 1, R(0, 0, 0, 0, 1, 3, 4, 8)},
      {"stride 2 inside", 3, 2, 1, 1, 1, R(0, 1, 2, 3, 1, 2, 3, 2)},
      {"dilation 2", 3, 1, 2, 1, 2, R(0, 2, 1, 0, 1, 3, 2, 4)},
      {"1x1 groups 4", 1, 1, 1, 4, 0, R(0, 0, 0, 3, 1, 2, 2, 3)},
      {"5x5 stride 2 groups 2 pad 2", 5, 2, 1, 2, 2, R(0, 1, 1, 2, 1, 2, 2, 5)},
  };
  for (const auto& c : kCases) {
    auto conv = Conv({1, 16, 16, 16}, 8, c.k, c.pad, c.stride, c.dilation, c.group);
    const int64_t opg = 8 / c.group, ipg = 16 / c.group;
    Box box;
    // The row and column are widened to int64_t before the multiplication. The stride is unsigned,
    // so the sum would otherwise be unsigned too and a position in the padding, such as -1, would
    // wrap to a huge value.
    ForEach(c.o, [&](int32_t n, int32_t h, int32_t w, int32_t oc) {
      const int64_t g = oc / opg;
      for (uint32_t kh = 0; kh < c.k; ++kh)
        for (uint32_t kw = 0; kw < c.k; ++kw)
          for (int64_t ic = g * ipg; ic < (g + 1) * ipg; ++ic)
            box.Add(n, static_cast<int64_t>(h) * c.stride - c.pad + kh * c.dilation,
                    static_cast<int64_t>(w) * c.stride - c.pad + kw * c.dilation, ic);
    });
    // The box is compared without clamping, so the rule has to report padding positions with their
    // negative starts as well.
    EXPECT_EQ(conv->InferInputRoisBackward({c.o})[0], box.ToRoi()) << c.name;
  }
}

TEST(RoiOracleTest, ConcatsAndFolds) {
  const std::vector<uint32_t> rows{3, 5, 2};
  auto concat = Concat(rows);
  // The parts start at output rows 0, 3 and 8. The first region touches all three, the second
  // covers rows 2 to 5 and misses the last part, and the third lies wholly in the last part.
  const Roi concat_cases[] = {R(0, 0, 0, 0, 1, 10, 8, 8), R(0, 2, 1, 3, 1, 4, 5, 2), R(0, 8, 0, 0, 1, 2, 8, 8)};
  for (const Roi& o : concat_cases) {
    std::vector<Box> boxes(rows.size());
    ForEach(o, [&](int32_t n, int32_t h, int32_t w, int32_t c) {
      int32_t start = 0;
      // The start moves on by the height of the part just handled, so it must be updated before
      // the index is incremented.
      for (size_t i = 0; i < rows.size(); start += static_cast<int32_t>(rows[i]), ++i) {
        if (h >= start && h < start + static_cast<int32_t>(rows[i])) boxes[i].Add(n, h - start, w, c);
      }
    });
    const std::vector<Roi> rois = concat->InferInputRoisBackward({o});
    for (size_t i = 0; i < rows.size(); ++i) {
      // An untouched part is tested for emptiness and not for equality, because the rule may keep
      // the extents of the other axes while the box has none to offer.
      if (boxes[i].lo[0] > boxes[i].hi[0]) {
        EXPECT_TRUE(rois[i].Empty()) << o.ToString({1, 10, 8, 8}) << " part " << i;
      } else {
        EXPECT_EQ(rois[i], boxes[i].ToRoi()) << o.ToString({1, 10, 8, 8}) << " part " << i;
      }
    }
  }
  FoldInst fold("fold", {MakeFeature("in", {1, 16, 16, 8})}, {MakeFeature("out", {1, 8, 8, 32})});
  const Roi fold_cases[] = {R(0, 0, 0, 0, 1, 8, 8, 32), R(0, 1, 2, 5, 1, 2, 2, 6), R(0, 3, 0, 7, 1, 1, 3, 1)};
  for (const Roi& o : fold_cases) {
    Box box;
    ForEach(o, [&](int32_t n, int32_t h, int32_t w, int32_t c) {
      // The whole 2 x 2 block is added even for a single output channel, so the oracle works at
      // block granularity. In the last case, channel 7 at row 3 and columns 0 to 2 gives input
      // channel 1, rows 6 to 7 and columns 0 to 5.
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) box.Add(n, 2 * h + dy, 2 * w + dx, c / 4);
    });
    EXPECT_EQ(fold.InferInputRoisBackward({o})[0], box.ToRoi()) << o.ToString({1, 8, 8, 32});
  }
}

}  // namespace
}  // namespace qxdk
