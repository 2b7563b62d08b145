// The native layout of model inputs and outputs in DDR: conversions, the hand-over of execution
// records, the NCHW refusal of the first generation, the layout checks and the second
// generation's DDR-layer fixes.
#include <gtest/gtest.h>

#include "common/layout_helpers.h"
#include "inst/model_io_tensors.h"
#include "inst/view_insts.h"
#include "pass/graph/native_layout.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using pass::PassList;

// A model tensor of extent 1x5x5x3 whose alignment is `aligned` and which needs 1x1x1x1 for
// loads and stores.
std::shared_ptr<Tensor> ModelTensor(const std::string& name, int32_t role, const T4<uint32_t>& aligned,
                                    uint32_t element_type = ELEMENT_TYPE_INT8) {
  auto t = MakeFeature(name, {1, 5, 5, 3}, element_type);
  t->SetFeatureType(role);
  if (role == kFeatureModelOutput) t->SetOutputIndex(0);
  t->attributes->min_loadstore_alignment = {1, 1, 1, 1};
  t->attributes->min_sram_layout_alignment = {1, 1, 1, 1};
  t->SetAlignedDim(aligned);
  t->SetDdrDim(aligned);
  return t;
}

std::shared_ptr<Tensor> CompactOutput() { return ModelTensor("out", kFeatureModelOutput, {1, 5, 5, 3}); }

// A change of view that works as a DDR layer and cuts its input into its output.
class ViewChange : public ChangeViewInst {
 public:
  using ChangeViewInst::ChangeViewInst;
  bool GetViewMode() const override { return view_mode != 0; }
  bool IsJoining() const override { return false; }
};

// A concat that works as a DDR layer while its view mode is set.
class ViewConcat : public ConcatSplitInst {
 public:
  using ConcatSplitInst::ConcatSplitInst;
  bool GetViewMode() const override { return view_mode != 0; }
  bool IsJoining() const override { return inputs.size() >= 2; }
};

TEST(PassDetermineNativeLayoutInDDRTest, WideModelInputGetsACompactCopyAndItsRecords) {
  auto in = ModelTensor("in", kFeatureModelInput, {1, 8, 8, 16});
  auto conv = MakeTestInst(CONV, "conv", {in}, {CompactOutput()});
  PassFixture f(kMarchV31, {conv});
  f.options.output_native_mode = {ANY};
  f.tensor_map[in] = {{1, 2, 3}};
  PassList passes{std::make_shared<pass::PassDetermineNativeLayoutInDDR>()};
  f.pm->RunPasses(0x20, passes, &f.tensor_map, nullptr);

  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"reduce_alignment_of_in", "conv"}));
  const std::shared_ptr<Inst>& move = f.pm->insts_[0];
  EXPECT_EQ(move->original_inst, conv);
  EXPECT_EQ(move->outputs[0], in);
  EXPECT_FALSE(in->IsModelInput()) << "the accelerator's tensor is an ordinary one now";
  const std::shared_ptr<Tensor>& copy = move->inputs[0];
  EXPECT_TRUE(copy->IsModelInput());
  EXPECT_EQ(GetModelInputTensors(f.pm->insts_), std::vector<Tensor*>{copy.get()});
  ASSERT_EQ(f.tensor_map.size(), 1u);
  EXPECT_EQ(f.tensor_map.begin()->first, copy) << "the records follow the model input";
  EXPECT_EQ(f.tensor_map.begin()->second, (std::vector<pass::ExecutionRecord>{{1, 2, 3}}));
}

TEST(PassDetermineNativeLayoutInDDRTest, NothingToDoCountsNothing) {
  for (int32_t source : {kInputFromDdr, kInputFromResizer}) {
    // A compact input from DDR needs no conversion; a wide one from the resizer is not offered.
    auto in = ModelTensor("in", kFeatureModelInput,
                          source == kInputFromDdr ? T4<uint32_t>{1, 5, 5, 3} : T4<uint32_t>{1, 8, 8, 16});
    in->SetInputSource(source);
    auto conv = MakeTestInst(CONV, "conv", {in}, {CompactOutput()});
    PassFixture f(kMarchV31, {conv});
    f.options.output_native_mode = {ANY};
    f.knobs().decided_native = {"in"};
    pass::PassDetermineNativeLayoutInDDR pass;
    pass.Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, source == kInputFromDdr ? 1u : 0u) << "only the march's decision counts";
    EXPECT_EQ(InstNames(f.pm->insts_), std::vector<std::string>{"conv"});
    EXPECT_EQ(in->attributes->native_layout_pending, source == kInputFromDdr);
    f.pm->num_changes_ = 0;
    pass.Run(*f.pm);
    EXPECT_EQ(f.pm->num_changes_, 0u);
  }
}

