// The tensor and instruction builders of the softmax lowerings.
#include "pass/graph/softmax_builders.h"

#include <gtest/gtest.h>

#include "inst/view_insts.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// Takes one shift per channel, so a test can give the channels different shifts, which SetShift
// with its single value cannot.
std::shared_ptr<Tensor> MakeShiftedFeature(const std::string& name, const T4<uint32_t>& dims,
                                           std::vector<int8_t> shifts) {
  auto t = MakeFeature(name, dims);
  t->SetShifts(std::move(shifts));
  return t;
}

TEST(SoftmaxBuildersTest, TensorBuildersDeriveDetachedRootsFromTheTemplate) {
  // The template differs from a plain int8 feature in its type, its role and its shifts, so any of
  // these carried over by mistake would show in the derived tensor.
  auto y = MakeFeature("y", {1, 8, 8, 4}, ELEMENT_TYPE_FLOAT32);
  y->SetFeatureType(kFeatureModelOutput);
  // One value fills all 4 channels, hence the four fives expected below.
  y->SetShift(5);

  auto f2 = pass::MakeInt8TensorFrom(*y, "F2_", {1, 8, 8, 2});
  EXPECT_TRUE(f2->IsRoot());
  EXPECT_EQ(f2->name, "F2_y");
  EXPECT_EQ(f2->GetRealDim(), T4<uint32_t>(1, 8, 8, 2));
  EXPECT_EQ(f2->GetElementType(), uint32_t{ELEMENT_TYPE_INT8});
  EXPECT_TRUE(f2->GetShifts().empty());
  EXPECT_EQ(f2->GetLayout(), y->GetLayout());
  EXPECT_FALSE(f2->IsModelOutput()) << "the new tensor is a normal feature";
  EXPECT_NE(f2->attributes, y->attributes) << "own attributes";
  EXPECT_NE(f2->id, y->id);
  EXPECT_TRUE(y->IsModelOutput()) << "the template keeps its role";
  EXPECT_EQ(y->GetShifts(), std::vector<int8_t>(4, 5)) << "the template keeps its shifts";

  // Unlike the int8 builder, this one keeps the template's element type; the shifts are dropped
  // all the same.
  auto same = pass::MakeTensorFrom(*y, "T_", {1, 2, 2, 2});
  EXPECT_EQ(same->GetElementType(), uint32_t{ELEMENT_TYPE_FLOAT32});
  EXPECT_TRUE(same->GetShifts().empty());

  auto x = MakeShiftedFeature("x", {1, 2, 2, 3}, {3, 4, 4});
  // The new tensor has one channel and so one shift: 3, the first of the template's 3, 4, 4.
  auto shifted = pass::MakeInt8TensorWithShiftFrom(*x, "S_", {1, 2, 2, 1});
  EXPECT_EQ(shifted->attributes->shifts, std::vector<int8_t>{3});

  auto unshifted = MakeFeature("u", {1, 2, 2, 3});
  // A template without shifts is an error here and does not quietly give a tensor without them.
  EXPECT_THROW(pass::MakeInt8TensorWithShiftFrom(*unshifted, "S_", {1, 2, 2, 1}), std::out_of_range);
}

