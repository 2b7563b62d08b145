// Splitting reinterpreting views into the views the second-generation lowering runs: the seven
// cases with their shapes, modes, names and buffers, the marches left alone, and what the chains
// compute.
#include <gtest/gtest.h>

#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"
#include "pass/views/tests/view_evaluator.h"
#include "testsupport/pass/pass_test_support.h"
#include "testsupport/regex_escape.h"

namespace qxdk::testing {
namespace {

// Checks how a pass splits a mode 7 view, which reinterprets one shape as another, into a chain of
// views with simpler modes. A table lists input and output shapes with the expected steps; the
// tests run over it to compare the chains step by step, to send them through later passes and to
// compare computed values. Steps are in execution order, each reading the output of the one
// before, and the last writes the view's own output tensor. In the table, modes 8 and 9 take a
// scratch buffer as second input, while the axis swaps 1, 2 and 3 take none.
struct Step {
  std::string name;
  int32_t mode;
  T4<uint32_t> out;
  std::string buffer;  ///< empty: no buffer input
};

// A step keeps the number of elements, which helps when adding a row. In case 2, (1, 2, 3, 6) is
// swapped to (1, 3, 2, 6); mode 8 splits 6 channels into 3 x 2 and moves the 3 into H, giving (1,
// 9, 2, 2); a swap gives (1, 2, 9, 2), and mode 9 regroups that into (1, 6, 3, 2). Each shape
// holds 36 elements. Mode 9 steps leave C as it was, and mode 8 steps change it. name appears in
// failure messages.
struct Case {
  const char* name;
  T4<uint32_t> in;
  T4<uint32_t> out;
  std::vector<Step> steps;
};

// x is the view's input, V its name.
const std::vector<Case> kCases = {
    {"case 1: C kept", {2, 3, 4, 5}, {6, 1, 4, 5}, {{"V", 9, {6, 1, 4, 5}, "Buf_for_x"}}},
    {"case 2: C splits into W and C",
     {1, 2, 3, 6},
     {1, 6, 3, 2},
     {{"FAKE_SWAP_NWHC_FOR_x", 2, {1, 3, 2, 6}, ""},
      {"split_wc_reshapeV", 8, {1, 9, 2, 2}, "Buf_for_ChangeView_x"},
      {"FAKE_SWAP_NWHC_FOR_ChangeView_x", 2, {1, 2, 9, 2}, ""},
      {"final_reshapeV", 9, {1, 6, 3, 2}, "Buf_for_ChangeView_ChangeView_x"}}},
    {"case 3: W and C combine into C",
     {1, 2, 3, 4},
     {1, 2, 1, 12},
     {{"FAKE_SWAP_NWHC_FOR_x", 2, {1, 3, 2, 4}, ""},
      {"combine_wc_reshapeV", 8, {1, 1, 2, 12}, "Buf_for_ChangeView_x"},
      {"final_reshapeV", 9, {1, 2, 1, 12}, "Buf_for_ChangeView_x"}}},
    {"case 4: W splits into W and C",
     {1, 2, 6, 1},
     {1, 2, 3, 2},
     {{"FAKE_SWAP_NCWH_FOR_x", 1, {1, 1, 6, 2}, ""},
      {"split_wc_reshapeV", 9, {1, 3, 2, 2}, "Buf_for_ChangeView_x"},
      {"FAKE_SWAP_NCWH_FOR_ChangeView_x", 1, {1, 2, 2, 3}, ""},
      {"FAKE_SWAP_NHCW_FOR_ChangeView_ChangeView_x", 3, {1, 2, 3, 2}, ""}}},
    {"case 5: W and C combine into W",
     {1, 2, 3, 2},
     {1, 2, 6, 1},
     {{"FAKE_SWAP_NWHC_FOR_x", 2, {1, 3, 2, 2}, ""},
      {"FAKE_SWAP_NHCW_FOR_ChangeView_x", 3, {1, 3, 2, 2}, ""},
      {"combine_wc_reshapeV", 9, {1, 1, 6, 2}, "Buf_for_ChangeView_ChangeView_x"},
      {"FAKE_SWAP_NCWH_FOR_ChangeView_ChangeView_x", 1, {1, 2, 6, 1}, ""}}},
    {"case 6: fold through N and C",
     {1, 2, 3, 4},
     {4, 1, 3, 2},
     {{"V", 9, {6, 1, 1, 4}, "Buf_for_x"},
      {"unfold_c_for_V", 8, {12, 1, 1, 2}, "Buf_for_x_Fold"},
      {"unfold_nhw_for_V", 9, {4, 1, 3, 2}, "Buf_for_ouput_unfold_c_for_x_Fold"}}},
    {"case 7 with N = 1",
     {1, 2, 4, 6},
     {1, 2, 12, 2},
     {{"FAKE_SWAP_NWHC_FOR_x", 2, {1, 4, 2, 6}, ""},
      {"split_hc_reshapeV", 8, {1, 12, 2, 2}, "Buf_for_ChangeView_x_output"},
      {"FAKE_SWAP_NWHC_FOR_ChangeView_x_output", 2, {1, 2, 12, 2}, ""},
      {"split_nh_reshapeV", 9, {1, 2, 12, 2}, "Buf_for_ChangeView_ChangeView_x_output"}}},
    {"case 7 with N = 2",
     {2, 1, 4, 6},
     {2, 1, 12, 2},
     {{"combine_nh_reshapeV", 9, {1, 2, 4, 6}, "Buf_for_x"},
      {"FAKE_SWAP_NWHC_FOR_x", 2, {1, 4, 2, 6}, ""},
      {"split_hc_reshapeV", 8, {1, 12, 2, 2}, "Buf_for_ChangeView_x_output"},
      {"FAKE_SWAP_NWHC_FOR_ChangeView_x_output", 2, {1, 2, 12, 2}, ""},
      {"split_nh_reshapeV", 9, {2, 1, 12, 2}, "Buf_for_ChangeView_ChangeView_x_output"}}},
};

// Runs the table on three marches with the same expected chain for each, so the split does not
// depend on which of them is chosen.
TEST(PassSplitViewInstTest, SevenCases) {
  for (uint32_t march : {kMarchV31, kMarchV3E, kMarchV3S}) {
    for (const Case& c : kCases) {
      auto x = MakeFeature("x", c.in);
      auto y = MakeFeature("y", c.out);
      auto producer = MakeTestInst(CONV, "producer", {MakeFeature("p", c.in)}, {x});
      auto view = MakeChangeViewInst("V", x, y, 7);
      auto reader = MakeTestInst(CONV, "reader", {y}, {MakeFeature("z", c.out)});
      PassFixture f(march, {producer, view, reader});
      pass::PassSplitViewInst().Run(*f.pm);
      const auto& insts = f.pm->insts_;
      // Producer and reader account for the 2. A wrong length stops the test before the indexing
      // below.
      ASSERT_EQ(insts.size(), c.steps.size() + 2) << c.name;
      EXPECT_EQ(insts.front(), producer) << c.name;
      EXPECT_EQ(insts.back(), reader) << c.name;
      EXPECT_EQ(insts[1]->inputs.at(0), x) << c.name;
      EXPECT_EQ(insts[insts.size() - 2]->outputs.at(0), y) << c.name << ": the chain ends in the view's output";
      EXPECT_EQ(reader->inputs[0], y) << c.name;
      // The pass rewrites the list but does not report it in this counter, unlike the passes that
      // split or merge transposes.
      EXPECT_EQ(f.pm->num_changes_, 0u) << c.name;
      for (size_t s = 0; s < c.steps.size(); ++s) {
        const Step& want = c.steps[s];
        const std::string at = std::string(c.name) + ", step " + std::to_string(s);
        // Step s stands at s + 1, after the producer. The reference cast throws if the instruction
        // there is not a view.
        const auto& got = dynamic_cast<const ChangeViewInst&>(*insts[s + 1]);
        EXPECT_EQ(got.name, want.name) << at;
        EXPECT_EQ(got.change_kind, want.mode) << at;
        EXPECT_EQ(got.outputs.at(0)->GetRealDim(), want.out) << at;
        EXPECT_FALSE(got.GetViewMode()) << at;
        if (s > 0) {
          EXPECT_EQ(got.inputs.at(0), insts[s]->outputs.at(0)) << at << ": reads the step before";
        }
        // A swap must have no second input, so the buffer checks below do not apply to it.
        if (want.buffer.empty()) {
          EXPECT_EQ(got.inputs.size(), 1u) << at;
          continue;
        }
        ASSERT_EQ(got.inputs.size(), 2u) << at;
        const Tensor& buffer = *got.inputs[1];
        // Buffer names may repeat within a chain, as in case 3, where both reshapes expect
        // Buf_for_ChangeView_x. A buffer is therefore identified by its place in the inputs and
        // not by its name.
        EXPECT_EQ(buffer.name, want.buffer) << at;
        EXPECT_EQ(buffer.GetRealDim(), got.inputs[0]->GetRealDim()) << at << ": the buffer has the input's shape";
        EXPECT_EQ(buffer.attributes->real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3})) << at;
        EXPECT_EQ(buffer.GetTensorType(), kTensorSramBuffer) << at << ": the view's own scratch, not a feature";
        // A step can be the original view itself, given a new mode, and it is then not its own
        // origin. Steps that are new instructions must point back to it.
        if (&got != view.get()) {
          EXPECT_EQ(got.original_inst, view) << at;
        }
      }
    }
  }
}

