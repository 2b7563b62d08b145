// PassTransformDilateInst: a max pooling, over four stacked bands for one-channel images whose
// height is a multiple of 4, with int8 conversions around uint8 images.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor_attributes.h"
#include "inst/view_insts.h"
#include "pass/lowering/clone_tensor_with_dims.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using D = T4<uint32_t>;
using I4 = T4<int32_t>;
using Names = std::vector<std::string>;

// One dilate instruction goes through PassTransformDilateInst, and the tests check the lowered
// list by name, wiring and geometry. MakeDilate builds the instruction with its tensors,
// PassFixture holds the list for a chosen march, and RunOnce applies the pass a single time and
// returns its change count. The cases cover a postponed lowering, a single pooling, the pipeline
// of four bands, conversions around uint8 images and marches that are rejected.
// CloneTensorWithDims, which makes resized copies of tensors, is tested on its own near the end.
struct DilateGraph {
  std::shared_ptr<Tensor> x, y;
  std::shared_ptr<DilateInst> d;
};

// Input and output share dims, type and shift. A maximum picks one of its input values unchanged,
// so a max pooling can replace the dilation without rescaling.
DilateGraph MakeDilate(const D& dims, uint32_t kh, uint32_t kw, uint32_t type = ELEMENT_TYPE_INT8) {
  DilateGraph g;
  g.x = MakeFeature("x", dims, type);
  g.x->SetShift(2);
  g.y = MakeFeature("y", dims, type);
  g.y->SetShift(2);
  g.d = std::make_shared<DilateInst>("d", g.x, g.y, HwPair<uint32_t>{kh, kw}, type);
  return g;
}

uint64_t RunOnce(PassFixture& f) {
  f.pm->num_changes_ = 0;
  // Both counters are cleared, because tests read the postponed count from the fixture after the
  // call.
  f.pm->num_postponed_changes_ = 0;
  pass::PassTransformDilateInst().Run(*f.pm);
  return f.pm->num_changes_;
}

template <typename T>
T& As(const std::shared_ptr<Inst>& inst) {
  // A cast to a reference throws std::bad_cast on the wrong type, so a mismatch fails the test
  // instead of reading a bad object. The result refers to an object owned by the shared pointer
  // passed in.
  return dynamic_cast<T&>(*inst);
}

TEST(PassTransformDilateInstTest, QuantisedInputsPostponeTheLowering) {
  for (int32_t kind : {QUANTI_INPUT, QUANTIFLATTEN}) {
    // The quantising instruction is placed before and after the dilate in turn, since its position
    // must not matter.
    for (bool before : {true, false}) {
      DilateGraph g = MakeDilate({1, 8, 8, 3}, 3, 3);
      // Its tensors have no link to the dilate, so mere presence in the list is enough to postpone
      // the lowering.
      auto q = MakeTestInst(kind, "q", {MakeFeature("raw")}, {MakeFeature("other")});
      std::vector<std::shared_ptr<Inst>> list =
          before ? std::vector<std::shared_ptr<Inst>>{q, g.d} : std::vector<std::shared_ptr<Inst>>{g.d, q};
      PassFixture f(kMarchQ7, list);
      EXPECT_EQ(RunOnce(f), 0u) << kind << before;
      EXPECT_EQ(f.pm->num_postponed_changes_, 1u) << kind << before;
      EXPECT_EQ(f.pm->insts_, list) << kind << before;
      // The annotation belongs to the lowering itself, so a postponed run must leave it empty.
      EXPECT_TRUE(g.y->attributes->annotation.empty()) << kind << before;
    }
  }
}