TEST(PassDetermineNativeLayoutInDDRTest, FirstGenerationRefusesNchwInputs) {
  struct Case {
    uint32_t march;
    const char* want;  // null: no refusal
  };
  const Case kCases[] = {{kMarchQ7, "^ERROR: VELNA does not support --input-layout NCHW\n$"},
                         {kMarchQ7A, "^ERROR: VELNA2 does not support --input-layout NCHW\n$"}};
  for (const Case& c : kCases) {
    auto in = ModelTensor("in", kFeatureModelInput, {1, 8, 8, 16});
    PassFixture f(c.march, {MakeTestInst(CONV, "conv", {in}, {MakeFeature("out")})});
    f.options.input_native_mode = {ANY, NCHW};
    pass::PassDetermineNativeLayoutInDDR pass;
    EXPECT_EXIT(pass.Run(*f.pm), ::testing::ExitedWithCode(2), c.want);
  }
  // Without accelerator instructions nothing is converted and nothing refused.
  auto in = ModelTensor("in", kFeatureModelInput, {1, 8, 8, 16});
  PassFixture f(kMarchQ7, {MakeTestInst(SOFTMAX_DIV_SUM, "cpu", {in}, {CompactOutput()})});
  f.options.input_native_mode = {NCHW};
  f.options.output_native_mode = {ANY};
  pass::PassDetermineNativeLayoutInDDR pass;
  pass.Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

TEST(CheckNativeLayoutsTest, ElementSizeSeriesNeedsItsNativeLayout) {
  constexpr uint32_t kSeriesOne = 150;
  struct Case {
    uint32_t march;
    uint32_t element_type;
    uint32_t want_layout;
  };
  const Case kCases[] = {
      {kMarchV31, ELEMENT_TYPE_INT8, 202},  {kMarchV31, ELEMENT_TYPE_INT16, 333},
      {kMarchV31, ELEMENT_TYPE_INT32, 334}, {kMarchV31, ELEMENT_TYPE_INT64, 531},
      {kMarchV3E, ELEMENT_TYPE_INT8, 199},  {kMarchV3E, ELEMENT_TYPE_INT16, 200},
      {kMarchV3E, ELEMENT_TYPE_INT32, 448}, {kMarchV3E, ELEMENT_TYPE_FLOAT64, 531},
  };
  const T4<uint32_t> aligned = T4<uint32_t>{1, 5, 5, 3}.AlignCeil(GetLayoutBlockShape(kSeriesOne));
  for (const Case& c : kCases) {
    const std::string name = MarchDisplayName(c.march) + std::string(" element type ") + std::to_string(c.element_type);
    auto make = [&](uint32_t native_layout) {
      auto t = ModelTensor("out", kFeatureModelOutput, aligned, c.element_type);
      t->attributes->layout = kSeriesOne;
      t->attributes->min_sram_layout_alignment = GetLayoutBlockShape(kSeriesOne);
      t->attributes->reduced_alignment_set = true;
      t->attributes->reduced_alignment_layout = native_layout;
      return t;
    };
    PassFixture f(c.march);
    f.knobs().series_one_layouts = {kSeriesOne};
    auto good = make(c.want_layout);
    pass::CheckNativeLayouts(*f.pm, {good.get()}, {NHWC});
    auto wrong = make(c.want_layout == 531 ? 202 : 531);
    EXPECT_DEATH(pass::CheckNativeLayouts(*f.pm, {wrong.get()}, {NHWC}), "wrong native layout in ddr") << name;
  }
}

TEST(CheckNativeLayoutsTest, RequestedModeFailures) {
  PassFixture f(kMarchV31);
  auto extra = ModelTensor("extra", kFeatureModelOutput, {1, 8, 8, 16});
  EXPECT_DEATH(pass::CheckNativeLayouts(*f.pm, {extra.get()}, {NHWC}),
               "F[0-9]+\\(extra\\) has extra alignment, real_dim=1x5x5x3, aligned_dim=1x8x8x16, "
               "min_sram_layout_alignment=1x1x1x1");
  f.knobs().cannot_be_native = {"extra"};
  pass::CheckNativeLayouts(*f.pm, {extra.get()}, {NHWC});  // may not be native: skipped

  auto not_native = ModelTensor("plain", kFeatureModelOutput, {1, 5, 5, 3});
  not_native->attributes->layout = 150;
  not_native->SetAlignedDim(T4<uint32_t>{1, 5, 5, 3}.AlignCeil(GetLayoutBlockShape(150)));
  not_native->attributes->min_sram_layout_alignment = GetLayoutBlockShape(150);
  EXPECT_DEATH(pass::CheckNativeLayouts(*f.pm, {not_native.get()}, {NHWC}), "should be NHWC native layout in DDR");
  f.knobs().allowed_io_layouts = {0};
  EXPECT_DEATH(pass::CheckNativeLayouts(*f.pm, {not_native.get()}, {ANY}), "has invalid layout as DDR input");
  not_native->attributes->native_exemption_e = true;
  pass::CheckNativeLayouts(*f.pm, {not_native.get()}, {ANY});  // exempt from the checks

  auto padded = ModelTensor("padded", kFeatureModelOutput, {1, 5, 5, 3});
  padded->SetDdrPadding({8, 0, 0, 0});
  EXPECT_DEATH(pass::CheckNativeLayouts(*f.pm, {padded.get()}, {ANY}), "internal error")
      << "left plus right padding off the width granule";
  padded->SetDdrPadding({8, 0, 8, 0});
  pass::CheckNativeLayouts(*f.pm, {padded.get()}, {ANY});
}

TEST(PassDetermineNativeLayoutInDDRTest, NativeInputOfAChangeViewIsMovedFirst) {
  auto in = ModelTensor("in", kFeatureModelInput, {1, 5, 5, 3});
  in->attributes->reduced_alignment_set = true;
  auto early = MakeTestInst(CONV, "early", {in}, {MakeFeature("e")});
  auto viewed = MakeFeature("viewed", {1, 5, 5, 3});
  auto view = std::make_shared<ViewChange>("view", in, viewed, 1);
  auto late = MakeTestInst(CONV, "late", {in, viewed}, {CompactOutput()});
  PassFixture f(kMarchV31, {early, view, late});
  f.options.output_native_mode = {ANY};
  pass::PassDetermineNativeLayoutInDDR pass;
  pass.Run(*f.pm);
  EXPECT_EQ(f.pm->num_changes_, 1u);
  EXPECT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"early", "MV_in", "view", "late"}));
  const std::shared_ptr<Tensor> copy = f.pm->insts_[1]->outputs[0];
  EXPECT_EQ(f.pm->insts_[1]->original_inst, view);
  EXPECT_EQ(early->inputs[0], in) << "readers before the view keep the model input";
  EXPECT_EQ(view->inputs[0], copy);
  EXPECT_EQ(late->inputs[0], copy);
  EXPECT_FALSE(copy->IsModelInput());
  EXPECT_TRUE(viewed->SharesDdr()) << "the view's part aliases the copy";
}

