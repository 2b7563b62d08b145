// Rolls over five or more dimensions become four-axis rolls between reinterpreting views.
#include <gtest/gtest.h>

#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

using Tensors = std::vector<std::shared_ptr<Tensor>>;

std::shared_ptr<Tensor> Ranked(const std::string& name, std::vector<uint32_t> dims, std::vector<int32_t> mapper) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDimVectorMapper(std::move(mapper));
  t->SetRealDimVector(std::move(dims));
  return t;
}

// Dimensions 3 and 4 share axis 3, which is then 5 * 6 = 30 long. Rolling either one alone is not
// a rotation of that axis, so the pass has to find another mapper.
std::shared_ptr<Tensor> Five(const std::string& name) { return Ranked(name, {2, 3, 4, 5, 6}, {0, 1, 2, 3, 3}); }

// Shift i belongs to axes entry i. Before the pass the entries are real dimensions of x; in the
// rolls it creates they are hardware axes.
std::shared_ptr<RollInst> Roll(const std::shared_ptr<Tensor>& x, const std::shared_ptr<Tensor>& y,
                               std::vector<int32_t> shifts, std::vector<uint32_t> axes) {
  return std::make_shared<RollInst>("roll", Tensors{x}, Tensors{y}, shifts, axes);
}

void RunLegalize(PassFixture& f) { pass::PassLegalizeRollInst().Run(*f.pm); }

// New instructions are numbered by the rolled dimension. This roll is the last one, so it writes y
// directly and no view follows it.
TEST(PassLegalizeRollInstTest, OneDimensionGivesAViewAndARoll) {
  auto x = Five("x");
  auto y = Five("y");
  PassFixture f(kMarchV31, {Roll(x, y, {1}, {4})});
  RunLegalize(f);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"change_view_4", "roll_4"}));
  auto* view = dynamic_cast<ChangeViewInst*>(f.pm->insts_[0].get());
  auto* roll = dynamic_cast<RollInst*>(f.pm->insts_[1].get());
  ASSERT_TRUE(view != nullptr && roll != nullptr);
  EXPECT_EQ(view->change_kind, 7);
  EXPECT_EQ(view->inputs, (Tensors{x}));
  EXPECT_EQ(roll->inputs, view->outputs);
  EXPECT_EQ(roll->outputs, (Tensors{y}));
  // The pass changes the mapper of y itself, which began with dimensions 3 and 4 on one axis; the
  // real extents stay as they were.
  const std::vector<int32_t>& m = y->attributes->real_dim_mapper;
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[3] == m[4], false) << "the rolled dimension has an axis of its own";
  // The entry changes from real dimension 4 to the axis that dimension now maps to, while the
  // shift keeps its value.
  EXPECT_EQ(roll->axes_, (std::vector<uint32_t>{static_cast<uint32_t>(m[4])}));
  EXPECT_EQ(roll->shifts_, (std::vector<int32_t>{1}));
  // The input and output of the roll must be laid out alike, or one axis number would mean
  // different dimensions on the two sides.
  EXPECT_EQ(view->outputs[0]->attributes->real_dim_mapper, m);
  EXPECT_EQ(y->attributes->real_dim_vector, (std::vector<uint32_t>{2, 3, 4, 5, 6}));
  EXPECT_TRUE(roll->legalized_);
  EXPECT_EQ(roll->original_inst->name, "roll");
  EXPECT_EQ(f.pm->num_changes_, 0u);
}

// The dimensions are rolled one after the other, each with its own shift. A roll that is not the
// last gets a post view back to the input's mapper, so the next step starts from the same layout
// as the first.
TEST(PassLegalizeRollInstTest, TwoDimensionsInOrderAndARerunChangesNothing) {
  auto x = Five("x");
  auto y = Five("y");
  PassFixture f(kMarchV31, {Roll(x, y, {2, -1}, {1, 3})});
  RunLegalize(f);
  const std::vector<std::string> want{"change_view_1", "roll_1", "change_view_post_1", "change_view_3", "roll_3"};
  ASSERT_EQ(InstNames(f.pm->insts_), want);
  const auto& insts = f.pm->insts_;
  EXPECT_EQ(dynamic_cast<RollInst&>(*insts[1]).shifts_, (std::vector<int32_t>{2}));
  EXPECT_EQ(dynamic_cast<RollInst&>(*insts[4]).shifts_, (std::vector<int32_t>{-1}));
  EXPECT_EQ(insts[2]->outputs[0]->attributes->real_dim_mapper, x->attributes->real_dim_mapper)
      << "the post view goes back to the input's mapper";
  EXPECT_EQ(insts[3]->inputs[0], insts[2]->outputs[0]);
  for (const auto& inst : insts) EXPECT_EQ(inst->original_inst->name, "roll") << inst->name;

  // Rolls it made read five dimensions through four-axis dims: a later sweep keeps them.
  const std::vector<std::shared_ptr<Inst>> once = f.pm->insts_;
  RunLegalize(f);
  EXPECT_EQ(f.pm->insts_, once);
}

// The two rolls differ only in the mark. It has to count in comparisons because axes {3} means
// real dimension 3 in an unmarked roll and hardware axis 3 in a marked one, so treating them as
// equal would mix two different operations. A clone carries the mark for the same reason.
TEST(PassLegalizeRollInstTest, MarkJoinsEqualityHashAndClone) {
  auto a = Roll(Five("x"), Five("y"), {1}, {3});
  auto b = Roll(Five("x"), Five("y"), {1}, {3});
  b->legalized_ = true;
  EXPECT_FALSE(a->IsEqual(*b));
  EXPECT_NE(a->Hash(), b->Hash());
  EXPECT_TRUE(dynamic_cast<RollInst&>(*b->Clone()).legalized_);
}

// With four dimensions mapped one to one, axis 2 already is dimension 2, so the very same
// instruction stays in the list.
TEST(PassLegalizeRollInstTest, FourDimensionsStay) {
  auto x = Ranked("x", {1, 4, 6, 8}, {0, 1, 2, 3});
  auto roll = Roll(x, Ranked("y", {1, 4, 6, 8}, {0, 1, 2, 3}), {2}, {2});
  PassFixture f(kMarchV31, {roll});
  RunLegalize(f);
  EXPECT_EQ(f.pm->insts_, (std::vector<std::shared_ptr<Inst>>{roll}));
  EXPECT_EQ(roll->axes_, (std::vector<uint32_t>{2}));
}

}  // namespace
}  // namespace qxdk::testing
