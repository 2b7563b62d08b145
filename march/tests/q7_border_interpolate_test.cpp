// The first generation's border interpolation: the instruction lists of the lowering (order, names,
// region views, copy and resize parameters, convolutions and written regions) for the border
// shapes the optical pyramid makes, the building blocks on their own, and the refusals.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/q7_border_blocks.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/tests/q7_border_graph.h"
#include "march/tests/q7_copy_lowering_support.h"
#include "testsupport/sram_model.h"

namespace qxdk {
namespace {

using ::qxdk::march_test::BorderGraph;
using ::qxdk::march_test::BorderSelectionWeight;
using ::qxdk::march_test::kLeftOrder;
using ::qxdk::march_test::kRightOrder;
using ::qxdk::march_test::MakeBorderGraph;
using ::qxdk::march_test::RealQ7Config;
using ::qxdk::testing::SramModel;
using ::testing::KilledBySignal;
using InstList = std::vector<std::shared_ptr<Inst>>;
using D = T4<uint32_t>;
using I4 = T4<int32_t>;

std::string Text(const Roi& roi) { return roi.coord.ToString(true) + "/" + roi.size.ToString(true); }

Roi R(int32_t h, int32_t w, uint32_t hs, uint32_t ws) { return Roi(I4(0, h, w, 0), D(1, hs, ws, 4)); }

// One of the two region views of an instruction: its name, the tensor and region it stands for,
// and its real dims (the region's, unless the view was refolded).
struct ViewWant {
  std::string name;
  const Tensor* over;
  Roi region;
  D dims;
};

ViewWant View(const std::string& name, const std::shared_ptr<Tensor>& over, const Roi& region) {
  return {name, over.get(), region, region.size};
}

// What one produced instruction must be: its kind, name, views and copy or resize numbers.
struct Want {
  int32_t type;
  std::string name;
  ViewWant in;
  ViewWant out;
  I4 begin;  // slice fill: in begin; resize: (0, coordinate h, coordinate w, 0)
  I4 end;    // slice fill: in end; resize: (0, region h, region w, 0)
  bool left = false;
};

I4 Signed(const D& d) {
  return I4(static_cast<int32_t>(d.n), static_cast<int32_t>(d.h), static_cast<int32_t>(d.w), static_cast<int32_t>(d.c));
}

// Builds the wanted instructions of the lowering over one graph.
class Wants {
 public:
  explicit Wants(const BorderInterpolateTensors& t) : t_(t) {}

  // A row or data copy from X to Y.
  Want Copy(const std::string& name, const Roi& from, const Roi& to) const {
    return {SLICE_FILL, name,           View("Input_of_" + name, t_.x, from), View("Output_of_" + name, t_.y, to),
            I4(),       Signed(to.size)};
  }
  // A copy from X into B2 whose view over X starts `skipped` columns before the data.
  Want FillB2(const std::string& name, const Roi& view, uint32_t skipped, const Roi& to) const {
    const I4 begin(0, 0, static_cast<int32_t>(skipped), 0);
    return {SLICE_FILL, name,           View("Input_of_" + name, t_.x, view), View("Output_of_" + name, t_.b2, to),
            begin,      begin + to.size};
  }
  // A staging from the view over X into B1, read from `skipped` columns into the view.
  Want Stage(const std::string& name, const Roi& view, uint32_t skipped, const Roi& to) const {
    return {ROI_RESIZE,
            "roiresize_for_" + name,
            View("Input_of_" + name, t_.x, view),
            View("Buffer_of_" + name, t_.b1, to),
            I4(0, 0, static_cast<int32_t>(skipped) << 8, 0),
            I4(0, static_cast<int32_t>(view.size.h), static_cast<int32_t>(view.size.w), 0)};
  }
  // The convolution of the four rows from `row`: B1 columns 0 to 7 into B2 columns 8 to 15, each
  // refolded into one row of 16 channels.
  Want Conv(const std::string& name, int32_t row, bool left) const {
    const D folded(1, 1, 8, 16);
    return {CONV,
            name,
            {"Input_" + name, t_.b1.get(), R(row, 0, 4, 8), folded},
            {"Output_" + name, t_.b2.get(), R(row, 8, 4, 8), folded},
            I4(),
            I4(),
            left};
  }
  // The copy of `rows` rows of B2 from column `skip` into the block column of Y at `column`.
  Want Fill(const std::string& name, uint32_t rows, int32_t column, int32_t skip) const {
    return {SLICE_FILL,
            "Border_fill_" + name,
            View("Border_fill_input_" + name, t_.b2, R(0, 0, rows, 16)),
            View("Border_fill_output_" + name, t_.y, R(0, column, rows, 8)),
            I4(0, 0, skip, 0),
            I4(1, static_cast<int32_t>(rows), skip + 8, 4)};
  }
  // The convolutions for every 4 rows from row 0, then the block column copy.
  void Convert(std::vector<Want>& list, const std::string& name, bool left, uint32_t rows, int32_t column,
               int32_t skip) const {
    for (uint32_t row = 0; row < rows; row += 4) list.push_back(Conv(name, static_cast<int32_t>(row), left));
    list.push_back(Fill(name, rows, column, skip));
  }

