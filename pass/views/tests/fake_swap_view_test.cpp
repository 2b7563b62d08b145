// Two-axis exchanges as view changes: the mode table, the new tensor and the refusals.
#include "pass/views/fake_swap_view.h"

#include <gtest/gtest.h>

#include "inst/tensor.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using testing::MakeFeature;

// The table holds the six possible exchanges of two axes out of N, H, W and C. Output extent i is
// input extent perm[i], so {0, 3, 2, 1} turns {2, 3, 4, 5} into {2, 5, 4, 3}. The extents all
// differ, so a wrong exchange cannot pass by chance.
TEST(FakeSwapViewTest, EachExchangeHasItsModeAndPrefix) {
  struct Case {
    std::vector<uint32_t> perm;
    int32_t mode;
    const char* name;
    T4<uint32_t> out;
  };
  const Case kCases[] = {
      {{0, 3, 2, 1}, 1, "FAKE_SWAP_NCWH_FOR_x", {2, 5, 4, 3}}, {{0, 2, 1, 3}, 2, "FAKE_SWAP_NWHC_FOR_x", {2, 4, 3, 5}},
      {{0, 1, 3, 2}, 3, "FAKE_SWAP_NHCW_FOR_x", {2, 3, 5, 4}}, {{1, 0, 2, 3}, 4, "FAKE_SWAP_HNWC_FOR_x", {3, 2, 4, 5}},
      {{2, 1, 0, 3}, 5, "FAKE_SWAP_WHNC_FOR_x", {4, 3, 2, 5}}, {{3, 1, 2, 0}, 6, "FAKE_SWAP_CHWN_FOR_x", {5, 3, 4, 2}},
  };
  for (const Case& c : kCases) {
    auto in = MakeFeature("x", {2, 3, 4, 5});
    auto view = MakeFakeSwapView(in, c.perm);
    // The name is a prefix chosen by the exchange followed by the name of the input tensor.
    EXPECT_EQ(view->name, c.name);
    EXPECT_EQ(view->change_kind, c.mode) << c.name;
    EXPECT_FALSE(view->GetViewMode()) << c.name << ": not a DDR layer";
    ASSERT_EQ(view->inputs.size(), 1u);
    EXPECT_EQ(view->inputs[0], in) << c.name;
    const Tensor& out = *view->outputs.at(0);
    EXPECT_EQ(out.name, "ChangeView_x") << c.name;
    EXPECT_EQ(out.GetRealDim(), c.out) << c.name;
    EXPECT_TRUE(out.IsRoot()) << c.name;
    // This compares pointers: the output needs an attribute object of its own, or setting its dims
    // would change the input as well.
    EXPECT_NE(out.attributes, in->attributes) << c.name;
    EXPECT_EQ(in->GetRealDim(), (T4<uint32_t>{2, 3, 4, 5})) << c.name << ": the input is left alone";
  }
}

// An axis index stored in the attributes has to move with its data. Index 3 becomes 0 when N and C
// change places and 1 for H and C, but stays 3 for H and W, which do not involve it.
TEST(FakeSwapViewTest, ShiftScaleAxesFollowTheExchange) {
  struct Case {
    const char* name;
    std::vector<uint32_t> perm;
    std::vector<int32_t> want;
  };
  const Case kCases[] = {
      {"N and C", {3, 1, 2, 0}, {0}}, {"H and W", {0, 2, 1, 3}, {3}}, {"H and C", {0, 3, 2, 1}, {1}}};
  for (const Case& c : kCases) {
    auto in = MakeFeature("x", {2, 3, 4, 5});
    in->attributes->shift_scale_axes = {3};
    EXPECT_EQ(MakeFakeSwapView(in, c.perm)->outputs[0]->attributes->shift_scale_axes, c.want) << c.name;
  }
}

