// Tests of the ROI rules of the table, polynomial, channel post-process, filter and conversion
// classes, the reordering channel maximum, and the table modes of the element-wise instruction.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/detection_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/pool_insts.h"
#include "inst/roi_inference.h"
#include "inst/shape_insts.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::MakeFeature;
using testing::MakeTensorOfKind;
using testsupport::RegexEscape;
using Rois = std::vector<Roi>;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// The message is escaped so that dots and other special characters match literally. The death
// tests look for the pattern anywhere in stderr, so text around the message does not matter.
std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

// The first four arguments are offsets and the last four are extents, not end positions. Offsets
// are signed so that a region may start before the tensor: R(0, -1, 0, 0, 1, 4, 8, 6) covers rows
// -1 to 2.
Roi R(int32_t n, int32_t h, int32_t w, int32_t c, uint32_t sn, uint32_t sh, uint32_t sw, uint32_t sc) {
  return Roi(T4<int32_t>(n, h, w, c), T4<uint32_t>(sn, sh, sw, sc));
}

TEST(ElementwiseTableModeRoiTest, ModeNineSizesItsTablesFromTheRegion) {
  // dh 2, dw 3 (8 after alignment), dc 5 (8 after alignment): k = 2 x 8 x 8 = 128.
  Tensors ins;
  // The inputs are far larger than the requested region, so a table sized from a tensor shape
  // instead of the region would not match the expected list.
  for (int i = 0; i < 6; ++i) ins.push_back(MakeFeature("in", {1, 200, 200, 256}));
  auto inst = MakeElementwiseInst("table", 9, ins, MakeFeature("out", {1, 8, 8, 8}));
  const Roi o = R(0, 1, 2, 3, 1, 2, 3, 5);
  // The list holds one ROI for each of the six inputs, then one for the output. Two inputs follow
  // the region. The four tables start at offset zero wherever the region lies, and k = 128 is the
  // c extent of the first two and the n extent of the last.
  EXPECT_EQ(inst->InferInputRoisBackward({o}), (Rois{o, o, R(0, 0, 0, 0, 1, 1, 16, 128), R(0, 0, 0, 0, 1, 1, 1, 128),
                                                     R(0, 0, 0, 0, 1, 72, 8, 4), R(0, 0, 0, 0, 128, 1, 1, 1), o}));
}

// One class, its tensors and the output ROI it is asked for, with the full list it must give.
struct MathCase {
  // Printed when a comparison fails, since the cases share one assertion.
  const char* name;
  // A factory rather than a finished object, so each instruction is built only when the loop
  // reaches its case and no state passes between cases.
  std::function<std::shared_ptr<Inst>()> make;
  Rois given;
  // Input ROIs in input order, followed by the output ROI.
  Rois want;
};