 private:
  const BorderInterpolateTensors& t_;
};

void ExpectView(const Q7Q7AConfig& config, const Tensor& view, const ViewWant& want) {
  SCOPED_TRACE(want.name);
  const Tensor& over = *want.over;
  EXPECT_EQ(view.name, want.name);
  EXPECT_TRUE(view.IsRoot());
  EXPECT_EQ(view.GetTensorType(), kTensorFeature);
  EXPECT_EQ(view.GetLayout(), over.GetLayout());
  EXPECT_EQ(view.GetRealDim().ToString(true), want.dims.ToString(true));
  // The source's strides: its aligned extent, grown with the view's real extent where the view was
  // refolded.
  EXPECT_EQ(view.GetAlignedDim().ToString(true),
            (want.dims + (over.GetAlignedDim() - want.region.size)).ToString(true));
  EXPECT_EQ(view.sram_range, over.sram_range);
  EXPECT_EQ(view.sram_position.ToString(), over.GetSramPositionOfRootCoord(config, want.region.coord).ToString());
}

void ExpectInsts(const Q7Q7AConfig& config, const BorderInterpolateTensors& t, const InstList& got,
                 const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Want& w = want[i];
    const Inst& inst = *got[i];
    SCOPED_TRACE(std::to_string(i) + " " + w.name);
    ASSERT_EQ(inst.GetType(), w.type);
    EXPECT_EQ(inst.name, w.name);
    ASSERT_EQ(inst.outputs.size(), 1u);
    ASSERT_GE(inst.inputs.size(), 1u);
    ExpectView(config, *inst.inputs[0], w.in);
    ExpectView(config, *inst.outputs[0], w.out);
    EXPECT_EQ(Text(inst.written_roi), Text(Roi(I4(), w.out.dims)));
    EXPECT_EQ(inst.written_margin_begin, I4());
    EXPECT_EQ(inst.written_margin_end, I4());
    if (w.type == SLICE_FILL) {
      const auto& fill = dynamic_cast<const SliceFillInst&>(inst);
      ASSERT_EQ(fill.inputs.size(), 1u);
      EXPECT_EQ(fill.work_mode_, 3);
      EXPECT_EQ(fill.begin_.ToString(true), w.begin.ToString(true));
      EXPECT_EQ(fill.end_.ToString(true), w.end.ToString(true));
      EXPECT_EQ(fill.step_, I4(1, 1, 1, 1));
      EXPECT_EQ(fill.output_begin_, I4());
      EXPECT_EQ(fill.output_end_.ToString(true), Signed(w.out.dims).ToString(true));
      EXPECT_EQ(fill.output_step_, I4(1, 1, 1, 1));
    } else if (w.type == ROI_RESIZE) {
      const auto& resize = dynamic_cast<const RoiResizeInst&>(inst);
      ASSERT_EQ(resize.inputs.size(), 1u);
      EXPECT_EQ(resize.resizing_roi_coord_with_decimal_[0], w.begin.h);
      EXPECT_EQ(resize.resizing_roi_coord_with_decimal_[1], w.begin.w);
      EXPECT_EQ(resize.resizing_roi_size_[0], w.end.h);
      EXPECT_EQ(resize.resizing_roi_size_[1], w.end.w);
      // The resizer reads 0 past the region read: a single row or column staged over more is read
      // with a step of 0.
      const bool one_row = w.end.h - (w.begin.h >> 8) == 1 && w.out.dims.h > 1;
      const bool one_column = w.end.w - (w.begin.w >> 8) == 1 && w.out.dims.w > 1;
      EXPECT_EQ(resize.step_with_decimal_[0], one_row ? 0 : 256);
      EXPECT_EQ(resize.step_with_decimal_[1], one_column ? 0 : 256);
      EXPECT_EQ(resize.step_decimal_bit_num_[0], 8);
      EXPECT_EQ(resize.step_decimal_bit_num_[1], 8);
      EXPECT_EQ(resize.pad_mode_, 1);
      EXPECT_EQ(resize.intermediate_result_type_, 1);
    } else {
      const auto& conv = dynamic_cast<const ConvInst&>(inst);
      ASSERT_EQ(conv.inputs.size(), 3u);
      EXPECT_EQ(conv.conv_type, ConvKind::NORMAL);
      EXPECT_EQ(conv.kernel[0], 1u);
      EXPECT_EQ(conv.kernel[1], 1u);
      EXPECT_EQ(conv.stride[0], 1u);
      EXPECT_EQ(conv.stride[1], 1u);
      EXPECT_EQ(conv.padding[0], 0);
      EXPECT_EQ(conv.padding[1], 0);
      EXPECT_EQ(conv.group_number, 1u);
      // Detached copies of the side's weight and of the bias, so that each convolution owns them.
      const Tensor& weight = *conv.inputs[1];
      const Tensor& bias = *conv.inputs[2];
      EXPECT_TRUE(weight.IsRoot());
      EXPECT_NE(&weight, (w.left ? t.left_weight : t.right_weight).get());
      EXPECT_EQ(weight.name, (w.left ? t.left_weight : t.right_weight)->name);
      EXPECT_EQ(weight.GetData<int8_t>(), BorderSelectionWeight(w.left ? kLeftOrder : kRightOrder));
      EXPECT_TRUE(bias.IsRoot());
      EXPECT_NE(&bias, t.bias.get());
      EXPECT_EQ(bias.GetData<int32_t>(), std::vector<int32_t>(16, 0));
      // The buffer's shift on the input, the output's on the converted columns.
      EXPECT_EQ(conv.inputs[0]->attributes->shifts, std::vector<int8_t>{2});
      EXPECT_EQ(conv.outputs[0]->attributes->shifts, std::vector<int8_t>{3});
    }
  }
}

class Q7BorderInterpolateTest : public ::testing::TestWithParam<const char*> {
 protected:
  const Q7Q7AConfig& config() const { return RealQ7Config(GetParam()); }
  SramModel model_{config()};
};

std::string MarchName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "Q7A" ? "Q7A" : "Q7";
}