// The buffers are written by the views' own lowering only: as features that no instruction
// writes, the reorder of the instruction list would never find their views ready and the batch
// grouping would find them in no group. Every tensor of a chain keeps one shift for each of its
// channels, as its input had.
TEST(PassSplitViewInstTest, ChainsPassTheSchedulingAndTheBatchGrouping) {
  // x is a model input here, so the list needs no producer, and a second reader of x stands beside
  // the chain. The list after the split is already in a valid order, and the reorder has to return
  // the same names in the same order.
  for (const Case& c : kCases) {
    auto x = MakeFeature("x", c.in);
    x->SetFeatureType(kFeatureModelInput);
    x->SetInputIndex(0);
    x->SetShifts(std::vector<int8_t>(c.in.c, 4));
    auto y = MakeFeature("y", c.out);
    y->SetShifts(std::vector<int8_t>(c.out.c, 4));
    auto view = MakeChangeViewInst("V", x, y, 7);
    auto reader = MakeTestInst(ELEMENTWISE, "reader", {y}, {MakeFeature("z", c.out)});
    auto other = MakeTestInst(ELEMENTWISE, "other", {x}, {MakeFeature("w", c.in)});
    PassFixture f(kMarchV31, {view, reader, other});
    pass::PassSplitViewInst().Run(*f.pm);
    // A copy of the list before the reorder, used both as the expected order and to visit the
    // outputs afterwards.
    const std::vector<std::shared_ptr<Inst>> split = f.pm->insts_;
    pass::PassReorderHeterogeneousLayers().Run(*f.pm);
    EXPECT_EQ(InstNames(f.pm->insts_), InstNames(split)) << c.name;
    pass::PassInitializeDynamicNSourceFeatureId().Run(*f.pm);
    for (const auto& inst : split) {
      for (const auto& t : inst->outputs) {
        // Looks at outputs alone: the scratch buffers appear as inputs of the views and are not
        // expected to belong to a group.
        EXPECT_NE(t->attributes->batch_mark, -1) << c.name << ": " << t->name << " is in a batch group";
        const std::vector<int8_t>& shifts = t->attributes->shifts;
        // A single shift holds for the whole tensor and needs no count. The outputs of reader and
        // other are not part of the chain and were given no shifts by this test.
        if (inst == reader || inst == other || shifts.size() == 1) continue;
        // The count has to follow C along the chain: in case 3 the input has 4 channels, but the
        // tensors after the combining step have 12.
        EXPECT_EQ(shifts, std::vector<int8_t>(t->GetShiftScaleSize(), 4)) << c.name << ": " << t->name;
      }
    }
  }
}