TEST(PassDetermineNativeLayoutInDDRTest, ConcatWritingANativeModelOutputIsExecuted) {
  for (size_t inputs : {1u, 2u}) {
    std::vector<std::shared_ptr<Tensor>> parts;
    std::vector<std::shared_ptr<Inst>> insts;
    for (size_t i = 0; i < inputs; ++i) {
      auto src = ModelTensor("src" + std::to_string(i), kFeatureModelInput, {1, 5, 5, 3});
      parts.push_back(MakeFeature("part" + std::to_string(i), {1, 5, 5, 3}));
      insts.push_back(MakeTestInst(CONV, "conv" + std::to_string(i), {src}, {parts.back()}));
    }
    auto out = ModelTensor("out", kFeatureModelOutput, {1, 5, 5, 3});
    out->attributes->reduced_alignment_set = true;
    auto concat = std::make_shared<ViewConcat>("concat", 3, parts, std::vector{out}, std::vector<int32_t>{3});
    concat->view_mode = 1;
    insts.push_back(concat);
    PassFixture f(kMarchV31, insts);
    f.options.output_native_mode = {ANY};
    pass::PassDetermineNativeLayoutInDDR pass;
    pass.Run(*f.pm);
    EXPECT_EQ(concat->view_mode, inputs == 1 ? 1 : 0) << inputs << " input(s)";
  }
}

}  // namespace
}  // namespace qxdk::testing
