// View binding: pieces point at their joined tensor's root, which lists them; binding twice fails.
#include <gtest/gtest.h>

#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "testsupport/fake_march_config.h"

namespace qxdk {
namespace {

// An int8 feature of 1x2x2x8; the mapper goes in before the extents whose axes it describes.
std::shared_ptr<Tensor> Feature(const std::string& name) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 2, 2, 8});
  return t;
}

TEST(ViewBindingTest, PiecesOfAJoinPointAtTheJoinedRoot) {
  testing::FakeMarchConfig march(kMarchV31, 64, 1);
  auto a = Feature("a");
  auto b = Feature("b");
  // Joining two 1x2x2x8 pieces along axis 3 makes a 1x2x2x16 output, created by the constructor
  // itself.
  auto join = MakeInst<ConcatSplitInst>("join", 3, std::vector<std::shared_ptr<Tensor>>{a, b});
  // view_mode starts at 0 in this class, so the join has to be made a DDR layer before binding.
  join->view_mode = 1;
  join->BindViewTensors(march);
  const std::shared_ptr<Tensor> joined = join->outputs.at(0);
  EXPECT_EQ(a->attributes->view_root.lock(), joined);
  EXPECT_EQ(b->attributes->view_root.lock(), joined);
  ASSERT_EQ(joined->attributes->view_pieces.size(), 2u);
  EXPECT_TRUE(joined->attributes->view_pieces.contains(a.get()));
  EXPECT_TRUE(joined->attributes->view_pieces.contains(b.get()));
  // A detached copy of a piece is bound to nothing.
  auto copy = a->Clone();
  copy->DetachFromParent();
  EXPECT_TRUE(copy->attributes->view_root.expired());
}

TEST(ViewBindingTest, ModelIoViewsAreNotBound) {
  testing::FakeMarchConfig march(kMarchV31, 64, 1);
  auto a = Feature("a");
  // One model input among the pieces is enough: binding returns before it reaches any piece, so
  // the ordinary feature b stays unbound as well.
  a->SetFeatureType(kFeatureModelInput);
  auto b = Feature("b");
  auto join = MakeInst<ConcatSplitInst>("join", 3, std::vector<std::shared_ptr<Tensor>>{a, b});
  join->view_mode = 1;
  join->BindViewTensors(march);
  EXPECT_TRUE(b->attributes->view_root.expired());
  EXPECT_EQ(join->outputs.at(0)->attributes->view_pieces.size(), 0u);
}

TEST(ViewBindingDeathTest, PiecesBindOnce) {
  testing::FakeMarchConfig march(kMarchV31, 64, 1);
  auto a = Feature("a");
  auto b = Feature("b");
  auto join = MakeInst<ConcatSplitInst>("join", 3, std::vector<std::shared_ptr<Tensor>>{a, b});
  join->view_mode = 1;
  // join must stay in scope for the rest of the test. A piece holds its root weakly, so the root's
  // release would make a look unbound again.
  join->BindViewTensors(march);
  auto again = MakeInst<ConcatSplitInst>("again", 3, std::vector<std::shared_ptr<Tensor>>{a, Feature("c")});
  again->view_mode = 1;
  // The failing bind runs in a child process, so a and its first binding are unchanged for the
  // split below.
  EXPECT_DEATH(again->BindViewTensors(march), "a is bound to a view already");
  // A split of a piece would make the piece a joined tensor as well.
  auto split = MakeInst<ConcatSplitInst>("split", 3, a, std::vector<int32_t>{4, 4});
  split->view_mode = 1;
  // Here a is the whole rather than a piece, so the check on the root fires before the two outputs
  // are looked at.
  EXPECT_DEATH(split->BindViewTensors(march), "a is itself a view piece");
}

}  // namespace
}  // namespace qxdk
