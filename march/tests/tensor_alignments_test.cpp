// Tensor alignments: the convolution alignments of both generations, the per-instruction rules,
// the extra alignments and the whole-graph fixed point that restarts after every change.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "march/make_march_config.h"
#include "march/march_config_common.h"
#include "march/tests/march_test_graph.h"

namespace qxdk {
namespace {

using march_test::ConvShape;
using march_test::KindInst;
using march_test::MakeConv;
using march_test::MakeFeature;
using march_test::MakeTensor;
using Align = T4<uint32_t>;
using Insts = std::vector<std::shared_ptr<Inst>>;

std::shared_ptr<Inst> Kind(int32_t type, std::vector<std::shared_ptr<Tensor>> in,
                           std::vector<std::shared_ptr<Tensor>> out, bool view = false) {
  return std::make_shared<KindInst>(type, std::move(in), std::move(out), view);
}

TEST(TensorAlignmentsTest, FixedPointCarriesLateChangesBackward) {
  // Two views and then an instruction that aligns its input: the walk restarts until the views
  // have carried the alignment back to the first tensor.
  auto t0 = MakeFeature("t0", {1, 4, 8, 8});
  auto t1 = MakeFeature("t1", {1, 4, 8, 8});
  auto t2 = MakeFeature("t2", {1, 4, 8, 8});
  auto t3 = MakeFeature("t3", {1, 4, 8, 8});
  const Insts insts = {Kind(CHANGE_VIEW, {t0}, {t1}, true), Kind(CHANGE_VIEW, {t1}, {t2}, true),
                       Kind(CONVERT_GRADIENT, {t2}, {t3})};
  const TensorAlignmentMap map = MakeMarchConfig(kMarchQ7)->DetermineTensorAlignments(insts);
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map.at(t0.get()), Align(1, 1, 2, 1));
  EXPECT_EQ(map.at(t1.get()), Align(1, 1, 2, 1));
  EXPECT_EQ(map.at(t2.get()), Align(1, 1, 2, 1));
  EXPECT_EQ(map.at(t3.get()), Align(1, 1, 8, 8));
  // Walked in tensor creation order, whatever the addresses.
  std::vector<const Tensor*> order;
  for (const auto& [tensor, alignment] : map) order.push_back(tensor);
  EXPECT_EQ(order, (std::vector<const Tensor*>{t0.get(), t1.get(), t2.get(), t3.get()}));
}

TEST(TensorAlignmentsTest, StartsAtLayoutBlocksAndAlignsFilterOutputs) {
  auto in = MakeFeature("in", {1, 4, 16, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  auto out = MakeFeature("out", {1, 4, 16, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  const Insts insts = {Kind(FILTER, {in}, {out})};
  for (uint32_t march : {kMarchQ7, kMarchV31}) {
    const TensorAlignmentMap map = MakeMarchConfig(march)->DetermineTensorAlignments(insts);
    EXPECT_EQ(map.at(in.get()), Align(1, 1, 8, 4)) << march;
    EXPECT_EQ(map.at(out.get()), Align(1, 1, 8, 16)) << march;
  }
}

TEST(TensorAlignmentsTest, FirstGenerationInstructionRules) {
  struct Case {
    const char* name;
    uint32_t march;
    int32_t type;
    uint32_t inputs;
    uint32_t output_type;
    std::vector<Align> want;  // inputs, then the output
  };
  const Case kCases[] = {
      {"split channel max", kMarchQ7, SPLIT_CHANNEL_MAX, 1, ELEMENT_TYPE_INT8, {{1, 1, 1, 1}, {1, 1, 32, 2}}},
      {"convert gradient", kMarchQ7, CONVERT_GRADIENT, 1, ELEMENT_TYPE_INT8, {{1, 1, 2, 1}, {1, 1, 8, 8}}},
      {"shuffle of three",
       kMarchQ7,
       SHUFFLE,
       3,
       ELEMENT_TYPE_INT8,
       {{1, 1, 1, 16}, {1, 1, 1, 64}, {1, 1, 1, 64}, {1, 1, 1, 32}}},
      {"matrix multiply velna int8",
       kMarchQ7,
       MATRIX_MULTIPLY,
       3,
       ELEMENT_TYPE_INT8,
       {{1, 1, 1, 8}, {1, 1, 1, 1}, {1, 1, 1, 8}, {1, 1, 8, 8}}},
      {"matrix multiply velna2 int8",
       kMarchQ7A,
       MATRIX_MULTIPLY,
       3,
       ELEMENT_TYPE_INT8,
       {{1, 1, 1, 16}, {1, 1, 1, 1}, {1, 1, 1, 16}, {1, 1, 8, 8}}},
      {"matrix multiply int32",
       kMarchQ7A,
       MATRIX_MULTIPLY,
       3,
       ELEMENT_TYPE_INT32,
       {{1, 1, 1, 32}, {1, 1, 1, 1}, {1, 1, 1, 32}, {1, 1, 8, 8}}},
      {"rcnn post process", kMarchQ7, RCNN_POST_PROCESS, 1, ELEMENT_TYPE_INT8, {{1, 1, 1, 1}, {1, 1, 1, 8}}},
      {"not a view", kMarchQ7, CHANNELSUM, 1, ELEMENT_TYPE_INT8, {{1, 1, 1, 1}, {1, 1, 1, 1}}},
  };
  for (const Case& c : kCases) {
    std::vector<std::shared_ptr<Tensor>> ins;
    for (uint32_t i = 0; i < c.inputs; ++i) ins.push_back(MakeFeature("in", {1, 4, 8, 8}));
    auto out = MakeFeature("out", {1, 4, 8, 8}, c.output_type);
    const Insts insts = {Kind(c.type, ins, {out})};
    const TensorAlignmentMap map = MakeMarchConfig(c.march)->DetermineTensorAlignments(insts);
    for (uint32_t i = 0; i < c.inputs; ++i) EXPECT_EQ(map.at(ins[i].get()), c.want[i]) << c.name << " input " << i;
    EXPECT_EQ(map.at(out.get()), c.want.back()) << c.name;
  }
}

TEST(TensorAlignmentsTest, FirstGenerationRoiAlignTakesCommonChannels) {
  auto a = MakeFeature("a", {1, 4, 8, 8});
  auto b = MakeFeature("b", {1, 4, 8, 8});
  auto boxes = MakeFeature("boxes", {1, 1, 1, 4});
  auto out = MakeFeature("out", {1, 4, 8, 8});
  TensorAlignmentMap current = {{a.get(), {1, 1, 1, 4}}, {b.get(), {1, 2, 1, 6}}, {out.get(), {1, 1, 2, 1}}};
  KindInst roi_align(ROI_ALIGN, {a, b, boxes}, {out});
  const TensorAlignmentMap got = MakeMarchConfig(kMarchQ7)->GetTensorAlignments(roi_align, current);
  EXPECT_EQ(got.at(boxes.get()), Align(1, 1, 4096, 8));
  EXPECT_EQ(got.at(a.get()), Align(1, 1, 1, 12));
  EXPECT_EQ(got.at(b.get()), Align(1, 2, 1, 12));
  EXPECT_EQ(got.at(out.get()), Align(1, 1, 2, 12));
}

TEST(TensorAlignmentsTest, SecondGenerationInstructionRules) {
  std::unique_ptr<MarchConfig> doraq = MakeMarchConfig(kMarchV31);
  // Boxes of ROI_ALIGN: C 8 unless float32.
  for (uint32_t type : {ELEMENT_TYPE_INT16, ELEMENT_TYPE_FLOAT32}) {
    auto feature = MakeFeature("f", {1, 4, 8, 8});
    auto boxes = MakeFeature("boxes", {1, 1, 1, 4}, type);
    auto out = MakeFeature("out", {1, 4, 8, 8});
    KindInst roi_align(ROI_ALIGN, {feature, boxes}, {out});
    const TensorAlignmentMap got = doraq->GetTensorAlignments(roi_align, {});
    EXPECT_EQ(got.count(boxes.get()), type == ELEMENT_TYPE_FLOAT32 ? 0u : 1u) << type;
    if (type != ELEMENT_TYPE_FLOAT32) {
      EXPECT_EQ(got.at(boxes.get()), Align(1, 1, 1, 8));
    }
  }
  // SUM between element sizes: both take the larger block C, keeping their N, H and W.
  auto narrow = MakeFeature("narrow", {1, 4, 32, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H32W4C);
  auto wide = MakeFeature("wide", {1, 4, 32, 8}, ELEMENT_TYPE_INT32, LAYOUT_NHCW_2H16W8C);
  auto same = MakeFeature("same", {1, 4, 32, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H16W8C);
  const TensorAlignmentMap current = {
      {narrow.get(), {1, 2, 32, 4}}, {wide.get(), {1, 2, 16, 8}}, {same.get(), {1, 2, 16, 8}}};
  const TensorAlignmentMap sum = doraq->GetTensorAlignments(KindInst(SUM, {narrow}, {wide}), current);
  EXPECT_EQ(sum.at(narrow.get()), Align(1, 2, 32, 8));
  EXPECT_EQ(sum.at(wide.get()), Align(1, 2, 16, 8));
  EXPECT_TRUE(doraq->GetTensorAlignments(KindInst(SUM, {narrow}, {same}), current).empty());
  EXPECT_DEATH(doraq->GetTensorAlignments(KindInst(SUM, {narrow, narrow}, {wide}), current),
               "Sum N should have a input and a output");
  // A reorder out of all-width blocks into 2H x 16W x 8C ones reads every channel plane of its
  // whole output blocks: the input's H and C take the output block's; out of all-channel blocks,
  // every row, and when H or N lies inside W (a view swapped them) every column: the input's H,
  // and then W, take the output block's; other reorders keep theirs.
  auto planes = MakeFeature("planes", {1, 5, 32, 3}, ELEMENT_TYPE_INT8, LAYOUT_NCHW_32W);
  auto pixels = MakeFeature("pixels", {1, 5, 7, 12}, ELEMENT_TYPE_INT8, LAYOUT_NHWC_256C);
  auto swapped = MakeFeature("swapped", {1, 7, 5, 12}, ELEMENT_TYPE_INT8, LAYOUT_NWCH_256C);
  // Images inside columns: the N of eight images walked before W, as N/H and H/W swaps of a
  // two-image map leave it.
  auto images_inside = MakeFeature("images_inside", {8, 2, 5, 12}, ELEMENT_TYPE_INT8, LAYOUT_HWNC_256C);
  // Columns inside images and rows: the order of an N/H swap alone, which keeps W next to C.
  auto rows_outside = MakeFeature("rows_outside", {5, 2, 8, 12}, ELEMENT_TYPE_INT8, LAYOUT_HNWC_256C);
  // A map so narrow that the 16 columns read of its last row run past it by more pixels than it
  // holds (2 x 2 pixels: 14 more), which would walk round a range of its own size twice; a map of
  // one column is read with a column stride of 0 and keeps its width.
  auto two_by_two = MakeFeature("two_by_two", {1, 2, 2, 12}, ELEMENT_TYPE_INT8, LAYOUT_NHWC_256C);
  auto one_column = MakeFeature("one_column", {1, 2, 1, 12}, ELEMENT_TYPE_INT8, LAYOUT_NHWC_256C);
  auto blocks = MakeFeature("blocks", {1, 5, 32, 3}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H16W8C);
  const TensorAlignmentMap reorder_current = {
      {planes.get(), {1, 1, 32, 1}},         {pixels.get(), {1, 1, 1, 256}},       {swapped.get(), {1, 1, 1, 256}},
      {images_inside.get(), {1, 1, 1, 256}}, {rows_outside.get(), {1, 1, 1, 256}}, {blocks.get(), {1, 2, 16, 8}},
      {two_by_two.get(), {1, 1, 1, 256}},    {one_column.get(), {1, 1, 1, 256}}};
  const TensorAlignmentMap into = doraq->GetTensorAlignments(KindInst(REORDER, {planes}, {blocks}), reorder_current);
  ASSERT_EQ(into.size(), 1u);
  EXPECT_EQ(into.at(planes.get()), Align(1, 2, 32, 8));
  const struct {
    const std::shared_ptr<Tensor>& input;
    Align alignment;
  } kOutOfAllChannels[] = {{pixels, {1, 2, 1, 256}},         {swapped, {1, 2, 16, 256}},
                           {images_inside, {1, 2, 16, 256}}, {rows_outside, {1, 2, 1, 256}},
                           {two_by_two, {1, 2, 16, 256}},    {one_column, {1, 2, 1, 256}}};
  for (const auto& row : kOutOfAllChannels) {
    const TensorAlignmentMap got =
        doraq->GetTensorAlignments(KindInst(REORDER, {row.input}, {blocks}), reorder_current);
    ASSERT_EQ(got.size(), 1u) << row.input->name;
    EXPECT_EQ(got.at(row.input.get()), row.alignment) << row.input->name;
  }
  EXPECT_TRUE(doraq->GetTensorAlignments(KindInst(REORDER, {blocks}, {planes}), reorder_current).empty());
  EXPECT_TRUE(doraq->GetTensorAlignments(KindInst(REORDER, {blocks}, {pixels}), reorder_current).empty());
  // Out of 2H x 8W x 8C blocks into all-channel ones, doraq-e's unit reads every channel of its
  // whole 128-channel output blocks: the input's C takes the output block's, its H and W stay.
  const std::unique_ptr<MarchConfig> doraq_e = MakeMarchConfig(kMarchV3E);
  auto narrow_blocks = MakeFeature("narrow_blocks", {1, 5, 37, 17}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H8W8C);
  auto channels = MakeFeature("channels", {1, 5, 37, 17}, ELEMENT_TYPE_INT8, LAYOUT_NHWC_128C);
  const TensorAlignmentMap out_of_blocks =
      doraq_e->GetTensorAlignments(KindInst(REORDER, {narrow_blocks}, {channels}),
                                   {{narrow_blocks.get(), {1, 2, 8, 8}}, {channels.get(), {1, 1, 1, 128}}});
  ASSERT_EQ(out_of_blocks.size(), 1u);
  EXPECT_EQ(out_of_blocks.at(narrow_blocks.get()), Align(1, 2, 8, 128));
  // Into 2H x 2W x 32C blocks every second-generation unit writes whole blocks and reads as many
  // channels: the 17 channels of blocks of 8 are held as 32, on doraq too; the way back reads the
  // output's 8-channel blocks, which the input's 32 cover.
  auto deep_blocks = MakeFeature("deep_blocks", {1, 5, 37, 17}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H2W32C);
  const TensorAlignmentMap into_deep_current = {{narrow_blocks.get(), {1, 2, 8, 8}},
                                                {deep_blocks.get(), {1, 2, 2, 32}}};
  for (const MarchConfig* march : {doraq.get(), doraq_e.get()}) {
    const TensorAlignmentMap into_deep =
        march->GetTensorAlignments(KindInst(REORDER, {narrow_blocks}, {deep_blocks}), into_deep_current);
    ASSERT_EQ(into_deep.size(), 1u) << march->march;
    EXPECT_EQ(into_deep.at(narrow_blocks.get()), Align(1, 2, 8, 32)) << march->march;
    EXPECT_TRUE(
        march->GetTensorAlignments(KindInst(REORDER, {deep_blocks}, {narrow_blocks}), into_deep_current).empty())
        << march->march;
  }
  // Convolutions are aligned by their own rule, not here.
  auto conv = MakeConv(ConvShape{});
  EXPECT_TRUE(doraq->GetTensorAlignments(*conv, {}).empty());
}

TEST(TensorAlignmentsTest, ConvolutionAlignmentsOfBothGenerations) {
  // Second generation: weight N, bias N and output C all take the largest of their blocks.
  auto conv = MakeConv(ConvShape{});
  conv->GetOutput()->attributes->layout = LAYOUT_NHCW_2H16W8C;
  const TensorAlignmentMap v31 = MakeMarchConfig(kMarchV31)->GetConvTensorAlignments(*conv);
  EXPECT_EQ(v31.at(conv->GetOutput()), Align(1, 1, 1, 8));
  EXPECT_EQ(v31.at(conv->inputs[1].get()), Align(8, 1, 1, 1));
  EXPECT_EQ(v31.at(conv->inputs[2].get()), Align(8, 1, 1, 1));
  EXPECT_EQ(v31.count(conv->inputs[0].get()), 0u);

  // First generation, 3x3 int8: channel alignment 4.
  auto q7_conv = MakeConv(ConvShape{});
  q7_conv->conv_type = NORMAL;
  q7_conv->inputs[0]->attributes->layout = LAYOUT_NHCW_8W4C;
  q7_conv->inputs[1]->attributes->layout = LAYOUT_NCHW_8N4C;
  const TensorAlignmentMap q7 = MakeMarchConfig(kMarchQ7)->GetConvTensorAlignments(*q7_conv);
  EXPECT_EQ(q7.at(q7_conv->inputs[0].get()), Align(1, 1, 8, 4));
  EXPECT_EQ(q7.at(q7_conv->inputs[1].get()), Align(8, 1, 1, 4));
  EXPECT_EQ(q7.at(q7_conv->inputs[2].get()), Align(8, 1, 1, 1));
  EXPECT_EQ(q7.at(q7_conv->GetOutput()), Align(1, 1, 8, 8));
  // A stride the feature layout's space-to-depth factor does not match.
  ConvShape strided;
  strided.stride = {2, 2};
  strided.output = {1, 4, 4, 16};
  auto bad = MakeConv(strided);
  bad->conv_type = NORMAL;
  EXPECT_DEATH(MakeMarchConfig(kMarchQ7)->GetConvTensorAlignments(*bad), "internal error");
}

TEST(TensorAlignmentsTest, ExtraAlignments) {
  auto conv = MakeConv(ConvShape{});
  conv->conv_type = NORMAL;
  std::unique_ptr<MarchConfig> velna = MakeMarchConfig(kMarchQ7);
  const TensorAlignmentMap extra = CollectExtraTensorAlignments(*velna, {conv});
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra.at(conv->inputs[0].get()), Align(1, 1, 1, 4));

  // Second generation: element-wise feature inputs take their block with the output block's C.
  auto a = MakeFeature("a", {1, 4, 32, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H32W4C);
  auto w = MakeTensor("w", kTensorWeight, {1, 4, 32, 8});
  auto out = MakeFeature("out", {1, 4, 32, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H16W8C);
  KindInst eltwise(ELEMENTWISE, {a, w}, {out});
  const TensorAlignmentMap v31 = MakeMarchConfig(kMarchV31)->GetExtraTensorAlignments(eltwise);
  ASSERT_EQ(v31.size(), 1u);
  EXPECT_EQ(v31.at(a.get()), Align(1, 2, 32, 8));

  // Only features may carry a using alignment.
  conv->inputs[0]->SetTensorType(kTensorSramBuffer);
  EXPECT_DEATH(CollectExtraTensorAlignments(*velna, {conv}), "only feature can have using alignment");
}

// The entry of one operand, asked alone, is that operand's entry of the whole map, or all zeros
// where the map has none: every operand of a first-generation convolution and of an element-wise
// Inst on both generations.
TEST(TensorAlignmentsTest, OneOperandsExtraAlignmentIsItsEntryOfTheMap) {
  auto conv = MakeConv(ConvShape{});
  conv->conv_type = NORMAL;
  auto a = MakeFeature("a", {1, 4, 32, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H32W4C);
  auto w = MakeTensor("w", kTensorWeight, {1, 4, 32, 8});
  auto out = MakeFeature("out", {1, 4, 32, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_2H16W8C);
  KindInst eltwise(ELEMENTWISE, {a, w}, {out});
  struct Case {
    const char* name;
    uint32_t march;
    const Inst* inst;
  };
  const Case kCases[] = {
      {"velna convolution", kMarchQ7, conv.get()},
      {"velna2 convolution", kMarchQ7A, conv.get()},
      {"velna element-wise", kMarchQ7, &eltwise},
      {"doraq element-wise", kMarchV31, &eltwise},
  };
  for (const auto& c : kCases) {
    const std::unique_ptr<MarchConfig> march = MakeMarchConfig(c.march);
    const TensorAlignmentMap map = march->GetExtraTensorAlignments(*c.inst);
    size_t listed = 0;
    for (uint32_t i = 0; i < c.inst->GetInputOutputNumber(); ++i) {
      const Tensor* operand = c.inst->GetInputOutput(i);
      const auto entry = map.find(operand);
      const Align want = entry != map.end() ? entry->second : Align(0, 0, 0, 0);
      listed += entry != map.end() ? 1 : 0;
      EXPECT_EQ(march->GetExtraTensorAlignment(*c.inst, *operand), want) << c.name << ", operand " << i;
    }
    EXPECT_EQ(listed, map.size()) << c.name;
  }
}

TEST(TensorAlignmentsTest, ReshapeModesAndDetectionOutput) {
  std::unique_ptr<MarchConfig> velna = MakeMarchConfig(kMarchQ7);
  auto in = MakeFeature("in", {1, 4, 32, 8});
  auto out = MakeFeature("out", {1, 4, 32, 8});
  auto reshape = MakeReshapeInst("reshape", in, out);
  const TensorAlignmentMap current = {{in.get(), {1, 1, 1, 1}}, {out.get(), {1, 1, 1, 1}}};
  reshape->reshape_mode_ = 6;
  TensorAlignmentMap got = velna->GetTensorAlignments(*reshape, current);
  EXPECT_EQ(got.at(in.get()), Align(1, 1, 32, 4));
  EXPECT_EQ(got.at(out.get()), Align(1, 4, 32, 1));
  reshape->reshape_mode_ = 8;
  got = velna->GetTensorAlignments(*reshape, current);
  EXPECT_EQ(got.count(in.get()), 0u);
  EXPECT_EQ(got.at(out.get()), Align(1, 1, 16, 4));

  // The second generation's detection output: 2-byte elements with 5 channels, aligned to 8.
  std::unique_ptr<MarchConfig> doraq = MakeMarchConfig(kMarchV31);
  auto boxes = MakeFeature("boxes", {1, 1, 100, 5}, ELEMENT_TYPE_INT16);
  KindInst dpp(DETECTION_POST_PROCESS, {in}, {boxes});
  got = doraq->GetTensorAlignments(dpp, {{boxes.get(), {1, 1, 4, 1}}});
  EXPECT_EQ(got.at(boxes.get()), Align(1, 1, 4, 8));
  auto six = MakeFeature("six", {1, 1, 100, 6}, ELEMENT_TYPE_INT16);
  KindInst bad(DETECTION_POST_PROCESS, {in}, {six});
  EXPECT_DEATH(doraq->GetTensorAlignments(bad, {{six.get(), {1, 1, 1, 1}}}), "internal error");
}

// The alignment asked for by an Inst's mode: mode 2 (reshape mode 2, 1x1x4C to 2x2xC) has one,
// the same on every march, and any Inst whose own first member holds 2 takes it.
TEST(TensorAlignmentsTest, ModeAlignmentsOfTheUnfoldingMode) {
  struct MarchRow {
    const char* name;
    uint32_t code;
  };
  const MarchRow kMarches[] = {{"velna", kMarchQ7},
                               {"velna2", kMarchQ7A},
                               {"doraq", kMarchV31},
                               {"doraq-e", kMarchV3E},
                               {"doraq-k317-03", kMarchV3S}};
  using Maker = std::function<std::shared_ptr<Inst>(std::shared_ptr<Tensor>, std::shared_ptr<Tensor>)>;
  const auto reshape_in_mode = [](int32_t mode) -> Maker {
    return [mode](std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out) {
      auto inst = MakeReshapeInst("reshape", std::move(in), std::move(out));
      inst->reshape_mode_ = mode;
      return inst;
    };
  };
  const auto conv = [](uint32_t group) -> Maker {
    return [group](std::shared_ptr<Tensor>, std::shared_ptr<Tensor>) {
      ConvShape shape;
      shape.group = group;
      return MakeConv(shape);
    };
  };
  struct Case {
    const char* name;
    Maker make;
    const char* death;  ///< nullptr: the output is aligned to (1, 2, 2, 1)
  };
  const Case kCases[] = {
      {"reshape mode 2", reshape_in_mode(2), nullptr},
      {"reshape mode 0", reshape_in_mode(0), "not implemented: .*tensor alignments by the mode of RESHAPE in mode 0\n"},
      {"reshape mode 4", reshape_in_mode(4), "not implemented: .*tensor alignments by the mode of RESHAPE in mode 4\n"},
      // A convolution's own first member is its group number.
      {"convolution in two groups", conv(2), nullptr},
      {"convolution in one group", conv(1), "not implemented: .*tensor alignments by the mode of CONV in mode 1\n"},
      {"pad in mode 2",
       [](std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out) {
         auto pad = MakePadInst("pad", std::move(in), std::move(out));
         pad->pad_mode_ = 2;
         return pad;
       },
       nullptr},
      {"transpose, whose first member is no integer",
       [](std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out) {
         return MakeInst<TransposeInst>("transpose", std::move(in), std::move(out));
       },
       "not implemented: .*tensor alignments by the mode of TRANSPOSE\n"},
  };
  for (const MarchRow& row : kMarches) {
    std::unique_ptr<MarchConfig> march = MakeMarchConfig(row.code);
    for (const Case& c : kCases) {
      const std::shared_ptr<Inst> inst = c.make(MakeFeature("in", {1, 4, 8, 16}), MakeFeature("out", {1, 8, 16, 4}));
      if (c.death != nullptr) {
        EXPECT_DEATH(march->GetModeTensorAlignments(*inst), c.death) << row.name << ": " << c.name;
        continue;
      }
      const TensorAlignmentMap got = march->GetModeTensorAlignments(*inst);
      ASSERT_EQ(got.size(), 1u) << row.name << ": " << c.name;
      EXPECT_EQ(got.at(inst->GetOutput()), Align(1, 2, 2, 1)) << row.name << ": " << c.name;
    }
  }
  // Its one output carries the alignment; a second is an internal error.
  auto reshape = MakeReshapeInst("reshape", MakeFeature("in", {1, 4, 8, 16}), MakeFeature("out", {1, 8, 16, 4}));
  reshape->reshape_mode_ = 2;
  reshape->outputs.push_back(MakeFeature("extra", {1, 8, 16, 4}));
  EXPECT_DEATH(MakeMarchConfig(kMarchQ7)->GetModeTensorAlignments(*reshape), "internal error");
}

TEST(TensorAlignmentsTest, MinimumAlignmentMustHoldTheLayoutBlock) {
  auto in = MakeFeature("odd", {1, 4, 16, 8}, ELEMENT_TYPE_INT8, LAYOUT_NHCW_8W4C);
  in->attributes->min_sram_layout_alignment = {1, 1, 4, 4};  // W 4 does not hold the 8-wide block
  const Insts insts = {Kind(CHANNELSUM, {in}, {MakeFeature("out", {1, 4, 16, 8})})};
  EXPECT_DEATH(MakeMarchConfig(kMarchQ7)->DetermineTensorAlignments(insts),
               "Tensor odd's alignment dim is not correct\\.");
}

}  // namespace
}  // namespace qxdk