// Shapes that fit do not prove that elements land in the right place, because a missing swap
// around a regrouping can give the same shape with another order. The values of the unsplit view
// are the reference.
TEST(PassSplitViewInstTest, ChainsKeepTheElementOrder) {
  for (const Case& c : kCases) {
    auto x = MakeFeature("x", c.in);
    auto y = MakeFeature("y", c.out);
    auto view = MakeChangeViewInst("V", x, y, 7);
    TensorValues inputs;
    inputs[x.get()] = DistinctValues(*x, 0);
    // Evaluated before the pass, which may change the view object itself.
    const TensorValues before = EvaluateDataMoves({view}, inputs);
    PassFixture f(kMarchV31, {view});
    pass::PassSplitViewInst().Run(*f.pm);
    const TensorValues after = EvaluateDataMoves(f.pm->insts_, inputs);
    ASSERT_TRUE(after.count(y.get())) << c.name;
    EXPECT_EQ(after.at(y.get()), before.at(y.get())) << c.name;
  }
}

// The shapes of the first part are those of case 3, which the later marches split into three
// steps, so it is the march that stops the pass here.
TEST(PassSplitViewInstTest, FirstGenerationAndOtherViewsAreLeftAlone) {
  for (uint32_t march : {kMarchQ7, kMarchQ7A}) {
    auto view = MakeChangeViewInst("V", MakeFeature("x", {1, 2, 3, 4}), MakeFeature("y", {1, 2, 1, 12}), 7);
    const std::vector<std::shared_ptr<Inst>> insts{view};
    PassFixture f(march, insts);
    pass::PassSplitViewInst().Run(*f.pm);
    EXPECT_EQ(f.pm->insts_, insts);
    EXPECT_EQ(view->change_kind, 7);
    EXPECT_EQ(view->inputs.size(), 1u);
  }
  // On a march that does split, views in modes 2 and 9 pass through untouched; just mode 7 asks
  // for a split.
  auto swap = MakeChangeViewInst("swap", MakeFeature("a", {1, 2, 3, 4}), MakeFeature("b", {1, 3, 2, 4}), 2);
  auto keep = MakeChangeViewInst("keep", MakeFeature("c", {1, 2, 3, 4}), MakeFeature("d", {2, 1, 3, 4}), 9);
  const std::vector<std::shared_ptr<Inst>> insts{swap, keep};
  PassFixture f(kMarchV31, insts);
  pass::PassSplitViewInst().Run(*f.pm);
  EXPECT_EQ(f.pm->insts_, insts);
  // A mode 9 view that was there before the pass does not receive a scratch buffer from it.
  EXPECT_EQ(keep->inputs.size(), 1u);
}

