// The first generation's pad tensor lowering: the instructions, views and regions of the constant
// and edge modes for the worked cases, and the refusals.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "march/tests/q7_pad_fixture.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::MakePadFixture;
using ::qxdk::march_test::PadFixture;
using ::qxdk::march_test::PadShape;
using ::qxdk::march_test::RealQ7Config;
using ::qxdk::testing::SramModel;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;

class Q7TransformPadTensorTest : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }
};

std::string MarchName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
}

enum class On { kX, kY, kS1, kS2, kLiteral };

// One produced instruction: its name, the region of its output view (in the coordinates of the
// tensor it views) and, for a copy, its input view's region and where the copy starts in it.
struct Want {
  std::string name;
  On to;
  T4<int32_t> at;
  T4<uint32_t> dims;
  On from = On::kLiteral;  // a literal fill: its output is a block tensor of `dims`
  T4<int32_t> from_at{};
  T4<uint32_t> from_dims{};
  T4<uint32_t> rem{};
};

const Tensor& Pick(const PadFixture& f, On on) {
  switch (on) {
    case On::kX:
      return *f.x;
    case On::kY:
      return *f.y;
    case On::kS1:
      return *f.s1;
    case On::kS2:
      return *f.s2;
    case On::kLiteral:
      return *f.literal;
  }
  return *f.x;
}

void ExpectLowering(const Q7Q7AConfig& march, const PadFixture& f, const InstList& got, const std::vector<Want>& want,
                    const std::string& suffix = "_of_pad") {
  std::vector<std::string> got_names, want_names;
  for (const auto& inst : got) got_names.push_back(inst->name);
  for (const Want& w : want) want_names.push_back(w.name + suffix);
  ASSERT_EQ(got_names, want_names);
  for (size_t i = 0; i < got.size(); ++i) {
    const Inst& inst = *got[i];
    const Want& w = want[i];
    SCOPED_TRACE(inst.name + " (" + std::to_string(i) + ")");
    const Tensor& out = *inst.OutputAt();
    const Tensor& to = Pick(f, w.to);
    EXPECT_EQ(out.GetRealDim(), w.dims);
    EXPECT_EQ(out.sram_range, to.sram_range);
    EXPECT_EQ(out.sram_position, to.GetSramPositionOfRootCoord(march, w.at));
    EXPECT_EQ(inst.written_roi, Roi(T4<int32_t>(0, 0, 0, 0), w.dims));
    EXPECT_EQ(inst.written_margin_begin, T4<int32_t>(0, 0, 0, 0));
    EXPECT_EQ(inst.written_margin_end, T4<int32_t>(0, 0, 0, 0));
    EXPECT_EQ(inst.original_inst, f.pad);
    const Tensor& in = *inst.inputs.at(0);
    if (w.from == On::kLiteral) {
      EXPECT_EQ(&in, f.literal.get());
      EXPECT_EQ(inst.GetType(), ROI_RESIZE);
      EXPECT_EQ(out.GetAlignedDim(), T4<uint32_t>(1, w.dims.h, 16, 4));
      continue;
    }
    EXPECT_EQ(out.name, "OUTPUT_of_" + inst.name);
    EXPECT_EQ(in.name, "INPUT_of_" + inst.name);
    const Tensor& from = Pick(f, w.from);
    EXPECT_EQ(in.GetRealDim(), w.from_dims);
    EXPECT_EQ(in.sram_position, from.GetSramPositionOfRootCoord(march, w.from_at));
    if (const auto* fill = dynamic_cast<const SliceFillInst*>(&inst)) {
      EXPECT_EQ(fill->begin_, T4<int32_t>(0, 0, 0, 0) + w.rem);
      EXPECT_EQ(fill->work_mode_, 3);
    } else {
      const auto& resize = dynamic_cast<const RoiResizeInst&>(inst);
      EXPECT_EQ(resize.resizing_roi_coord_with_decimal_,
                (HwPair<int32_t>{static_cast<int32_t>(w.rem.h) << 8, static_cast<int32_t>(w.rem.w) << 8}));
      EXPECT_EQ(resize.pad_mode_, 1);
    }
  }
}