TEST_P(Q7BorderInterpolateTest, SixBySixteenWithWholeBlocksOnBothSides) {
  BorderGraph g = MakeBorderGraph(model_, {1, 6, 16, 4}, {8, 2, 8, 2});
  const BorderInterpolateTensors& t = g.tensors;
  // The places the lowering inherits.
  g.inst->core_id = 2;
  g.inst->segment_id = 5;
  const Wants w(t);
  std::vector<Want> want = {
      w.Copy("border_interpolate_top_1_Y", R(1, 0, 1, 16), R(1, 8, 1, 16)),
      w.Copy("border_interpolate_top_0_Y", R(2, 0, 1, 16), R(0, 8, 1, 16)),
      w.Copy("border_interpolate_bottom_0_Y", R(4, 0, 1, 16), R(8, 8, 1, 16)),
      w.Copy("border_interpolate_bottom_1_Y", R(3, 0, 1, 16), R(9, 8, 1, 16)),
      w.Copy("fill_input_feature_to_Y", R(0, 0, 6, 16), R(2, 8, 6, 16)),
      w.Stage("border_interpolate_left_Y", R(0, 0, 6, 1), 0, R(2, 0, 6, 8)),
      w.Stage("border_interpolate_left_top_2_Y", R(1, 0, 1, 1), 0, R(1, 0, 1, 8)),
      w.Stage("border_interpolate_left_top_1_Y", R(2, 0, 1, 1), 0, R(0, 0, 1, 8)),
      w.Stage("border_interpolate_left_bottom_0_Y", R(4, 0, 1, 1), 0, R(8, 0, 1, 8)),
      w.Stage("border_interpolate_left_bottom_1_Y", R(3, 0, 1, 1), 0, R(9, 0, 1, 8)),
  };
  w.Convert(want, "left_convert_border_channels_X", true, 10, 0, 8);
  const std::vector<Want> right = {
      // The last input column, read from its block column.
      w.Stage("border_interpolate_right_1_Y", R(0, 8, 6, 8), 7, R(2, 0, 6, 8)),
      w.Stage("border_interpolate_right_top_2Y", R(1, 8, 1, 8), 7, R(1, 0, 1, 8)),
      w.Stage("border_interpolate_right_top_1Y", R(2, 8, 1, 8), 7, R(0, 0, 1, 8)),
      w.Stage("border_interpolate_right_bottom_0_Y", R(4, 8, 1, 8), 7, R(8, 0, 1, 8)),
      w.Stage("border_interpolate_right_bottom_1_Y", R(3, 8, 1, 8), 7, R(9, 0, 1, 8)),
  };
  want.insert(want.end(), right.begin(), right.end());
  w.Convert(want, "right_convert_border_channels_X", false, 10, 24, 8);

  const InstList lowered = config().TransformInsts({g.inst});
  ExpectInsts(config(), t, lowered, want);
  for (const auto& inst : lowered) {
    EXPECT_EQ(inst->original_inst, g.inst);
    EXPECT_EQ(inst->core_id, 2);
    EXPECT_EQ(inst->segment_id, 5);
  }
}