TEST(ChannelRuleRoiTest, MathRoisOfTheSimpleClasses) {
  // The offsets in h and w are not zero, so a table ROI that wrongly followed the region would
  // show. The columns end at 4 + 5 = 9, one past the width of 8, and the expected lists keep that
  // extent: these math rules do not clip.
  const Roi o = R(0, 2, 4, 0, 1, 3, 5, 6);
  const MathCase kCases[] = {
      {"lut: feature at O, tables whole",
       [] {
         auto lut = MakeLutInst("lut", MakeFeature("in", {1, 8, 8, 6}), MakeFeature("out", {1, 8, 8, 6}), {});
         // The table is appended after construction, which adds an entry between the feature and
         // output ROIs.
         lut->inputs.push_back(MakeTensorOfKind("table", kTensorLiteral, {1, 1, 2, 256}));
         return lut;
       },
       {o},
       {o, R(0, 0, 0, 0, 1, 1, 2, 256), o}},
      {"filter post-process: every input channel",
       [] {
         // The input has 30 channels for 6 outputs. Rows and columns follow the region, while the
         // c extent of 6 is replaced by the input's full 30.
         return std::make_shared<FilterPostProcess>("fpp", Tensors{MakeFeature("in", {1, 8, 8, 30})},
                                                    Tensors{MakeFeature("out", {1, 8, 8, 6})});
       },
       {o},
       {R(0, 2, 4, 0, 1, 3, 5, 30), o}},
      {"filter, one input: every input channel",
       [] {
         return MakeFilterInst("f", MakeFeature("in", {1, 8, 8, 12}), MakeFeature("out", {1, 8, 8, 6}), false);
       },
       {o},
       {R(0, 2, 4, 0, 1, 3, 5, 12), o}},
      {"filter, three inputs: the third whole",
       [] {
         auto f = std::make_shared<FilterInst>(
             "f",
             Tensors{MakeFeature("a", {1, 8, 8, 12}), MakeFeature("b", {1, 8, 8, 4}), MakeFeature("c", {1, 1, 1, 9})},
             MakeFeature("out", {1, 8, 8, 6}), false);
         // Set after construction to select the multi-input rule. The first two inputs then take
         // the region's rows and columns with their own channel counts, 12 and 4.
         f->multi_input_mode = 1;
         return f;
       },
       {o},
       {R(0, 2, 4, 0, 1, 3, 5, 12), R(0, 2, 4, 0, 1, 3, 5, 4), R(0, 0, 0, 0, 1, 1, 1, 9), o}},
      {"dilate: the last given ROI",
       [] {
         return std::make_shared<DilateInst>("d", MakeFeature("in", {1, 8, 8, 6}), MakeFeature("out", {1, 8, 8, 6}),
                                             HwPair<uint32_t>{2, 2}, ELEMENT_TYPE_INT8);
       },
       {R(0, 0, 0, 0, 1, 1, 1, 1), o},
       {o, o}},
      {"convert endian: tables whole",
       [] {
         // The second table has n = 2, which shows that whole means the full extent on the n axis
         // too, not just on h, w and c.
         return std::make_shared<ConvertEndianInst>(
             "e",
             Tensors{MakeFeature("in", {1, 8, 8, 6}), MakeFeature("t1", {1, 1, 3, 4}), MakeFeature("t2", {2, 1, 1, 4})},
             Tensors{MakeFeature("out", {1, 8, 8, 6})});
       },
       {o},
       {o, R(0, 0, 0, 0, 1, 1, 3, 4), R(0, 0, 0, 0, 2, 1, 1, 4), o}},
      {"int8/uint8 conversion, one input: only the first ROI is used",
       [] {
         // The second given ROI is a 1x1x1x1 decoy. Had it been used, the output entry would
         // differ from the first ROI.
         return std::make_shared<ConvertBetweenInt8AndUint8>("cv", Tensors{MakeFeature("in", {1, 8, 8, 6})},
                                                             Tensors{MakeFeature("out", {1, 8, 8, 6})});
       },
       {o, R(0, 0, 0, 0, 1, 1, 1, 1)},
       {o, o}},
      {"int8/uint8 conversion, six inputs",
       [] {
         Tensors ins{MakeFeature("in", {1, 8, 8, 6})};
         // Each extra input has a different width, so swapped entries would be noticed. Only the
         // first four come back whole: the sixth input, of width 5, is expected to receive the
         // region itself.
         for (uint32_t i = 1; i <= 5; ++i) ins.push_back(MakeFeature("t", {1, 1, i, 4}));
         return std::make_shared<ConvertBetweenInt8AndUint8>("cv", ins, Tensors{MakeFeature("out", {1, 8, 8, 6})});
       },
       {o},
       {o, R(0, 0, 0, 0, 1, 1, 1, 4), R(0, 0, 0, 0, 1, 1, 2, 4), R(0, 0, 0, 0, 1, 1, 3, 4), R(0, 0, 0, 0, 1, 1, 4, 4),
        o, o}},
  };
  for (const auto& c : kCases) {
    // EXPECT_EQ does not stop the test, so the remaining cases still run after a mismatch.
    EXPECT_EQ(c.make()->InferMathRoiBackward(c.given, {}), c.want) << c.name;
  }
}

