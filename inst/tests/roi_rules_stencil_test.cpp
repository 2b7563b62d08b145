// Tests of the ROI rules of the transposed convolution, the correlation, the border interpolation
// and the gradient conversion.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/roi_inference.h"
#include "inst/roi_insts.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeTensorOfKind;
using testsupport::RegexEscape;
using Rois = std::vector<Roi>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Escaping keeps the dots in the expected messages from matching any character. A pattern written
// without this helper, prefix plus newline, stands for a failed check that carries no message.
std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

// Starts come first and sizes second, both in n, h, w, c order.
Roi R(int32_t n, int32_t h, int32_t w, int32_t c, uint32_t sn, uint32_t sh, uint32_t sw, uint32_t sc) {
  return Roi(T4<int32_t>(n, h, w, c), T4<uint32_t>(sn, sh, sw, sc));
}

TEST(DeconvRoiTest, TheWholeOutputNeedsTheWholeInput) {
  // Kernel 3, padding 1, stride 2, output padding 1: (2 + 8 - 3 - 1) / 2 + 1 = 4 input rows.
  auto weight = MakeTensorOfKind("w", kTensorWeight, {8, 3, 3, 3});
  auto bias = MakeTensorOfKind("b", kTensorBias, {1, 1, 1, 8}, ELEMENT_TYPE_INT32);
  DeconvInst deconv("deconv", MakeFeature("in", {1, 4, 4, 6}), weight, bias, nullptr, MakeFeature("out", {1, 8, 8, 8}),
                    {3, 3}, {1, 1}, {1, 1}, {2, 2}, 8, 2, false);
  // The region covers the complete output, the form this rule accepts; four of the eight rows are
  // refused below. Feature, weight and bias are then all wanted whole, in that order ahead of the
  // output.
  const Roi o = R(0, 0, 0, 0, 1, 8, 8, 8);
  EXPECT_EQ(deconv.InferInputRoisBackward({o}),
            (Rois{R(0, 0, 0, 0, 1, 4, 4, 6), R(0, 0, 0, 0, 8, 3, 3, 3), R(0, 0, 0, 0, 1, 1, 1, 8), o}));
  EXPECT_DEATH(deconv.InferInputRoisBackward({R(0, 0, 0, 0, 1, 4, 8, 8)}), "internal error: \n");
  // Five input rows contradict the four that the output's 8 rows work out to, so the same
  // whole-output region is refused when the shapes do not agree.
  DeconvInst wrong("deconv", MakeFeature("in", {1, 5, 4, 6}), weight, bias, nullptr, MakeFeature("out", {1, 8, 8, 8}),
                   {3, 3}, {1, 1}, {1, 1}, {2, 2}, 8, 2, false);
  EXPECT_DEATH(wrong.InferInputRoisBackward({o}), "internal error: \n");
  EXPECT_DEATH(deconv.InferMathRoiForward({o, o, o}, {}), "deconv infer math roi forward");
}

// The order is kernel, displacement, first stride, second stride, padding: Params(1, 4, 1, 3, 4)
// gives a displacement of 4 sampled every 3 and a padding of 4. Other fields keep their defaults.
CorrelationParams Params(int32_t k, int32_t d, int32_t s1, int32_t s2, int32_t p) {
  CorrelationParams params;
  params.kernel_size = k;
  params.max_displacement = d;
  params.stride1 = s1;
  params.stride2 = s2;
  params.pad_size = p;
  return params;
}

// One step of 3 fits into a displacement of 4, giving shifts of -3, 0 and 3 per axis and 3 x 3 = 9
// output channels. Rows 4 to 7 therefore widen to 1 to 10. In the refused case rows 14 to 17 widen
// to 11 to 20, past row 19, the last row of the image padded by 4.
TEST(CorrelationRoiTest, SecondImageWidensByTheLargestStridedDisplacement) {
  // D 4 and stride2 3: the second image reaches 3 further on each side, not 4.
  CorrelationInst corr("corr", MakeFeature("a", {1, 16, 16, 8}), MakeFeature("b", {1, 16, 16, 8}),
                       MakeFeature("out", {1, 16, 16, 9}), Params(1, 4, 1, 3, 4));
  corr.is_multiply = true;
  const Roi o = R(0, 4, 4, 0, 1, 4, 4, 9);
  EXPECT_EQ(corr.InferInputRoisBackward({o}), (Rois{R(0, 4, 4, 0, 1, 4, 4, 8), R(0, 1, 1, 0, 1, 10, 10, 8), o}));
  // A shifted window that leaves the padded second image is refused.
  EXPECT_DEATH(corr.InferInputRoisBackward({R(0, 14, 0, 0, 1, 4, 4, 9)}), "internal error: \n");
}