TEST_P(Q7BorderInterpolateTest, RightBorderInsideABlockColumnTakesTheLastDataColumnsFromB2) {
  BorderGraph g = MakeBorderGraph(model_, {1, 6, 20, 4}, {8, 2, 4, 2});
  const Wants w(g.tensors);
  std::vector<Want> want = {
      w.Copy("border_interpolate_top_1_Y", R(1, 0, 1, 20), R(1, 8, 1, 20)),
      w.Copy("border_interpolate_top_0_Y", R(2, 0, 1, 20), R(0, 8, 1, 20)),
      w.Copy("border_interpolate_bottom_0_Y", R(4, 0, 1, 20), R(8, 8, 1, 20)),
      w.Copy("border_interpolate_bottom_1_Y", R(3, 0, 1, 20), R(9, 8, 1, 20)),
      w.Copy("fill_input_feature_to_Y", R(0, 0, 6, 20), R(2, 8, 6, 20)),
      w.Stage("border_interpolate_left_Y", R(0, 0, 6, 1), 0, R(2, 0, 6, 8)),
      w.Stage("border_interpolate_left_top_2_Y", R(1, 0, 1, 1), 0, R(1, 0, 1, 8)),
      w.Stage("border_interpolate_left_top_1_Y", R(2, 0, 1, 1), 0, R(0, 0, 1, 8)),
      w.Stage("border_interpolate_left_bottom_0_Y", R(4, 0, 1, 1), 0, R(8, 0, 1, 8)),
      w.Stage("border_interpolate_left_bottom_1_Y", R(3, 0, 1, 1), 0, R(9, 0, 1, 8)),
  };
  w.Convert(want, "left_convert_border_channels_X", true, 10, 0, 8);
  const std::vector<Want> right = {
      // The data rows stage the last input column, 19, as the corner rows do (the view begins at
      // its block column, 16), not the block column of data the B2 fills read.
      w.Stage("border_interpolate_right_1_Y", R(0, 16, 6, 4), 3, R(2, 0, 6, 8)),
      w.Stage("border_interpolate_right_top_2Y", R(1, 16, 1, 4), 3, R(1, 0, 1, 8)),
      w.Stage("border_interpolate_right_top_1Y", R(2, 16, 1, 4), 3, R(0, 0, 1, 8)),
      w.Stage("border_interpolate_right_bottom_0_Y", R(4, 16, 1, 4), 3, R(8, 0, 1, 8)),
      w.Stage("border_interpolate_right_bottom_1_Y", R(3, 16, 1, 4), 3, R(9, 0, 1, 8)),
      // X columns 12 to 19 into B2 columns 0 to 7, read 4 columns into a view from column 8.
      w.FillB2("border_interpolate_fill_b2_right_Y", R(0, 8, 6, 12), 4, R(2, 0, 6, 8)),
      w.FillB2("border_interpolate_fill_b2_rt_1_Y", R(1, 8, 1, 12), 4, R(1, 0, 1, 8)),
      w.FillB2("border_interpolate_fill_b2_rt_0_Y", R(2, 8, 1, 12), 4, R(0, 0, 1, 8)),
      w.FillB2("border_interpolate_fill_b2_rb_0_Y", R(4, 8, 1, 12), 4, R(8, 0, 1, 8)),
      w.FillB2("border_interpolate_fill_b2_rb_1_Y", R(3, 8, 1, 12), 4, R(9, 0, 1, 8)),
  };
  want.insert(want.end(), right.begin(), right.end());
  // Y columns 24 to 31 from B2 columns 4 to 11: X columns 16 to 19, then four converted columns.
  w.Convert(want, "right_convert_border_channels_X", false, 10, 24, 4);
  ExpectInsts(config(), g.tensors, config().TransformBorderInterpolate(g.inst), want);
}