// The worked case of both modes: a 16-wide input padded by 1 above and below and 3 left and
// right, so that the output (22 wide) has a mixed block column on either side.
PadShape Worked(int32_t mode, int32_t value, uint32_t buffers) {
  PadShape s;
  s.in_dims = {1, 3, 16, 8};
  s.top = s.bottom = 1;
  s.left = s.right = 3;
  s.mode = mode;
  s.value = value;
  s.buffers = buffers;
  return s;
}

// The bands and the data of the worked case in the constant mode, after its mixed columns.
const std::vector<Want> kConstantTail = {
    {"STEP1_FILL_LM", On::kS1, {0, 0, 0, 0}, {1, 6, 8, 4}},
    {"STEP2_FILL_LM", On::kS1, {0, 0, 8, 0}, {1, 3, 5, 8}, On::kX, {0, 0, 0, 0}, {1, 3, 5, 8}, {0, 0, 0, 0}},
    {"STEP3_FILL_LM", On::kY, {0, 1, 0, 0}, {1, 3, 8, 8}, On::kS1, {0, 0, 0, 0}, {1, 3, 13, 8}, {0, 0, 5, 0}},
    {"FILL_BUF", On::kS1, {0, 0, 0, 0}, {1, 2, 8, 4}},
    {"FILL_TP", On::kY, {0, 0, 0, 0}, {1, 1, 22, 8}, On::kS1, {0, 0, 0, 0}, {1, 1, 1, 8}, {0, 0, 0, 0}},
    {"FILL_BP", On::kY, {0, 4, 0, 0}, {1, 1, 22, 8}, On::kS1, {0, 0, 0, 0}, {1, 1, 1, 8}, {0, 0, 0, 0}},
    {"FILL_RD", On::kY, {0, 1, 8, 0}, {1, 3, 8, 8}, On::kX, {0, 0, 0, 0}, {1, 3, 13, 8}, {0, 0, 5, 0}},
};