TEST(CorrelationRoiTest, AuxiliarySlotsFollowTheMap) {
  CorrelationInst corr("corr", MakeFeature("a", {1, 16, 16, 8}), MakeFeature("b", {1, 16, 16, 8}),
                       MakeFeature("out", {1, 16, 16, 9}), Params(1, 4, 1, 3, 4));
  corr.is_multiply = true;
  corr.inputs.push_back(MakeFeature("x", {1, 8, 8, 8}));
  corr.inputs.push_back(MakeFeature("y", {2, 1, 1, 8}));
  // The mapped values 2 and 3 are the input positions that the two pushes above gave to x and y.
  // Each input after the first two needs such an entry: once the second entry is dropped, input 3
  // has no region and the call dies.
  corr.aux_slot_map = {{1, 2}, {3, 3}};
  corr.repeat_output_roi = true;
  const Roi o = R(0, 4, 4, 0, 1, 4, 4, 9);
  // Four inputs and one output give five regions, and repeat_output_roi adds the output's a second
  // time. The region for x has the 4 x 4 extent of the output region but starts at 0; y is taken
  // whole.
  const Rois rois = corr.InferMathRoiBackward({o}, {});
  EXPECT_EQ(rois, (Rois{R(0, 4, 4, 0, 1, 4, 4, 8), R(0, 1, 1, 0, 1, 10, 10, 8), R(0, 0, 0, 0, 1, 4, 4, 8),
                        R(0, 0, 0, 0, 2, 1, 1, 8), o, o}));
  // A map naming a slot without an input of its own leaves the list short.
  corr.aux_slot_map = {{1, 2}};
  EXPECT_DEATH(corr.InferMathRoiBackward({o}, {}), "internal error: \n");
}

TEST(CorrelationRoiTest, SecondFormShiftsByTheDisplacementsOfItsChannels) {
  // D 2, stride2 1: 5 x 5 displacements; channels 6 to 8 are dx -1 to 1 at dy -1.
  CorrelationInst corr("corr", MakeFeature("a", {1, 16, 16, 8}), MakeFeature("b", {1, 20, 20, 8}),
                       MakeFeature("out", {1, 16, 16, 25}), Params(1, 2, 1, 1, 0));
  corr.mode = 2;
  // Channel 6 is 1 * 5 + 1, so dy = 1 - 2 = -1 and dx = 1 - 2 = -1. The second image is larger by
  // 2 on each side, which adds 2 to its coordinates: rows start at 3 + 2 - 1 = 4, and columns run
  // from 3 + 2 - 1 = 4 to 4 + 2 + 1 = 7, four in all.
  const Roi o = R(0, 3, 3, 6, 1, 2, 2, 3);
  EXPECT_EQ(corr.InferMathRoiBackward({o}, {}), (Rois{R(0, 3, 3, 0, 1, 2, 2, 8), R(0, 4, 4, 0, 1, 2, 4, 8), o}));
  // The extra region has the size of the second image's region, starts at 0 and sits before the
  // output, so the list grows to four although the instruction still has two inputs.
  corr.extra_aux_rois = true;
  EXPECT_EQ(corr.InferMathRoiBackward({o}, {}),
            (Rois{R(0, 3, 3, 0, 1, 2, 2, 8), R(0, 4, 4, 0, 1, 2, 4, 8), R(0, 0, 0, 0, 1, 2, 4, 8), o}));
  EXPECT_DEATH(corr.InferMathRoiForward({o}, {}), "TODO");
}

// The widths are ordered left, top, right, bottom. They enlarge an image of 8 rows and `input_w`
// columns to the output size, so the output shape and the stored values cannot disagree.
std::shared_ptr<BorderInterpolateInst> Border(uint32_t input_w, std::vector<uint32_t> widths) {
  const uint32_t out_h = 8 + widths[1] + widths[3];
  const uint32_t out_w = input_w + widths[0] + widths[2];
  Tensors ins{MakeFeature("img", {1, 8, input_w, 4})};
  for (int i = 0; i < 5; ++i) ins.push_back(MakeFeature("aux", {1, 1, 2, 4}));
  auto border =
      std::make_shared<BorderInterpolateInst>("border", ins, Tensors{MakeFeature("out", {1, out_h, out_w, 4})});
  // The vector is moved last, because the output height and width above are still read from it.
  border->values = std::move(widths);
  return border;
}

