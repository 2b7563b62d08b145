// The alignment-reducing move of a model tensor.
#include "pass/graph/reduce_alignment_move.h"

#include <gtest/gtest.h>

#include "testsupport/pass/pass_test_support.h"

namespace qxdk::testing {
namespace {

// A model tensor of extent 1x5x5x3 aligned for its readers to 1x8x8x16; its layout block is that
// of NHWC_NATIVE and it needs only 1x1x1x1 for loads and stores.
std::shared_ptr<Tensor> WideModelTensor(int32_t role, const T4<uint32_t>& aligned = {1, 8, 8, 16}) {
  auto t = MakeFeature("model_tensor", {1, 5, 5, 3});
  t->SetFeatureType(role);
  // With both minimum alignments at 1 nothing forces padded dims on the copy, so the tests below
  // can expect it to shrink to the plain 1x5x5x3.
  t->attributes->min_loadstore_alignment = {1, 1, 1, 1};
  t->attributes->min_sram_layout_alignment = {1, 1, 1, 1};
  t->SetAlignedDim(aligned);
  return t;
}

TEST(MakeReduceAlignmentMoveTest, ModelInputGetsACompactCopy) {
  auto t = WideModelTensor(kFeatureModelInput);
  auto move = pass::MakeReduceAlignmentMove(t);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->name, "reduce_alignment_of_model_tensor");
  // For an input the copy sits in front: the move reads the compact tensor and fills t, so the
  // readers of t need no rewiring.
  EXPECT_EQ(move->outputs[0], t) << "the move writes the tensor the accelerator reads";
  const Tensor& n = *move->inputs[0];
  EXPECT_EQ(n.name, "model_tensor");
  EXPECT_TRUE(n.IsRoot());
  EXPECT_EQ(n.GetAlignedDim(), (T4<uint32_t>{1, 5, 5, 3}));
  EXPECT_EQ(n.attributes->ddr_dim, (T4<uint32_t>{1, 5, 5, 3}));
  EXPECT_EQ(t->GetAlignedDim(), (T4<uint32_t>{1, 8, 8, 16})) << "the original keeps its alignment";
}

TEST(MakeReduceAlignmentMoveTest, CompactInputNeedsAMoveOnlyWhenSharing) {
  auto compact = WideModelTensor(kFeatureModelInput, {1, 5, 5, 3});
  EXPECT_EQ(pass::MakeReduceAlignmentMove(compact), nullptr);
  auto sharer = MakeFeature("sharer", {1, 5, 5, 3});
  // Sharing DDR is the only thing that changes between the two calls, so it alone turns the null
  // result into a move.
  sharer->ShareDdrWith(*compact);
  auto move = pass::MakeReduceAlignmentMove(compact);
  ASSERT_NE(move, nullptr) << "a tensor with sharers gets a move although its dims stay equal";
  EXPECT_EQ(move->inputs[0]->GetAlignedDim(), compact->GetAlignedDim());
  EXPECT_FALSE(move->inputs[0]->HasDdrSharers()) << "the copy shares nothing";
}

TEST(MakeReduceAlignmentMoveTest, ModelOutputKeepsItsPaddingsOnTheCopy) {
  auto t = WideModelTensor(kFeatureModelOutput);
  t->SetDdrPadding({1, 2, 3, 4});
  auto move = pass::MakeReduceAlignmentMove(t);
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->inputs[0], t) << "the move reads what the accelerator wrote";
  const Tensor& n = *move->outputs[0];
  // The copy takes the padding on top of its compact dims. Entries 1 and 3 widen the height, 5 + 2
  // + 4 = 11, and entries 0 and 2 the width, 5 + 1 + 3 = 9.
  EXPECT_EQ(n.attributes->ddr_dim, (T4<uint32_t>{1, 11, 9, 3}));
  // The padding is moved, not duplicated: t drops to zero padding, and its DDR dims are then just
  // its aligned 1x8x8x16.
  EXPECT_EQ(t->attributes->ddr_padding, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(t->attributes->ddr_dim, (T4<uint32_t>{1, 8, 8, 16}));
}

TEST(MakeReduceAlignmentMoveTest, RefusesOtherTensors) {
  auto normal = WideModelTensor(kFeatureNormal);
  // A tensor that is neither model input nor model output aborts instead of returning null, which
  // keeps null for the case where no move is needed.
  EXPECT_DEATH(pass::MakeReduceAlignmentMove(normal), "internal error");
}

}  // namespace
}  // namespace qxdk::testing