TEST(ChannelRuleRoiTest, WholeTensorClassesAndPerChannelParameters) {
  auto pp = std::make_shared<ChannelMaxPostProcessInst>("cmpp", Tensors{MakeFeature("in", {1, 4, 4, 16})},
                                                        Tensors{MakeFeature("out", {1, 4, 4, 2})});
  EXPECT_EQ(pp->InferInputRoisBackward({R(0, 0, 0, 0, 1, 4, 4, 2)}),
            (Rois{R(0, 0, 0, 0, 1, 4, 4, 16), R(0, 0, 0, 0, 1, 4, 4, 2)}));
  // Asking for 2 of the 4 rows counts as a split and ends the process, whereas the full output
  // above is accepted.
  EXPECT_DEATH(pp->InferInputRoisBackward({R(0, 0, 0, 0, 1, 2, 4, 2)}),
               InternalError("Channelmax post process is a cpu layer, we should not split this layer."));

  auto split = std::make_shared<SplitChannelMaxOutInst>(
      "scm", Tensors{MakeFeature("in", {1, 4, 4, 2}), MakeFeature("a", {1, 1, 1, 3}), MakeFeature("b", {1, 1, 2, 1})},
      Tensors{MakeFeature("out", {1, 4, 4, 1})});
  // Only the first input follows rows 1 to 2, with both of its channels although the output has
  // one. The two small inputs are needed whole for any piece.
  EXPECT_EQ(split->InferInputRoisBackward({R(0, 1, 0, 0, 1, 2, 4, 1)}),
            (Rois{R(0, 1, 0, 0, 1, 2, 4, 2), R(0, 0, 0, 0, 1, 1, 1, 3), R(0, 0, 0, 0, 1, 1, 2, 1),
                  R(0, 1, 0, 0, 1, 2, 4, 1)}));
  // The c extent of 2 triggers the check. The message includes the instruction's name, scm, given
  // at construction.
  EXPECT_DEATH(split->InferInputRoisBackward({R(0, 1, 0, 0, 1, 2, 4, 2)}),
               InternalError("Layer scm input channel number should be 1"));

  // Weight and bias rows are the output channels; the instruction is never split.
  LinearPolynomial poly("poly",
                        {MakeFeature("in", {1, 4, 4, 3}), MakeTensorOfKind("w", kTensorWeight, {3, 1, 1, 2}),
                         MakeTensorOfKind("b", kTensorBias, {3, 1, 1, 1}), MakeFeature("s", {1, 1, 1, 1})},
                        {MakeFeature("out", {1, 4, 4, 3})}, 8, true);
  const Rois rois = poly.InferInputRoisBackward({R(0, 0, 0, 0, 1, 4, 4, 3)});
  EXPECT_EQ(rois[1], R(0, 0, 0, 0, 3, 1, 1, 2));
  EXPECT_EQ(rois[2], R(0, 0, 0, 0, 3, 1, 1, 1));
  // The message is empty here, so the pattern requires a newline right after the prefix. A failure
  // that carried any text would not match.
  EXPECT_DEATH(poly.InferInputRoisBackward({R(0, 0, 0, 0, 1, 2, 4, 3)}), "internal error: \n");
}

TEST(ChannelRuleRoiTest, FiltersNeverSplitTheChannels) {
  auto fpp = std::make_shared<FilterPostProcess>("fpp", Tensors{MakeFeature("in", {1, 8, 8, 30})},
                                                 Tensors{MakeFeature("out", {1, 8, 8, 6})});
  EXPECT_DEATH(fpp->InferInputRoisBackward({R(0, 0, 0, 0, 1, 8, 8, 3)}),
               InternalError("For filter instruction, we should not split the channel."));
  auto filter = MakeFilterInst("f", MakeFeature("in", {1, 8, 8, 12}), MakeFeature("out", {1, 8, 8, 6}), false);
  // The region ends at the last channel, 2 + 4 = 6, but starts at 2, so it is still a split.
  EXPECT_DEATH(filter->InferInputRoisBackward({R(0, 0, 0, 2, 1, 8, 8, 4)}),
               InternalError("For filter instruction, we should not split the channel."));
  // The multi-input form takes two or three inputs; any other count is the user's model.
  Tensors four;
  for (int i = 0; i < 4; ++i) four.push_back(MakeFeature("in", {1, 8, 8, 6}));
  FilterInst many("f", four, MakeFeature("out", {1, 8, 8, 6}), false);
  many.multi_input_mode = 1;
  // This is an ordinary exit with status 2, unlike the internal errors above. EXPECT_EXIT pins the
  // status, which EXPECT_DEATH would leave open to any failing one.
  EXPECT_EXIT(many.InferInputRoisBackward({R(0, 0, 0, 0, 1, 8, 8, 6)}), ::testing::ExitedWithCode(2), "ERROR: number");
}