// The reduction flags are cleared on the view, not permuted. The H and W case shows the
// difference, since exchanging the flags (0, 1, 1, 0) there would leave them as they were.
TEST(FakeSwapViewTest, OutputOfAReductionGivesAnUnreducedView) {
  struct Case {
    const char* name;
    std::vector<uint32_t> perm;
  };
  const Case kCases[] = {{"W and C", {0, 1, 3, 2}}, {"H and W", {0, 2, 1, 3}}, {"N and C", {3, 1, 2, 0}}};
  for (const Case& c : kCases) {
    auto in = MakeFeature("x", {1, 1, 1, 16});
    in->attributes->reduced_axes = T4<uint32_t>(0, 1, 1, 0);
    auto view = MakeFakeSwapView(in, c.perm);
    EXPECT_EQ(view->outputs[0]->attributes->reduced_axes, (T4<uint32_t>(0, 0, 0, 0))) << c.name;
    EXPECT_EQ(in->attributes->reduced_axes, (T4<uint32_t>(0, 1, 1, 0))) << c.name << ": the input stays reduced";
  }
}

// The output must not inherit the model output region from its input; the input keeps it.
TEST(FakeSwapViewTest, ModelOutputGivesANormalFeature) {
  auto in = MakeFeature("x", {2, 3, 4, 5});
  in->SetFeatureType(kFeatureModelOutput);
  auto view = MakeFakeSwapView(in, {0, 2, 1, 3});
  EXPECT_FALSE(view->outputs[0]->IsModelOutput());
  EXPECT_TRUE(in->IsModelOutput());
}

// This form writes into a tensor the caller supplies. The extents of 9 do not match the permuted
// {4, 3, 2, 5}, which shows that they are neither checked nor overwritten. The name still comes
// from the input.
TEST(FakeSwapViewTest, InstFormKeepsTheGivenOutput) {
  auto in = MakeFeature("x", {2, 3, 4, 5});
  auto out = MakeFeature("y", {9, 9, 9, 9});
  auto view = MakeFakeSwapViewInst(in, out, {2, 1, 0, 3});
  EXPECT_EQ(view->name, "FAKE_SWAP_WHNC_FOR_x");
  EXPECT_EQ(view->change_kind, FAKE_SWAP_BETWEEN_N_AND_W);
  EXPECT_FALSE(view->GetViewMode());
  EXPECT_EQ(view->outputs.at(0), out);
  EXPECT_EQ(out->GetRealDim(), (T4<uint32_t>{9, 9, 9, 9}));
}

// Anything but a single exchange of two axes in a four-entry permutation ends the process with
// exit code 2, hence EXPECT_EXIT with a code. {1, 0, 3, 2} is refused although it consists of two
// valid exchanges, because one view carries one mode.
TEST(FakeSwapViewDeathTest, OtherPermutationsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint32_t> perm;
  };
  const Case kCases[] = {{"identity", {0, 1, 2, 3}},       {"three axes move", {0, 2, 3, 1}},
                         {"four axes move", {1, 0, 3, 2}}, {"empty", {}},
                         {"three entries", {3, 2, 1}},     {"five entries", {0, 0, 3, 2, 1}}};
  for (const Case& c : kCases) {
    auto in = MakeFeature("x", {2, 3, 4, 5});
    auto out = MakeFeature("y", {2, 3, 4, 5});
    EXPECT_EXIT(MakeFakeSwapView(in, c.perm), ::testing::ExitedWithCode(2), "ERROR: unsupport mode!") << c.name;
    EXPECT_EXIT(MakeFakeSwapViewInst(in, out, c.perm), ::testing::ExitedWithCode(2), "ERROR: unsupport mode!")
        << c.name;
  }
}

TEST(FakeSwapViewDeathTest, InputNeedsItsMapper) {
  // CreateFeature alone leaves the tensor without dims or mapper. The permutation is a supported
  // one and the output is complete, so the input is the only cause of the abort.
  auto in = Tensor::CreateFeature("x", ELEMENT_TYPE_INT8);
  auto out = MakeFeature("y", {2, 3, 4, 5});
  EXPECT_DEATH(MakeFakeSwapView(in, {0, 2, 1, 3}), "should SetRealDimVectorAndMapper first");
  EXPECT_DEATH(MakeFakeSwapViewInst(in, out, {0, 2, 1, 3}), "should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk::pass
