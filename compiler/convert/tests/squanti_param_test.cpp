// The scale-quantisation record as converters hand it to instructions: what stays empty, and
// that every instruction holds its own copy with the texts carried along.
#include <gtest/gtest.h>

#include "inst/all_insts.h"

namespace qxdk {
namespace {

// Fills a kernel::SQuantiParam, hands it to elementwise instructions through SetSQuantiParam and
// reads it back through sq_param. Add supplies a small instruction with two inputs and one output,
// since the tests need only something that can hold the record. Together they show that unfilled
// lists arrive empty and that later changes, to the source or to another instruction's record, do
// not spread.
std::shared_ptr<ElementwiseInst> Add(const std::string& name) {
  return MakeElementwiseInst(name, 0, {Tensor::CreateDefaultFeature("a"), Tensor::CreateDefaultFeature("b")},
                             Tensor::CreateDefaultFeature("o"));
}

TEST(SQuantiParamTest, OnlyTheFilledListsArrive) {
  kernel::SQuantiParam p;
  // A new record starts with its eight lists empty, so whatever is filled after the hand-over was
  // put there by the lines below.
  EXPECT_TRUE(p.accu_right_shift.empty() && p.output_scale.empty() && p.output_right_shift.empty() &&
              p.sumin_scale.empty() && p.sumin_left_shift.empty() && p.bias_left_shift.empty() &&
              p.input_scale.empty() && p.input_left_shift.empty());
  p.accu_right_shift = {4};
  p.output_scale = {1000, 2000};
  p.output_right_shift = {7};
  auto inst = Add("e");
  inst->SetSQuantiParam(p);
  const kernel::SQuantiParam& q = *inst->sq_param;
  EXPECT_EQ(q.accu_right_shift, std::vector<int8_t>{4});
  EXPECT_EQ(q.output_scale, (std::vector<int32_t>{1000, 2000}));
  EXPECT_EQ(q.output_right_shift, std::vector<int8_t>{7});
  EXPECT_TRUE(q.sumin_scale.empty());
  EXPECT_TRUE(q.sumin_left_shift.empty());
  EXPECT_TRUE(q.bias_left_shift.empty());
  EXPECT_TRUE(q.input_scale.empty());
  EXPECT_TRUE(q.input_left_shift.empty());
}

TEST(SQuantiParamTest, OneRecordGivesEveryInstructionItsOwnCopy) {
  kernel::SQuantiParam p;
  p.output_scale = {5};
  p.input_left_shift = {1, 2};
  p.bias_left_shift_name = "b";
  p.accu_right_shift_name = "a";
  p.output_scale_name = "s";
  p.output_right_shift_name = "r";
  p.sumin_left_shift_name = "l";
  p.sumin_scale_name = "m";
  auto first = Add("first");
  auto second = Add("second");
  first->SetSQuantiParam(p);
  second->SetSQuantiParam(p);
  // Stops the test here if the record is shared, since the checks below rest on there being two.
  ASSERT_NE(first->sq_param, second->sq_param);
  // Two changes after the hand-over, one in the first instruction's record and one in the source.
  // The second instruction must still show 5 and {1, 2}.
  first->sq_param->output_scale = {6};
  p.input_left_shift = {9};
  EXPECT_EQ(second->sq_param->output_scale, std::vector<int32_t>{5});
  EXPECT_EQ(second->sq_param->input_left_shift, (std::vector<int8_t>{1, 2}));
  const kernel::SQuantiParam& q = *second->sq_param;
  // Six different letters, so two names swapped in the copy would show.
  EXPECT_EQ(std::vector<std::string>({q.bias_left_shift_name, q.accu_right_shift_name, q.output_scale_name,
                                      q.output_right_shift_name, q.sumin_left_shift_name, q.sumin_scale_name}),
            (std::vector<std::string>{"b", "a", "s", "r", "l", "m"}));
  const kernel::SQuantiParam copy = q;  // a copy keeps the texts too
  EXPECT_EQ(copy.sumin_scale_name, "m");
}

}  // namespace
}  // namespace qxdk