TEST(PassTransformDilateInstTest, GeneralCaseIsOneCentredPooling) {
  struct Case {
    const char* name;
    D dims;
    uint32_t kh, kw;
    HwPair<int32_t> padding;
  };
  // Padding is half the kernel on each axis, which keeps the size: kernel 5 pads 2, and 8 + 4 - 5
  // + 1 = 8. The one-channel image with H = 10 lands here because 10 is not a multiple of 4.
  const Case kCases[] = {{"3 channels, 3x3", {1, 8, 8, 3}, 3, 3, {1, 1}},
                         {"1 channel, H = 10", {1, 10, 8, 1}, 3, 3, {1, 1}},
                         {"3 channels, centred 5x5", {1, 8, 8, 3}, 5, 5, {2, 2}},
                         {"3 channels, 5x3", {2, 8, 8, 3}, 5, 3, {2, 1}}};
  for (const Case& c : kCases) {
    DilateGraph g = MakeDilate(c.dims, c.kh, c.kw);
    PassFixture f(kMarchQ7A, {g.d});
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    ASSERT_EQ(InstNames(f.pm->insts_), Names{"pooling_d"}) << c.name;
    auto& p = As<PoolingInst>(f.pm->insts_[0]);
    EXPECT_EQ(p.pooling_mode_, 0) << c.name;
    EXPECT_EQ(p.kernel, (std::array<uint32_t, 2>{c.kh, c.kw})) << c.name;
    EXPECT_EQ(p.padding, (std::array<int32_t, 2>{c.padding[0], c.padding[1]})) << c.name;
    EXPECT_EQ(p.stride, (std::array<uint32_t, 2>{1, 1})) << c.name;
    EXPECT_EQ(p.inputs[0], g.x) << c.name;
    EXPECT_EQ(p.outputs[0], g.y) << c.name;
    EXPECT_EQ(p.original_inst, g.d) << c.name;
    EXPECT_EQ(g.y->attributes->annotation, "{\"task\": \"dilation\"}\n") << c.name;
    // The list now holds a pooling and no dilate, so a further run finds nothing to change.
    EXPECT_EQ(RunOnce(f), 0u) << c.name;
  }
}