TEST(BorderInterpolateRoiTest, CentreBandsAndTheRightBorderGroups) {
  struct Case {
    const char* name;
    uint32_t input_w;
    std::vector<uint32_t> widths;  // left, top, right, bottom
    Roi o;
    Roi want;
  };
  // With borders of 2, output row 4 is input row 2. Rows and columns pad differently: output row 0
  // expects input row 1, while both columns of the left band expect column 0 alone. The right
  // border starts at output column 2 + 16 = 18.
  const Case kCases[] = {
      {"inside the centre", 16, {2, 2, 2, 2}, R(0, 4, 4, 0, 1, 2, 4, 4), R(0, 2, 2, 0, 1, 2, 4, 4)},
      {"first padded row reads row 1", 16, {2, 2, 2, 2}, R(0, 0, 4, 0, 1, 1, 4, 4), R(0, 1, 2, 0, 1, 1, 4, 4)},
      {"left band reads column 0", 16, {2, 2, 2, 2}, R(0, 4, 0, 0, 1, 2, 2, 4), R(0, 2, 0, 0, 1, 2, 1, 4)},
      {"right border of 8 reads the last column",
       16,
       {2, 2, 8, 2},
       R(0, 4, 18, 0, 1, 2, 2, 4),
       R(0, 2, 15, 0, 1, 2, 1, 4)},
      {"right border of 4 reads its group of 8 columns",
       16,
       {2, 2, 4, 2},
       R(0, 4, 18, 0, 1, 2, 2, 4),
       R(0, 2, 14, 0, 1, 2, 2, 4)},
  };
  for (const auto& c : kCases) {
    auto border = Border(c.input_w, c.widths);
    const Rois rois = border->InferInputRoisBackward({c.o});
    // Six inputs and one output make seven regions. The assertion stops the test before the
    // indexing below could run past a shorter list.
    ASSERT_EQ(rois.size(), 7u) << c.name;
    EXPECT_EQ(rois[0], c.want) << c.name;
    // This input and the next take their rows from the output region but a fixed 8 and 16 columns
    // from column 0, whichever band the region lies in.
    EXPECT_EQ(rois[4], R(0, c.o.coord.h, 0, 0, 1, c.o.size.h, 8, 4)) << c.name;
    EXPECT_EQ(rois[5], R(0, c.o.coord.h, 0, 0, 1, c.o.size.h, 16, 4)) << c.name;
    EXPECT_EQ(rois[6], c.o) << c.name;
  }
  EXPECT_DEATH(Border(8, {2, 2, 4, 2})->InferInputRoisBackward({R(0, 4, 10, 0, 1, 2, 2, 4)}),
               InternalError("Optical pyramid input width less than 8"));
}

TEST(ConvertGradientRoiTest, FourOutputColumnsPerInputColumn) {
  ConvertGradientInst grad("grad",
                           {MakeFeature("in", {1, 4, 8, 2}, ELEMENT_TYPE_INT32), MakeFeature("w", {1, 1, 3, 2}),
                            MakeFeature("b", {1, 1, 1, 2}), MakeFeature("t", {1, 4, 64, 4})},
                           {MakeFeature("out", {1, 4, 32, 8})});
  // Output columns 8 to 19 come from input columns 2 to 4, since 8 / 4 = 2 and 12 / 4 = 3. The
  // last input gets twice the region's columns, 24, starting at 0. A start of 4 is refused below
  // although it divides by four, so that factor is not the only condition on the start.
  const Roi o = R(0, 0, 8, 0, 1, 4, 12, 8);
  EXPECT_EQ(grad.InferInputRoisBackward({o}), (Rois{R(0, 0, 2, 0, 1, 4, 3, 2), R(0, 0, 0, 0, 1, 1, 3, 2),
                                                    R(0, 0, 0, 0, 1, 1, 1, 2), R(0, 0, 0, 0, 1, 4, 24, 4), o}));
  EXPECT_DEATH(grad.InferInputRoisBackward({R(0, 0, 4, 0, 1, 4, 12, 8)}), "internal error: \n");
  EXPECT_DEATH(grad.InferInputRoisBackward({R(0, 0, 8, 0, 1, 4, 12, 4)}),
               InternalError("The ConvertGradientInst channel should not be split."));

  // Going forward, columns 2 to 4 become 8 to 19, and the two input channels become all 8 output
  // channels. Two regions are enough for the four inputs: the feature's, which must keep both
  // channels, and the weight's, which must be whole.
  const Roi f = R(0, 1, 2, 0, 1, 2, 3, 2);
  EXPECT_EQ(grad.InferMathRoiForward({f, R(0, 0, 0, 0, 1, 1, 3, 2)}, {}), Rois{R(0, 1, 8, 0, 1, 2, 12, 8)});
  EXPECT_DEATH(grad.InferMathRoiForward({f, R(0, 0, 0, 0, 1, 1, 2, 2)}, {}),
               InternalError("grad: input 1 is the conv weight, the roi can only be the real-dim"));
  EXPECT_DEATH(grad.InferMathRoiForward({R(0, 1, 2, 0, 1, 2, 3, 1), R(0, 0, 0, 0, 1, 1, 3, 2)}, {}),
               InternalError("grad: feature should not be split on C"));
}

}  // namespace
}  // namespace qxdk