TEST_P(Q7BorderInterpolateTest, NoTopBorderMakesNoTopCopiesOrStagings) {
  BorderGraph g = MakeBorderGraph(model_, {1, 6, 20, 4}, {8, 0, 4, 2});
  const Wants w(g.tensors);
  std::vector<Want> want = {
      w.Copy("border_interpolate_bottom_0_Y", R(4, 0, 1, 20), R(6, 8, 1, 20)),
      w.Copy("border_interpolate_bottom_1_Y", R(3, 0, 1, 20), R(7, 8, 1, 20)),
      w.Copy("fill_input_feature_to_Y", R(0, 0, 6, 20), R(0, 8, 6, 20)),
      w.Stage("border_interpolate_left_Y", R(0, 0, 6, 1), 0, R(0, 0, 6, 8)),
      w.Stage("border_interpolate_left_bottom_0_Y", R(4, 0, 1, 1), 0, R(6, 0, 1, 8)),
      w.Stage("border_interpolate_left_bottom_1_Y", R(3, 0, 1, 1), 0, R(7, 0, 1, 8)),
  };
  w.Convert(want, "left_convert_border_channels_X", true, 8, 0, 8);
  const std::vector<Want> right = {
      w.Stage("border_interpolate_right_1_Y", R(0, 16, 6, 4), 3, R(0, 0, 6, 8)),
      w.Stage("border_interpolate_right_bottom_0_Y", R(4, 16, 1, 4), 3, R(6, 0, 1, 8)),
      w.Stage("border_interpolate_right_bottom_1_Y", R(3, 16, 1, 4), 3, R(7, 0, 1, 8)),
      w.FillB2("border_interpolate_fill_b2_right_Y", R(0, 8, 6, 12), 4, R(0, 0, 6, 8)),
      w.FillB2("border_interpolate_fill_b2_rb_0_Y", R(4, 8, 1, 12), 4, R(6, 0, 1, 8)),
      w.FillB2("border_interpolate_fill_b2_rb_1_Y", R(3, 8, 1, 12), 4, R(7, 0, 1, 8)),
  };
  want.insert(want.end(), right.begin(), right.end());
  w.Convert(want, "right_convert_border_channels_X", false, 8, 24, 4);
  ExpectInsts(config(), g.tensors, config().TransformBorderInterpolate(g.inst), want);
}