// The builders name an instruction by a prefix and its output tensor's name, and some also set the
// output's kind. The later lowering tests find instructions by these names, so changing a prefix
// breaks them too.
TEST(SoftmaxBuildersTest, InstBuildersNameAndSetTheirInsts) {
  auto in = MakeFeature("in", {1, 4, 6, 48});
  auto argmax = MakeFeature("am", {1, 4, 6, 2});
  auto max = pass::MakeChannelMaxInst(in, argmax);
  EXPECT_EQ(max->name, "MAX_am");
  // Taken from the input's channel count: all 48 channels form a single group.
  EXPECT_EQ(max->channel_per_group, 48u);
  EXPECT_EQ(max->return_choice, ChannelMaxInst::INDEX_AND_VALUE);
  EXPECT_EQ(max->group_number, 1u);
  EXPECT_EQ(max->class_offset, 0);
  EXPECT_EQ(max->run_length_encoding, 0);
  EXPECT_EQ(argmax->attributes->output_kind, 5u);

  // Folding puts two neighbouring columns into one: 6 columns of 2 channels become 3 columns of 4.
  auto folded = MakeFeature("fd", {1, 4, 3, 4});
  auto fold = pass::MakeFoldArgmaxResultInst(argmax, folded);
  EXPECT_EQ(fold->name, "FoldW_fd");
  EXPECT_EQ(fold->GetType(), FOLD_ARGMAX_RESULT);
  EXPECT_EQ(fold->inputs, std::vector<std::shared_ptr<Tensor>>{argmax});
  EXPECT_EQ(fold->outputs, std::vector<std::shared_ptr<Tensor>>{folded});

  // The opposite direction: 3 columns of 4 channels become 6 of 2, so the width factor is 2 and
  // the height factor stays 1.
  auto unfold = pass::MakeUnfoldWidthReshapeInst(folded, MakeFeature("uf", {1, 4, 6, 2}));
  EXPECT_EQ(unfold->name, "2Cto2W_uf");
  EXPECT_EQ(GetLayoutConvertModeName(unfold->reshape_mode_), "FROM_1x1x2C_TO_1x2xC_CONSECUTIVE");
  EXPECT_EQ(unfold->factor_h_, 1u);
  EXPECT_EQ(unfold->factor_w_, 2u);

  auto a = MakeFeature("a");
  auto s = MakeFeature("s");
  auto y = MakeFeature("y");
  auto div = pass::MakeSoftmaxDivSumInst(a, s, y, true);
  EXPECT_EQ(div->name, "DIV_y");
  // The order matters: the numerator comes first, then the sum it is divided by.
  EXPECT_EQ(div->inputs, (std::vector<std::shared_ptr<Tensor>>{a, s}));
  EXPECT_TRUE(div->max_value_only_);
  EXPECT_EQ(y->attributes->output_kind, 1u);

  auto lut_out = MakeFeature("lo");
  // Starts at a value other than 0, so that the builder's reset to 0 can be seen.
  lut_out->SetOutputKind(3);
  std::vector<int8_t> table(256);
  // Entry 0 holds -128 and entry 255 holds 127. No value occurs twice, so a moved or lost entry
  // would show in the comparison.
  for (int i = 0; i < 256; ++i) table[i] = static_cast<int8_t>(i - 128);
  for (uint32_t in_type : {ELEMENT_TYPE_INT8, ELEMENT_TYPE_INT32}) {
    auto lut = pass::MakeLutStepwiseFitInst(MakeFeature("li", {1, 4, 4, 16}, in_type), lut_out, table);
    EXPECT_EQ(lut->name, "LUT_lo");
    EXPECT_EQ(lut->stepwise_values_, table);
    EXPECT_TRUE(lut->boundary_table_.empty());
    EXPECT_EQ(lut->fit_mode_, 0u);
    EXPECT_EQ(lut_out->attributes->output_kind, 0u);
  }
}

// Wrong element types of the input or the output are reported as errors with exit code 2, and the
// report comes although the table is empty. A missing shape is a failed check instead, matched by
// EXPECT_DEATH.
TEST(SoftmaxBuildersDeathTest, LookupTableRefusesOtherElementTypes) {
  EXPECT_EXIT(pass::MakeLutStepwiseFitInst(MakeFeature("li", {1, 4, 4, 16}, ELEMENT_TYPE_INT16), MakeFeature("lo"), {}),
              ::testing::ExitedWithCode(2),
              "ERROR: stepwise fit layer can only have input of int8 and int32, but recevie int16");
  EXPECT_EXIT(pass::MakeLutStepwiseFitInst(MakeFeature("li"), MakeFeature("lo", {1, 4, 4, 16}, ELEMENT_TYPE_INT32), {}),
              ::testing::ExitedWithCode(2), "ERROR: stepwise fit layer can only have int8 output, but recevie int32");
  // Created directly and given no shape, so the builder has no channel count to read.
  auto no_dims = Tensor::CreateFeature("nd", ELEMENT_TYPE_INT8);
  EXPECT_DEATH(pass::MakeChannelMaxInst(no_dims, MakeFeature("o")), "should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk::testing