std::vector<Want> Concat(std::vector<Want> a, const std::vector<Want>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_P(Q7TransformPadTensorTest, ConstantValue0CopiesOnlyTheDataOfTheRightMixedColumn) {
  SramModel model(config());
  const PadFixture f = MakePadFixture(config(), model, Worked(0, 0, 2));
  ExpectLowering(
      config(), f, config().TransformPadTensor(f.pad),
      Concat({{"FILL_RM", On::kY, {0, 1, 16, 0}, {1, 3, 3, 8}, On::kX, {0, 0, 8, 0}, {1, 3, 8, 8}, {0, 0, 5, 0}}},
             kConstantTail));
}

TEST_P(Q7TransformPadTensorTest, ConstantValue5MergesTheRightMixedColumnInBothBuffers) {
  SramModel model(config());
  const PadFixture f = MakePadFixture(config(), model, Worked(0, 5, 2));
  const std::vector<Want> rm = {
      {"STEP2_FILL_RM", On::kS1, {0, 0, 8, 0}, {1, 3, 3, 8}, On::kX, {0, 0, 8, 0}, {1, 3, 8, 8}, {0, 0, 5, 0}},
      {"STEP3_FILL_RM", On::kS2, {0, 0, 0, 0}, {1, 3, 8, 8}, On::kS1, {0, 0, 0, 0}, {1, 3, 11, 8}, {0, 0, 3, 0}},
      {"STEP4_FILL_RM", On::kS2, {0, 0, 8, 0}, {1, 6, 8, 4}},
      {"STEP5_FILL_RM", On::kY, {0, 1, 16, 0}, {1, 3, 6, 8}, On::kS2, {0, 0, 0, 0}, {1, 3, 11, 8}, {0, 0, 5, 0}},
  };
  ExpectLowering(config(), f, config().TransformPadTensor(f.pad), Concat(rm, kConstantTail));

  SramModel other(config());
  const PadFixture one_buffer = MakePadFixture(config(), other, Worked(0, 5, 1));
  EXPECT_EXIT(config().TransformPadTensor(one_buffer.pad), KilledBySignal(SIGABRT),
              "internal error: need 2 sram buffers\n");
}

TEST_P(Q7TransformPadTensorTest, ConstantCases) {
  struct Case {
    const char* name;
    PadShape shape;
    std::vector<Want> want;
  };
  PadShape slice;  // [8, 24) of a 30-wide output: all of it data
  slice.in_dims = {1, 2, 22, 8};
  slice.left = slice.right = 4;
  slice.buffers = 1;
  slice.slice_at = 8;
  slice.slice_w = 16;
  PadShape whole_blocks;  // left 8 and right 8: no mixed column
  whole_blocks.in_dims = {2, 2, 16, 5};
  whole_blocks.top = 1;
  whole_blocks.left = whole_blocks.right = 8;
  whole_blocks.value = 3;
  whole_blocks.buffers = 1;
  PadShape coinciding;  // 2 columns between 3 and 3: one mixed column holds everything
  coinciding.in_dims = {1, 2, 2, 4};
  coinciding.left = coinciding.right = 3;
  coinciding.value = -2;
  // The same with right padding 12: the data ends before the left mixed column does, so the
  // data region's width, formed signed, is 0 and it makes nothing.
  PadShape narrow = coinciding;
  narrow.right = 12;
  const std::vector<Want> one_column = {
      {"STEP1_FILL_RM", On::kS1, {0, 0, 0, 0}, {1, 2, 8, 4}},
      {"STEP2_FILL_RM", On::kS1, {0, 0, 8, 0}, {1, 2, 2, 4}, On::kX, {0, 0, 0, 0}, {1, 2, 2, 4}, {0, 0, 0, 0}},
      {"STEP3_FILL_RM", On::kS2, {0, 0, 0, 0}, {1, 2, 8, 4}, On::kS1, {0, 0, 0, 0}, {1, 2, 10, 4}, {0, 0, 2, 0}},
      {"STEP4_FILL_RM", On::kS2, {0, 0, 8, 0}, {1, 2, 8, 4}},
      {"STEP5_FILL_RM", On::kY, {0, 0, 0, 0}, {1, 2, 8, 4}, On::kS2, {0, 0, 0, 0}, {1, 2, 11, 4}, {0, 0, 3, 0}},
      {"FILL_BUF", On::kS1, {0, 0, 0, 0}, {1, 1, 8, 4}},
  };
  const Case kCases[] = {
      {"slice [8, 24) of a 30-wide output",
       slice,
       {{"FILL_BUF", On::kS1, {0, 0, 0, 0}, {1, 2, 8, 4}},
        {"FILL_RD", On::kY, {0, 0, 8, 0}, {1, 2, 16, 8}, On::kX, {0, 0, 0, 0}, {1, 2, 20, 8}, {0, 0, 4, 0}}}},
      {"left 8, right 8, top 1, two batch items",
       whole_blocks,
       {{"FILL_BUF", On::kS1, {0, 0, 0, 0}, {1, 2, 8, 4}},
        {"FILL_BUF", On::kS1, {1, 0, 0, 0}, {1, 2, 8, 4}},
        {"FILL_TP", On::kY, {0, 0, 0, 0}, {2, 1, 32, 5}, On::kS1, {0, 0, 0, 0}, {2, 1, 1, 5}, {0, 0, 0, 0}},
        {"FILL_LP", On::kY, {0, 1, 0, 0}, {2, 2, 8, 5}, On::kS1, {0, 0, 0, 0}, {2, 1, 1, 5}, {0, 0, 0, 0}},
        {"FILL_RP", On::kY, {0, 1, 24, 0}, {2, 2, 8, 5}, On::kS1, {0, 0, 0, 0}, {2, 1, 1, 5}, {0, 0, 0, 0}},
        {"FILL_RD", On::kY, {0, 1, 8, 0}, {2, 2, 16, 5}, On::kX, {0, 0, 0, 0}, {2, 2, 16, 5}, {0, 0, 0, 0}}}},
      {"one mixed column, value -2", coinciding, one_column},
      {"one mixed column and a right band", narrow,
       Concat(one_column,
              {{"FILL_RP", On::kY, {0, 0, 8, 0}, {1, 2, 9, 4}, On::kS1, {0, 0, 0, 0}, {1, 1, 1, 4}, {0, 0, 0, 0}}})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SramModel model(config());
    const PadFixture f = MakePadFixture(config(), model, c.shape);
    ExpectLowering(config(), f, config().TransformPadTensor(f.pad), c.want);
  }
}

// One band of rows of the edge worked case: rows [first, first + rows) of the output from input row
// `row` on. The block where the left padding meets the data is the first column repeated in S1's
// first block next to the data in its second, read from column 5; the block where the last three
// data columns meet the right padding is those columns moved to the end of S2's first block next
// to the last column repeated in its second, read from column 5.
std::vector<Want> EdgeWorkedBand(const std::string& band, int32_t first, uint32_t rows, int32_t row) {
  const auto named = [&](const char* step) { return std::string(step) + "_" + band; };
  return {
      {named("STEP1_FILL_LM"), On::kS1, {0, 0, 0, 0}, {1, rows, 8, 8}, On::kX, {0, row, 0, 0}, {1, rows, 1, 8}, {}},
      {named("STEP2_FILL_LM"), On::kS1, {0, 0, 8, 0}, {1, rows, 8, 8}, On::kX, {0, row, 0, 0}, {1, rows, 5, 8}, {}},
      {named("STEP3_FILL_LM"),
       On::kY,
       {0, first, 0, 0},
       {1, rows, 8, 8},
       On::kS1,
       {0, 0, 0, 0},
       {1, rows, 13, 8},
       {0, 0, 5, 0}},
      {named("FILL_DR"),
       On::kY,
       {0, first, 8, 0},
       {1, rows, 8, 8},
       On::kX,
       {0, row, 0, 0},
       {1, rows, 13, 8},
       {0, 0, 5, 0}},
      {named("STEP1_FILL_RM"),
       On::kS1,
       {0, 0, 8, 0},
       {1, rows, 3, 8},
       On::kX,
       {0, row, 8, 0},
       {1, rows, 8, 8},
       {0, 0, 5, 0}},
      {named("STEP2_FILL_RM"),
       On::kS2,
       {0, 0, 0, 0},
       {1, rows, 8, 8},
       On::kS1,
       {0, 0, 0, 0},
       {1, rows, 11, 8},
       {0, 0, 3, 0}},
      {named("STEP3_FILL_RM"),
       On::kS2,
       {0, 0, 8, 0},
       {1, rows, 8, 8},
       On::kX,
       {0, row, 8, 0},
       {1, rows, 8, 8},
       {0, 0, 7, 0}},
      {named("STEP4_FILL_RM"),
       On::kY,
       {0, first, 16, 0},
       {1, rows, 6, 8},
       On::kS2,
       {0, 0, 0, 0},
       {1, rows, 11, 8},
       {0, 0, 5, 0}},
  };
}

TEST_P(Q7TransformPadTensorTest, EdgeWorkedCaseMergesBothMixedColumnsAndRepeatsTheEdgeRows) {
  // The data rows first, then the row above and the row below, each the first or the last input
  // row with its columns padded alike.
  std::vector<Want> want = EdgeWorkedBand("MID", 1, 3, 0);
  for (const Want& w : EdgeWorkedBand("TOP", 0, 1, 0)) want.push_back(w);
  for (const Want& w : EdgeWorkedBand("BOTTOM", 4, 1, 2)) want.push_back(w);
  for (const int32_t value : {0, 9}) {
    SCOPED_TRACE("value " + std::to_string(value));
    SramModel model(config());
    const PadFixture f = MakePadFixture(config(), model, Worked(1, value, 2));
    ExpectLowering(config(), f, config().TransformPadTensor(f.pad), want);
  }
}

TEST_P(Q7TransformPadTensorTest, EdgeLeft8Top2FillsTheCornerWithoutABuffer) {
  PadShape s;
  s.in_dims = {1, 2, 16, 8};
  s.top = 2;
  s.left = 8;
  s.mode = 1;
  s.buffers = 0;
  SramModel model(config());
  const PadFixture f = MakePadFixture(config(), model, s);
  ExpectLowering(
      config(), f, config().TransformPadTensor(f.pad),
      {{"FILL_LP_MID", On::kY, {0, 2, 0, 0}, {1, 2, 8, 8}, On::kX, {0, 0, 0, 0}, {1, 2, 1, 8}, {0, 0, 0, 0}},
       {"FILL_DR_MID", On::kY, {0, 2, 8, 0}, {1, 2, 16, 8}, On::kX, {0, 0, 0, 0}, {1, 2, 16, 8}, {0, 0, 0, 0}},
       {"FILL_LP_TOP", On::kY, {0, 0, 0, 0}, {1, 2, 8, 8}, On::kX, {0, 0, 0, 0}, {1, 1, 1, 8}, {0, 0, 0, 0}},
       {"FILL_DR_TOP", On::kY, {0, 0, 8, 0}, {1, 2, 16, 8}, On::kX, {0, 0, 0, 0}, {1, 1, 16, 8}, {0, 0, 0, 0}}});
}

TEST_P(Q7TransformPadTensorTest, TransformInstsLowersAPadWithTheBookkeepingOfThePad) {
  SramModel model(config());
  const PadFixture f = MakePadFixture(config(), model, Worked(1, 0, 2));
  f.pad->core_id = 3;
  f.pad->pe_number = 2;
  f.pad->layer_group_id = 7;
  f.pad->segment_id = 1;
  const InstList got = config().TransformInsts({f.pad});
  ASSERT_EQ(got.size(), 24u);
  for (const auto& inst : got) {
    EXPECT_EQ(inst->core_id, 3) << inst->name;
    EXPECT_EQ(inst->pe_number, 2) << inst->name;
    EXPECT_EQ(inst->layer_group_id, 7) << inst->name;
    EXPECT_EQ(inst->segment_id, 1) << inst->name;
    EXPECT_EQ(inst->original_inst, f.pad) << inst->name;
  }
}

TEST_P(Q7TransformPadTensorTest, Refusals) {
  const auto expect_death = [&](const std::shared_ptr<Inst>& pad, const std::string& message) {
    EXPECT_EXIT(config().TransformPadTensor(pad), KilledBySignal(SIGABRT), "internal error: " + message);
  };
  {
    // Padding on c is refused before the layout is looked at.
    SramModel model(config());
    PadFixture f = MakePadFixture(config(), model, Worked(0, 0, 2));
    f.pad->pad_before_[3] = 1;
    f.x->attributes->layout = LAYOUT_NHWC_32C;
    expect_death(f.pad, "only support pad hw\n");
    f.pad->pad_before_[3] = 0;
    expect_death(f.pad, "pad input and output layout need 8w4c\n");
  }
  {
    SramModel model(config());
    PadFixture f = MakePadFixture(config(), model, Worked(0, 0, 0));
    f.pad->inputs.pop_back();
    expect_death(f.pad, "input number error\n");
    f.x->attributes->min_loadstore_alignment = {1, 1, 12, 4};
    f.pad->inputs.push_back(f.literal);
    expect_death(f.pad, "Tensor x's alignment dim is not correct.\n");
  }
  {
    // A constant pad with a literal and no buffer and no mixed column still needs S1 for the
    // pixel the bands repeat.
    PadShape s;
    s.in_dims = {1, 2, 16, 8};
    s.left = s.right = 8;
    s.buffers = 0;
    SramModel model(config());
    expect_death(MakePadFixture(config(), model, s).pad, "need a buffer to merge data\n");
    SramModel edge(config());
    expect_death(MakePadFixture(config(), edge, Worked(1, 0, 0)).pad, "need a buffer to merge data\n");
  }
  {
    // Written regions that cut a mixed column off its block, or end in the left padding.
    SramModel model(config());
    PadFixture f = MakePadFixture(config(), model, Worked(0, 0, 2));
    f.pad->SetOutputWrittenRoi(Roi({0, 0, 18, 0}, {1, 5, 4, 8}));
    expect_death(f.pad, "child \\(rm\\) coord must be aligned\n");
    f.pad->SetOutputWrittenRoi(Roi({0, 0, 2, 0}, {1, 5, 20, 8}));
    expect_death(f.pad, "child \\(lm\\) coord must be aligned\n");
    f.pad->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 5, 2, 8}));
    expect_death(f.pad, "roi_lm must be include padding and real data\n");
  }
  {
    auto x = testing::MakeSramTensor("x", {1, 1, 8, 4}, LAYOUT_NHCW_8W4C);
    auto fill = MakeSliceFillInst("fill", {x}, {x}, {0, 0, 0, 0}, {1, 1, 8, 4}, {1, 1, 1, 1}, {0, 0, 0, 0},
                                  {1, 1, 8, 4}, {1, 1, 1, 1});
    expect_death(fill, "\nPlease contact");
  }
}

INSTANTIATE_TEST_SUITE_P(FirstGeneration, Q7TransformPadTensorTest, ::testing::ValuesIn(march_test::kQ7Marches),
                         MarchName);

}  // namespace
}  // namespace qxdk