TEST_P(Q7BorderInterpolateTest, OnlyTheStepsThatMeetTheWrittenRegionProduceInstructions) {
  BorderGraph g = MakeBorderGraph(model_, {1, 6, 16, 4}, {8, 2, 8, 2});
  // The two top border rows only: no data, bottom or middle-row instruction.
  g.inst->SetOutputWrittenRoi(R(0, 0, 2, 32));
  const Wants w(g.tensors);
  std::vector<Want> want = {
      w.Copy("border_interpolate_top_1_Y", R(1, 0, 1, 16), R(1, 8, 1, 16)),
      w.Copy("border_interpolate_top_0_Y", R(2, 0, 1, 16), R(0, 8, 1, 16)),
      w.Stage("border_interpolate_left_top_2_Y", R(1, 0, 1, 1), 0, R(1, 0, 1, 8)),
      w.Stage("border_interpolate_left_top_1_Y", R(2, 0, 1, 1), 0, R(0, 0, 1, 8)),
  };
  w.Convert(want, "left_convert_border_channels_X", true, 2, 0, 8);
  const std::vector<Want> right = {
      w.Stage("border_interpolate_right_top_2Y", R(1, 8, 1, 8), 7, R(1, 0, 1, 8)),
      w.Stage("border_interpolate_right_top_1Y", R(2, 8, 1, 8), 7, R(0, 0, 1, 8)),
  };
  want.insert(want.end(), right.begin(), right.end());
  w.Convert(want, "right_convert_border_channels_X", false, 2, 24, 8);
  ExpectInsts(config(), g.tensors, config().TransformBorderInterpolate(g.inst), want);
}

TEST_P(Q7BorderInterpolateTest, BuildingBlocksOnTheirOwn) {
  BorderGraph g = MakeBorderGraph(model_, {1, 6, 16, 4}, {8, 2, 8, 2});
  const BorderInterpolateTensors& t = g.tensors;
  const Wants w(t);
  {
    SCOPED_TRACE("an output region of 10 rows from column 29");
    Roi output = R(0, 29, 10, 3);
    std::vector<Want> want;
    // Row groups 0, 4 and 8; the copy writes Y columns 24 to 31 from B2 columns 3 to 10.
    w.Convert(want, "conv", true, 10, 24, 3);
    ExpectInsts(config(), t, ConvertBorderChannels(config(), t, "conv", R(0, 0, 10, 8), output, true), want);
    EXPECT_EQ(Text(output), Text(R(0, 24, 10, 8)));
  }
  {
    SCOPED_TRACE("a staging and a copy into B2 from column 13");
    ExpectInsts(config(), t, {StageBorderRegionByRoiResize(config(), t, "stage", R(0, 13, 6, 3), R(0, 0, 6, 8))},
                {w.Stage("stage", R(0, 8, 6, 8), 5, R(0, 0, 6, 8))});
    ExpectInsts(config(), t, {CopyAlignedBorderRegionBySliceFill(config(), t, "fill", R(0, 13, 6, 3), R(0, 0, 6, 3))},
                {w.FillB2("fill", R(0, 8, 6, 8), 5, R(0, 0, 6, 3))});
  }
  {
    SCOPED_TRACE("a view");
    auto view = MakeBorderRegionView(config(), "view", R(2, 8, 3, 8), t.x);
    ExpectView(config(), *view, View("view", t.x, R(2, 8, 3, 8)));
    EXPECT_EQ(view->attributes->ddr_dim.ToString(true), t.x->GetAlignedDim().ToString(true));
    EXPECT_EQ(view->attributes->shifts, std::vector<int8_t>{2});
    EXPECT_FALSE(view->attributes->reduced_alignment_set);
    EXPECT_NE(view->attributes, t.x->attributes);
  }
}