TEST(PassTransformDilateInstTest, OneChannelImageIsCutIntoFourBands) {
  struct Case {
    const char* name;
    uint32_t h, kh, kw;
    // Each band covers a quarter of the rows plus kh / 2 rows of overlap on each side, cut off at
    // the image edge. For H 16 and kernel 3, band 1 produces rows 4 to 7 and so needs rows 3 to 8:
    // begin 3, height 6. Band 0 would need row -1 as well, so it begins at 0 with height 5.
    std::vector<int32_t> begins, heights;
    // Common height of the bands after padding, h / 4 + 2 * (kh / 2): 4 + 2 = 6 for H 16 and
    // kernel 3, 6 + 4 = 10 for H 24 and kernel 5.
    uint32_t s;
  };
  const Case kCases[] = {{"H 16, 3x3", 16, 3, 3, {0, 3, 7, 11}, {5, 6, 6, 5}, 6},
                         {"H 16, 2x5 (even kernel)", 16, 2, 5, {0, 3, 7, 11}, {5, 6, 6, 5}, 6},
                         {"H 24, 5x5", 24, 5, 5, {0, 4, 10, 16}, {8, 10, 10, 8}, 10}};
  for (const Case& c : kCases) {
    DilateGraph g = MakeDilate({1, c.h, 8, 1}, c.kh, c.kw);
    PassFixture f(kMarchQ7, {g.d});
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    // The checks below address instructions by position, up to index 8, so the whole list is
    // asserted first.
    ASSERT_EQ(
        InstNames(f.pm->insts_),
        (Names{"Slice_h0/4_d", "Slice_h1/4_d", "Slice_h2/4_d", "Slice_h3/4_d", "Pad_top_h_Slice_h0/4_x_output_inst",
               "Pad_bottom_h_Slice_h3/4_x_output_inst", "concat_d", "pooling_d", "Reshape_y"}))
        << c.name;
    const int32_t a = static_cast<int32_t>(c.kh / 2);
    for (int32_t i = 0; i < 4; ++i) {
      auto& slice = As<SliceFillInst>(f.pm->insts_[i]);
      const int32_t b = c.begins[i];
      const int32_t h = c.heights[i];
      EXPECT_EQ(slice.inputs[0], g.x) << c.name << i;
      EXPECT_EQ(slice.begin_, (I4{0, b, 0, 0})) << c.name << i;
      // The end is exclusive: band 1 of the first case starts at 3 with height 6 and ends at 9.
      EXPECT_EQ(slice.end_, (I4{1, b + h, 8, 1})) << c.name << i;
      EXPECT_EQ(slice.step_, (I4{1, 1, 1, 1})) << c.name << i;
      EXPECT_EQ(slice.output_begin_, (I4{0, 0, 0, 0})) << c.name << i;
      EXPECT_EQ(slice.output_end_, (I4{1, h, 8, 1})) << c.name << i;
      EXPECT_EQ(slice.work_mode_, 3) << c.name << i;
      const Tensor& band = *slice.outputs[0];
      EXPECT_EQ(band.name, "Slice_h" + std::to_string(i) + "/4_x_output") << c.name << i;
      EXPECT_EQ(band.GetRealDim(), (D{1, static_cast<uint32_t>(h), 8, 1})) << c.name << i;
    }
    // The outer bands alone need padding, on the side where the image ends; the inner two take
    // their extra rows from their neighbours. This makes all four equally high, which stacking
    // them requires.
    auto& top = As<PadInst>(f.pm->insts_[4]);
    auto& bottom = As<PadInst>(f.pm->insts_[5]);
    EXPECT_EQ(top.inputs[0], f.pm->insts_[0]->outputs[0]) << c.name;
    EXPECT_EQ(bottom.inputs[0], f.pm->insts_[3]->outputs[0]) << c.name;
    const uint32_t ua = static_cast<uint32_t>(a);
    EXPECT_EQ(top.pad_mode_, 1) << c.name;
    EXPECT_EQ(top.pad_before_, (std::vector<uint32_t>{0, ua, 0, 0})) << c.name;
    EXPECT_EQ(top.pad_after_, (std::vector<uint32_t>{0, 0, 0, 0})) << c.name;
    EXPECT_EQ(bottom.pad_mode_, 1) << c.name;
    EXPECT_EQ(bottom.pad_before_, (std::vector<uint32_t>{0, 0, 0, 0})) << c.name;
    EXPECT_EQ(bottom.pad_after_, (std::vector<uint32_t>{0, ua, 0, 0})) << c.name;
    EXPECT_EQ(top.outputs[0]->GetRealDim(), (D{1, c.s, 8, 1})) << c.name;
    EXPECT_EQ(bottom.outputs[0]->name, "Pad_bottom_h_Slice_h3/4_x_output") << c.name;

    auto& concat = As<ConcatSplitInst>(f.pm->insts_[6]);
    EXPECT_EQ(concat.direction, 3) << c.name;
    // The order matters: channel i of the stacked tensor must hold band i, so that the pooled
    // channels follow the image from top to bottom.
    EXPECT_EQ(concat.inputs, (std::vector<std::shared_ptr<Tensor>>{top.outputs[0], f.pm->insts_[1]->outputs[0],
                                                                   f.pm->insts_[2]->outputs[0], bottom.outputs[0]}))
        << c.name;
    EXPECT_EQ(concat.outputs[0]->name, "Concat_output_x") << c.name;
    EXPECT_EQ(concat.outputs[0]->GetRealDim(), (D{1, c.s, 8, 4})) << c.name;

    auto& p = As<PoolingInst>(f.pm->insts_[7]);
    EXPECT_EQ(p.inputs[0], concat.outputs[0]) << c.name;
    EXPECT_EQ(p.kernel, (std::array<uint32_t, 2>{c.kh, c.kw})) << c.name;
    // No vertical padding, because the overlap and pad rows already supply the margin: 6 rows
    // under kernel 3 give 6 - 3 + 1 = 4. The bands keep the full width, so the horizontal padding
    // stays at half the kernel.
    EXPECT_EQ(p.padding, (std::array<int32_t, 2>{0, static_cast<int32_t>(c.kw / 2)})) << c.name;
    const Tensor& before = *p.outputs[0];
    EXPECT_EQ(before.name, "Before_reshape_y") << c.name;
    // Four channels of h / 4 rows hold as many elements as the image: 4 * 8 * 4 = 128 = 16 * 8 for
    // H 16.
    EXPECT_EQ(before.GetRealDim(), (D{1, c.h / 4, 8, 4})) << c.name;
    EXPECT_TRUE(before.IsRoot()) << c.name;

    auto& reshape = As<ReshapeInst>(f.pm->insts_[8]);
    EXPECT_EQ(reshape.inputs[0], p.outputs[0]) << c.name;
    // The chain ends in the dilate's own output tensor, so instructions that read y need no
    // rewiring.
    EXPECT_EQ(reshape.outputs[0], g.y) << c.name;
    EXPECT_EQ(reshape.reshape_mode_, 6) << c.name;
    EXPECT_TRUE(reshape.GetViewMode()) << c.name;
    EXPECT_EQ(g.y->GetRealDim(), (D{1, c.h, 8, 1})) << c.name;
    EXPECT_TRUE(g.y->attributes->reduced_alignment_set) << c.name;
    EXPECT_EQ(g.y->attributes->reduced_alignment_layout, 2u) << c.name;
    for (const auto& inst : f.pm->insts_) EXPECT_EQ(inst->original_inst, g.d) << c.name << inst->name;
  }
}