TEST(ChannelRuleRoiTest, ConversionCountsAndForwardRules) {
  Tensors three{MakeFeature("in", {1, 8, 8, 6}), MakeFeature("a", {1, 1, 1, 1}), MakeFeature("b", {1, 1, 1, 1})};
  ConvertBetweenInt8AndUint8 cv("cv", three, {MakeFeature("out", {1, 8, 8, 6})});
  EXPECT_DEATH(cv.InferInputRoisBackward({R(0, 0, 0, 0, 1, 8, 8, 6)}), InternalError("Should have 6 inputs"));
  EXPECT_DEATH(cv.InferMathRoiForward({}, {}), "not implemented");

  ConvertEndianInst endian("e", three, {MakeFeature("out", {1, 8, 8, 6})});
  const Roi in = R(0, 1, 1, 0, 1, 2, 2, 6);
  // The forward rule wants one ROI per input, three here, and returns a single output ROI.
  EXPECT_EQ(endian.InferMathRoiForward({in, in, in}, {}), Rois{in});
  EXPECT_DEATH(endian.InferMathRoiForward({in}, {}), InternalError("Invalid number of input roi"));

  DilateInst dilate("d", MakeFeature("in", {1, 8, 8, 6}), MakeFeature("out", {1, 8, 8, 6}), {2, 2}, ELEMENT_TYPE_INT8);
  EXPECT_DEATH(dilate.InferMathRoiForward({in}, {}), "not implemented");
  // The dilation takes the last given ROI: an empty list has none.
  EXPECT_THROW(dilate.InferMathRoiBackward({}, {}), std::out_of_range);
}

TEST(ChannelRuleRoiTest, AlignedRulesThatSkipTheDefaultChecks) {
  // The table lookup clips without asking for the bloating flag.
  auto lut = MakeLutInst("lut", MakeFeature("in", {1, 8, 8, 6}), MakeFeature("out", {1, 8, 8, 6}), {});
  RoiInferOptions options;
  options.bloat_to_alignment = true;
  // Rows -1 to 2 are cut to rows 0 to 2, so the offset becomes 0 and the extent drops from 4 to 3,
  // for input and output alike.
  EXPECT_EQ(lut->InferAlignedRoiBackward({R(0, -1, 0, 0, 1, 4, 8, 6)}, options),
            (Rois{R(0, 0, 0, 0, 1, 3, 8, 6), R(0, 0, 0, 0, 1, 3, 8, 6)}));
  // The int8/uint8 conversion neither clips nor checks counts.
  ConvertBetweenInt8AndUint8 cv("cv", {MakeFeature("in", {1, 8, 8, 6})}, {MakeFeature("out", {1, 8, 8, 6})});
  // Rows -1 to 10 overrun an 8-row tensor at both ends, so clipping at either end would change the
  // result.
  const Roi outside = R(0, -1, 0, 0, 1, 12, 8, 6);
  EXPECT_EQ(cv.InferAlignedRoiBackward({outside, outside}, options), (Rois{outside, outside}));
}

// A layout whose block is (1, h, w, c) for the given h and w, or 0.
uint32_t LayoutWithBlock(uint32_t h, uint32_t w) {
  // The lowest matching id wins. The search starts at 1, which leaves 0 free to mean that no
  // layout matched.
  for (uint32_t id = 1; id <= 530; ++id) {
    const T4<uint32_t> b = GetLayoutBlockShape(id);
    if (b.n == 1 && b.h == h && b.w == w) return id;
  }
  return 0;
}

// Sets the layout and its alignment together so the two attributes agree on the block.
void GiveLayout(Tensor& t, uint32_t layout) {
  t.attributes->layout = layout;
  t.attributes->min_sram_layout_alignment = GetLayoutBlockShape(layout);
}