TEST_P(Q7BorderInterpolateTest, BuildingBlocksRefuseWhatTheyCannotMove) {
  BorderGraph g = MakeBorderGraph(model_, {1, 6, 16, 4}, {8, 2, 8, 2});
  const BorderInterpolateTensors& t = g.tensors;
  const char* const kEmpty = "internal error: \nPlease contact";
  EXPECT_EXIT(MakeBorderRegionView(config(), "view", Roi(I4(0, 0, 0, 0), D(1, 1, 8, 2)), t.x), KilledBySignal(SIGABRT),
              kEmpty)
      << "a view short of channels";
  EXPECT_EXIT(CopyBorderRegionBySliceFill(config(), t, "copy", R(0, 0, 1, 8), R(0, 8, 0, 8)), KilledBySignal(SIGABRT),
              kEmpty)
      << "an empty destination";
  EXPECT_EXIT(CopyAlignedBorderRegionBySliceFill(config(), t, "fill", Roi(), R(0, 0, 1, 8)), KilledBySignal(SIGABRT),
              kEmpty)
      << "an empty source";
  Roi output = R(0, 24, 10, 8);
  EXPECT_EXIT(ConvertBorderChannels(config(), t, "conv", R(0, 0, 10, 4), output, false), KilledBySignal(SIGABRT),
              kEmpty)
      << "a buffer region narrower than a block column";
}

TEST_P(Q7BorderInterpolateTest, RefusesOtherModesShortPaddingListsAndRowsOutsideTheInput) {
  const auto border = [this](int32_t border_mode, int32_t input_mode, std::vector<uint32_t> paddings) {
    BorderGraph g = MakeBorderGraph(model_, {1, 6, 16, 4}, {8, 2, 8, 2});
    g.inst->border_mode = border_mode;
    g.inst->padding_pixel = input_mode;
    g.inst->values = std::move(paddings);
    return g.inst;
  };
  EXPECT_EXIT(config().TransformBorderInterpolate(border(0, 1, {8, 2, 8, 2})), KilledBySignal(SIGABRT),
              "not implemented: [^\n]*:[0-9]+: \n")
      << "border mode 0";
  EXPECT_EXIT(config().TransformBorderInterpolate(border(2, 0, {8, 2, 8, 2})), KilledBySignal(SIGABRT),
              "internal error: \nPlease contact")
      << "input mode 0";
  // The padding list is read before the border mode is; nothing catches the range error.
  try {
    config().TransformBorderInterpolate(border(0, 1, {8, 2, 8}));
    ADD_FAILURE() << "three paddings were accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "vector::_M_range_check: __n (which is 3) >= this->size() (which is 3)");
  }
  auto unset = border(2, 1, {8, 2, 8, 2});
  unset->inputs[0]->attributes->real_dim_vector.clear();
  EXPECT_EXIT(config().TransformBorderInterpolate(unset), KilledBySignal(SIGABRT),
              "should SetRealDimVectorAndMapper first")
      << "X without real dims";
  // Only the left border of the last bottom row written, over an input of two rows: the row that
  // row 5 mirrors lies above the input.
  BorderGraph short_input = MakeBorderGraph(model_, {1, 2, 16, 4}, {8, 2, 8, 2});
  short_input.inst->SetOutputWrittenRoi(R(5, 0, 1, 8));
  EXPECT_EXIT(config().TransformBorderInterpolate(short_input.inst), KilledBySignal(SIGABRT),
              "internal error: \nPlease contact")
      << "a mirrored row above the input";
  auto other = border(2, 1, {8, 2, 8, 2});
  auto kind = std::make_shared<march_test::KindInst>(CONV, other->inputs, other->outputs);
  EXPECT_EXIT(config().TransformBorderInterpolate(kind), KilledBySignal(SIGABRT), "internal error: \nPlease contact")
      << "another instruction type";
}

INSTANTIATE_TEST_SUITE_P(FirstGeneration, Q7BorderInterpolateTest, ::testing::ValuesIn(march_test::kQ7Marches),
                         MarchName);

}  // namespace
}  // namespace qxdk