TEST(PassTransformDilateInstTest, Uint8ModelInputFromDdrIsConvertedBothWays) {
  struct Case {
    const char* name;
    D dims;
    Names insts;
    bool warns;
  };
  const Case kCases[] = {
      {"3 channels", {1, 8, 8, 3}, {"convert_input_to_int8_d", "pooling_d", "convert_to_uint8_d"}, false},
      {"1 channel, H 16",
       {1, 16, 8, 1},
       {"convert_input_to_int8_d", "Slice_h0/4_d", "Slice_h1/4_d", "Slice_h2/4_d", "Slice_h3/4_d",
        "Pad_top_h_Slice_h0/4_x_int8_output_inst", "Pad_bottom_h_Slice_h3/4_x_int8_output_inst", "concat_d",
        "pooling_d", "convert_to_uint8_d", "Reshape_y"},
       true}};
  for (const Case& c : kCases) {
    DilateGraph g = MakeDilate(c.dims, 3, 3, ELEMENT_TYPE_UINT8);
    g.x->SetFeatureType(kFeatureModelInput);
    PassFixture f(kMarchQ7, {g.d});
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(RunOnce(f), 1u) << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.warns) {
      EXPECT_NE(err.find("WARNING: We recommend that replace 'ddr' with 'pyramid' for input source.\n"),
                std::string::npos)
          << c.name;
    }
    ASSERT_EQ(InstNames(f.pm->insts_), c.insts) << c.name;
    auto& in = *f.pm->insts_.front();
    EXPECT_EQ(in.inputs[0], g.x) << c.name;
    EXPECT_EQ(in.outputs[0]->name, "x_int8") << c.name;
    // The converted tensor is an internal one; the model input role must stay with x alone.
    EXPECT_FALSE(in.outputs[0]->IsModelInput()) << c.name;
    // Counted from the end of the expected list. Banded: 11 names, and a conversion and a reshape
    // follow the pooling, so it is at 8. Otherwise 3 names with just the conversion after it, so
    // it is at 1.
    const size_t pooling = c.insts.size() - (c.warns ? 3 : 2);
    auto& convert = *f.pm->insts_[pooling + 1];
    EXPECT_EQ(convert.GetType(), CONVERT_BETWEEN_INT8_AND_UINT8) << c.name;
    EXPECT_EQ(f.pm->insts_[pooling]->outputs[0], convert.inputs[0]) << c.name;
    EXPECT_EQ(convert.inputs[0]->name, c.warns ? "Convert_to_uint8_x_int8" : "MaxPooling_output_y") << c.name;
    // In the banded case a reshape still follows the conversion, so the conversion does not write
    // y itself.
    if (!c.warns) {
      EXPECT_EQ(convert.outputs[0], g.y) << c.name;
    }
  }
}

TEST(PassTransformDilateInstTest, TheRunnerReachesAFixedPoint) {
  DilateGraph g = MakeDilate({1, 16, 8, 1}, 3, 3);
  PassFixture f(kMarchQ7A, {g.d});
  pass::PassList passes{std::make_shared<pass::PassTransformDilateInst>()};
  f.pm->RunPasses(0x20, passes, nullptr, nullptr);
  // Four slices, two pads, a concat, a pooling and a reshape.
  EXPECT_EQ(f.pm->insts_.size(), 9u);
}

TEST(CloneTensorWithDimsTest, DetachedRenamedResizedWithOneShift) {
  auto source = MakeFeature("s", {1, 4, 4, 3});
  // Three different per-channel shifts, so the single shift expected in the copy can be recognised
  // as the first one, 5.
  source->SetShifts({5, 6, 7});
  // Set on the source so that the missing role in the copy shows a reset.
  source->SetAsModelOutput();
  auto copy = pass::CloneTensorWithDims("c", *source, {1, 2, 2, 3});
  EXPECT_TRUE(copy->IsRoot());
  EXPECT_NE(copy->attributes, source->attributes);
  EXPECT_EQ(copy->name, "c");
  EXPECT_EQ(copy->GetRealDim(), (D{1, 2, 2, 3}));
  EXPECT_TRUE(copy->HasUniformShift());
  EXPECT_EQ(copy->GetShifts().at(0), 5);
  EXPECT_FALSE(copy->IsModelOutput());
  EXPECT_EQ(source->GetRealDim(), (D{1, 4, 4, 3}));
}

TEST(PassTransformDilateInstDeathTest, SecondGenerationIsAnInternalError) {
  // Dims and kernel are those of a case that lowers fine on kMarchQ7A, so the march is what makes
  // these runs die.
  for (uint32_t march : {kMarchV31, kMarchV3E}) {
    DilateGraph g = MakeDilate({1, 8, 8, 3}, 3, 3);
    PassFixture f(march, {g.d});
    EXPECT_DEATH(RunOnce(f), "internal error: Only support Q7Z6") << march;
  }
}

}  // namespace
}  // namespace qxdk::testing