TEST(ChannelMaxTouchingRoiTest, ReorderingFormWidensToBothLayoutBlocks) {
  const uint32_t tall = LayoutWithBlock(2, 8);
  const uint32_t wide = LayoutWithBlock(1, 16);
  // Stops here if the search found nothing, because 0 would otherwise be applied as a layout.
  ASSERT_NE(tall, 0u);
  ASSERT_NE(wide, 0u);
  auto in = MakeFeature("in", {1, 8, 32, 16});
  auto out = MakeFeature("out", {1, 8, 32, 16});
  // Each layout supplies one axis of the unit: 2 rows from the input's, 16 columns from the
  // output's. With the input's block of 8 columns alone, columns 5 to 20 would widen only to 0 to
  // 23.
  GiveLayout(*in, tall);
  GiveLayout(*out, wide);
  ChannelMaxInst max("max", in, out);
  max.return_choice = ChannelMaxInst::VALUE_ONLY;
  // With these two the instruction has three inputs, hence four ROIs with the output. Each input
  // keeps its own channel count.
  max.inputs.push_back(MakeFeature("a", {1, 8, 32, 4}));
  max.inputs.push_back(MakeFeature("b", {1, 8, 32, 2}));
  RoiInferOptions options;  // the rule reads no march
  // Unit (1, 2, 16, 1): rows 3 to 4 become 2 to 5, columns 5 to 20 become 0 to 31.
  const Rois rois = max.InferTouchingRoiBackward({R(0, 3, 5, 0, 1, 2, 16, 16)}, options);
  ASSERT_EQ(rois.size(), 4u);
  EXPECT_EQ(rois[0], R(0, 2, 0, 0, 1, 4, 32, 16));
  EXPECT_EQ(rois[1], R(0, 2, 0, 0, 1, 4, 32, 4));
  EXPECT_EQ(rois[3], R(0, 2, 0, 0, 1, 4, 32, 16));
  // Without the two extra inputs the math ROIs come back unchanged.
  ChannelMaxInst plain("max", MakeFeature("in", {1, 8, 32, 16}), MakeFeature("out", {1, 8, 32, 16}));
  EXPECT_EQ(plain.InferTouchingRoiBackward({R(0, 3, 5, 0, 1, 2, 16, 16)}, options)[0], R(0, 3, 5, 0, 1, 2, 16, 16));
}

// A channel max whose groups are laid out along h writes group_number output rows from each input
// row: a piece of the output touches whole runs of them, however the tiler cut it.
TEST(ChannelMaxTouchingRoiTest, GroupsAlongHTouchWholeRunsOfRows) {
  // Five input rows times four groups give the 20 output rows.
  ChannelMaxInst max("max", MakeFeature("in", {1, 5, 9, 16}), MakeFeature("out", {1, 20, 9, 2}));
  max.group_number = 4;
  struct Case {
    const char* name;
    Roi o;
    Roi want_in;
    // May be larger than the requested region, because the output is widened to whole runs as
    // well.
    Roi want_out;
  };
  // Dividing an output row by 4 gives its input row. In the third case output rows 3 to 5 fall in
  // the runs of input rows 0 and 1, so the output grows to rows 0 to 7. Columns 2 to 6 stay as
  // asked, and the input takes all 16 channels.
  const Case kCases[] = {
      {"whole runs", R(0, 4, 0, 0, 1, 8, 9, 2), R(0, 1, 0, 0, 1, 2, 9, 16), R(0, 4, 0, 0, 1, 8, 9, 2)},
      {"one row", R(0, 0, 0, 0, 1, 1, 9, 2), R(0, 0, 0, 0, 1, 1, 9, 16), R(0, 0, 0, 0, 1, 4, 9, 2)},
      {"across two runs", R(0, 3, 2, 0, 1, 3, 5, 2), R(0, 0, 2, 0, 1, 2, 5, 16), R(0, 0, 2, 0, 1, 8, 5, 2)},
      {"last row", R(0, 19, 0, 0, 1, 1, 9, 2), R(0, 4, 0, 0, 1, 1, 9, 16), R(0, 16, 0, 0, 1, 4, 9, 2)},
  };
  for (const Case& c : kCases) {
    const Rois rois = max.InferTouchingRoiBackward({c.o}, {});
    // An assertion rather than an expectation, since the lines below index both entries.
    ASSERT_EQ(rois.size(), 2u) << c.name;
    EXPECT_EQ(rois[0], c.want_in) << c.name;
    EXPECT_EQ(rois[1], c.want_out) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