// Each block breaks one precondition of the split: a single input, known dimensions on the input,
// and matching N x H where W x C agrees.
TEST(PassSplitViewInstDeathTest, Failures) {
  // Builds the fixture inside the call, so that both setup and pass run within the death test's
  // statement.
  const auto run = [](std::shared_ptr<Inst> view) {
    PassFixture f(kMarchV31, {std::move(view)});
    pass::PassSplitViewInst().Run(*f.pm);
  };
  {
    auto view = MakeChangeViewInst("V", MakeFeature("x"), MakeFeature("y"), 7);
    view->inputs.push_back(MakeFeature("extra"));
    // This check has no text of its own, so the pattern expects the line to end right after the
    // prefix.
    EXPECT_DEATH(run(view), "internal error: \n");
  }
  {
    // Created without dimensions, unlike the tensors from MakeFeature, so the pass has no shape
    // from which to choose a case.
    auto x = Tensor::CreateFeature("x", ELEMENT_TYPE_INT8);
    auto view = MakeChangeViewInst("V", x, MakeFeature("y"), 7);
    EXPECT_DEATH(run(view), testsupport::RegexEscape("should SetRealDimVectorAndMapper first"));
  }
  {
    // W x C is 24 on both sides, so case 7, but the output's N x H is 4 where the input's is 2.
    auto view = MakeChangeViewInst("V", MakeFeature("x", {1, 2, 4, 6}), MakeFeature("y", {1, 4, 12, 2}), 7);
    EXPECT_DEATH(run(view), testsupport::RegexEscape("dimension mismatch!"));
  }
}

}  // namespace
}  // namespace qxdk::testing
