// The building blocks of the second-generation lowering.
#include "march/v31_lowering_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/layout_helpers.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;

// A feature in `layout` whose minimum alignment is that layout's block.
std::shared_ptr<Tensor> MakeLaidOut(const char* name, const T4<uint32_t>& dims, uint32_t layout) {
  std::shared_ptr<Tensor> t = MakeFeature(name, dims, ELEMENT_TYPE_INT8, layout);
  t->attributes->min_sram_layout_alignment = GetLayoutBlockShape(layout);
  t->SetAlignedDim(dims.AlignCeil(GetLayoutBlockShape(layout)));
  return t;
}

TEST(V31LoweringHelpersTest, RoiBlockOffset) {
  // NHCW_4W8C: blocks 4 wide and 8 deep; NHWC_2H8W4C: 2 high, 8 wide, 4 deep.
  std::shared_ptr<Tensor> four_wide = MakeLaidOut("four", {1, 4, 32, 8}, LAYOUT_NHCW_4W8C);
  std::shared_ptr<Tensor> two_high = MakeLaidOut("two", {1, 4, 32, 8}, LAYOUT_NHWC_2H8W4C);
  struct Case {
    const char* name;
    const Tensor* tensor;
    T4<int32_t> coord;
    T4<uint32_t> want;
  };
  const Case kCases[] = {
      {"W 5 in blocks of 4", four_wide.get(), {0, 0, 5, 0}, {0, 0, 1, 0}},
      {"W 8 starts a block of 4", four_wide.get(), {0, 0, 8, 0}, {0, 0, 0, 0}},
      {"W 5 in blocks of 8", two_high.get(), {0, 0, 5, 0}, {0, 0, 5, 0}},
      {"H 3, W 9, C 6 in 2x8x4 blocks", two_high.get(), {0, 3, 9, 6}, {0, 1, 1, 2}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(GetRoiBlockOffset(*c.tensor, Roi(c.coord, {1, 1, 1, 1})), c.want) << c.name;
  }
  // A child view reads the region in its parent's coordinates.
  std::shared_ptr<Tensor> child = four_wide->CreateChild(Roi({0, 0, 4, 0}, {1, 4, 16, 8}));
  EXPECT_EQ(GetRoiBlockOffset(*child, Roi({0, 0, 5, 0}, {1, 1, 1, 1})).w, 1u);
}

TEST(V31LoweringHelpersTest, RoiUnionOrFirst) {
  const Roi a({0, 0, 0, 0}, {1, 2, 2, 8});
  const Roi b({0, 4, 4, 0}, {1, 2, 2, 8});
  const Roi empty_a({0, 1, 1, 1}, {1, 0, 2, 8});
  const Roi empty_b({0, 3, 3, 3}, {0, 2, 2, 8});
  EXPECT_EQ(RoiUnionOrFirst(a, b), Roi({0, 0, 0, 0}, {1, 6, 6, 8}));
  EXPECT_EQ(RoiUnionOrFirst(empty_a, b), b);
  EXPECT_EQ(RoiUnionOrFirst(empty_a, empty_b), empty_a);
}

TEST(V31LoweringHelpersTest, SeriesLayoutOfNewTensor) {
  const V31Config config(kMarchV31);
  std::shared_ptr<Tensor> t = MakeFeature("t", {1, 3, 20, 5});
  SetTensorLayoutForSeries(config, *t, V31Config::L_2H_16W_8C);
  const uint32_t layout = config.GetLayoutBySeriesAndElementType(V31Config::L_2H_16W_8C, ELEMENT_TYPE_INT8, 1);
  EXPECT_EQ(t->GetLayout(), layout);
  EXPECT_TRUE(t->attributes->stage_flags[kLayoutDetermined]);
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  EXPECT_EQ(t->GetAlignedDim(), T4<uint32_t>(1, 3, 20, 5).AlignCeil(block));
  EXPECT_EQ(t->attributes->min_sram_layout_alignment, block);
  EXPECT_EQ(t->attributes->min_loadstore_alignment, block);

  std::shared_ptr<Tensor> child = t->CreateChild(Roi({0, 0, 0, 0}, {1, 1, 16, 5}));
  EXPECT_DEATH(SetTensorLayoutForSeries(config, *child, V31Config::L_2H_16W_8C),
               "attributes must be set from root tensors");
}

TEST(V31LoweringHelpersTest, SliceFillWorkModeBySeries) {
  const V31Config config(kMarchV31);
  auto make = [&](uint32_t series) {
    auto in = MakeFeature("in", {1, 2, 16, 8}, ELEMENT_TYPE_INT8, config.GetLayoutBySeries(series, 8));
    auto out = MakeFeature("out", {1, 2, 16, 8});
    return std::make_shared<SliceFillInst>("sf", std::vector<std::shared_ptr<Tensor>>{in},
                                           std::vector<std::shared_ptr<Tensor>>{out}, T4<int32_t>(0, 0, 0, 0),
                                           T4<int32_t>(1, 2, 16, 8), T4<int32_t>(1, 1, 1, 1), T4<int32_t>(0, 0, 0, 0),
                                           T4<int32_t>(1, 2, 16, 8), T4<int32_t>(1, 1, 1, 1));
  };
  auto all_c = make(V31Config::L_ALL_C);
  SetSliceFillWorkModeBySeries(config, *all_c);
  EXPECT_EQ(all_c->work_mode_, 4);
  auto all_w = make(V31Config::L_ALL_W);
  SetSliceFillWorkModeBySeries(config, *all_w);
  EXPECT_EQ(all_w->work_mode_, 5);
  auto other = make(V31Config::L_2H_16W_8C);
  EXPECT_EXIT(SetSliceFillWorkModeBySeries(config, *other), ::testing::ExitedWithCode(2), "^ERROR: \n$");
}

TEST(V31LoweringHelpersTest, SetConstantFillTakesThePadValue) {
  auto in = MakeFeature("in", {1, 4, 4, 8});
  auto out = MakeFeature("out", {1, 6, 6, 8});
  PadInst pad("pad", {in}, {out});
  pad.pad_value_ = -3;
  const Roi roi({0, 0, 0, 0}, {1, 1, 6, 8});
  const Roi reference({0, 0, 2, 0}, {1, 6, 6, 8});
  std::shared_ptr<SetConstantInst> fill = MakeSetConstantInst(out, reference, pad, "fill_top", roi);
  EXPECT_EQ(fill->name, "fill_top");
  EXPECT_TRUE(fill->inputs.empty());
  ASSERT_EQ(fill->outputs.size(), 1u);
  EXPECT_EQ(fill->outputs[0], out);
  EXPECT_EQ(fill->constant_value_, -3);
  EXPECT_EQ(fill->constant_mode_, 1);
  EXPECT_EQ(fill->GetOutputWrittenRoi(), roi);
  EXPECT_EQ(fill->GetType(), SET_CONSTANT);
}

class SplitMoveTest : public ::testing::Test {
 protected:
  std::shared_ptr<Tensor> first_ = MakeLaidOut("src", {1, 8, 64, 8}, LAYOUT_NHWC_2H8W4C);
  std::shared_ptr<Tensor> second_ = MakeLaidOut("dst", {1, 8, 64, 8}, LAYOUT_NHWC_2H8W4C);
  std::shared_ptr<Tensor> third_ = MakeLaidOut("mid", {1, 8, 64, 8}, LAYOUT_NHWC_2H8W4C);
  const Roi reference_{{0, 0, 0, 0}, {1, 8, 64, 8}};

  MoveRecord Record(uint32_t h, int32_t w) const {
    MoveRecord r;
    r.name = "mv";
    r.first_roi = Roi({0, 0, w, 0}, {1, h, 16, 8});
    r.second_roi = Roi({0, 0, 0, 0}, {1, h, 16, 8});
    r.first_tensor = first_;
    r.second_tensor = second_;
    return r;
  }
};

TEST_F(SplitMoveTest, OneRowOrSmallOffsetIsKept) {
  std::vector<MoveRecord> out;
  SplitMoveAtBlockOffset(first_, second_, reference_, third_, Record(1, 3), &out);
  SplitMoveAtBlockOffset(first_, second_, reference_, third_, Record(4, 1), &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "mv");
  EXPECT_EQ(out[1].name, "mv");
}

TEST_F(SplitMoveTest, OffsetInsideBlockSplitsIntoPreAndPost) {
  std::vector<MoveRecord> out;
  SplitMoveAtBlockOffset(first_, second_, reference_, third_, Record(4, 3), &out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "mv-pre");
  EXPECT_EQ(out[0].first_roi, Roi({0, 0, 3, 0}, {1, 1, 16, 8}));
  EXPECT_EQ(out[0].second_roi, Roi({0, 0, 0, 0}, {1, 4, 16, 8}));
  EXPECT_EQ(out[0].first_tensor, first_);
  EXPECT_EQ(out[0].second_tensor, third_);
  EXPECT_TRUE(out[0].planned);

  EXPECT_EQ(out[1].name, "mv-post");
  EXPECT_EQ(out[1].first_roi, Roi({0, 0, 0, 0}, {1, 4, 19, 8})) << "3 further left and 3 wider";
  EXPECT_EQ(out[1].second_roi, Roi({0, 0, 0, 0}, {1, 1, 19, 8}));
  EXPECT_EQ(out[1].first_tensor, third_);
  ASSERT_NE(out[1].second_tensor, nullptr);
  EXPECT_EQ(out[1].second_tensor->name, "BIG(mv)dst");
  EXPECT_NE(out[1].second_tensor, second_);
  EXPECT_EQ(out[1].reference, reference_);
}

TEST_F(SplitMoveTest, StartInsideBlockHeightFails) {
  // NHCW_4H4W8C blocks are four rows high: a start two rows inside one is refused.
  std::shared_ptr<Tensor> tall = MakeLaidOut("tall", {1, 8, 64, 8}, LAYOUT_NHCW_4H4W8C);
  MoveRecord r = Record(4, 0);
  r.first_roi.coord.h = 2;
  std::vector<MoveRecord> out;
  EXPECT_DEATH(SplitMoveAtBlockOffset(first_, tall, reference_, third_, r, &out),
               "all layout block.h <= 2, so start.h must be less 2");
}

}  // namespace
}  // namespace qxdk
