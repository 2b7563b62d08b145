// The spatial padding of conv3d moved into pad instructions.
#include <gtest/gtest.h>

#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "pass/lowering/conv3d_tensors.h"
#include "pass/passes.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk::pass {
namespace {

using qxdk::testing::InstNames;
using qxdk::testing::PassFixture;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Checks that the height and width padding of a Conv3dInst moves into a PadInst placed directly
// before it, while the depth padding stays on the convolution. Conv3dTensor builds tensors from
// five dimensions in the order batch, height, width, depth, channels, and MakeConv3d attaches a
// convolution to such an input. RunPass clears the change counter first, so its result belongs to
// one run and a repeated call can show that nothing is left to do.
std::shared_ptr<Tensor> Conv3dTensor(const std::string& name, const std::vector<uint32_t>& dims,
                                     int32_t kind = kTensorFeature) {
  auto t = Tensor::Create(name, kind, ELEMENT_TYPE_INT8);
  t->SetDimVectorMapper(kConv3dMapper);
  t->SetRealDimVector(dims);
  return t;
}

// The padding arguments come in the order depth, width, height, which differs from the order of
// the tensor dimensions. Kernel 3 and stride 1 are fixed, so the padding is all that sets one
// convolution apart from another.
std::shared_ptr<Conv3dInst> MakeConv3d(const std::string& name, const std::shared_ptr<Tensor>& x, uint32_t pd,
                                       uint32_t pw, uint32_t ph) {
  auto w = Conv3dTensor(name + "_w", {8, 3, 3, 3, 8}, kTensorWeight);
  auto y = Conv3dTensor(name + "_y", {1, 16, 16, 4, 8});
  auto conv = std::make_shared<Conv3dInst>(name, Tensors{x, w}, Tensors{y});
  conv->kernel_d_ = conv->kernel_h_ = conv->kernel_w_ = 3;
  conv->stride_d_ = conv->stride_h_ = conv->stride_w_ = 1;
  conv->pad_d_ = pd;
  conv->pad_w_ = pw;
  conv->pad_h_ = ph;
  return conv;
}

uint64_t RunPass(PassFixture& f) {
  // Without the reset the second call in a test would report the changes of the first one again.
  f.pm->num_changes_ = 0;
  PassExplicitlyPadForConv3d().Run(*f.pm);
  return f.pm->num_changes_;
}

TEST(PassExplicitlyPadForConv3dTest, SpatialPaddingMovesIntoAPad) {
  auto x = Conv3dTensor("X", {1, 16, 16, 4, 8});
  // Marking the source as a model output shows that the padded tensor does not inherit the mark
  // and that the source keeps it.
  x->SetAsModelOutput();
  auto conv = MakeConv3d("c3d", x, 1, 1, 2);
  auto origin = qxdk::testing::MakeTestInst(CONV3D, "layer", {}, {});
  // The new pad must point back to the same source instruction as the convolution it was split
  // from.
  conv->original_inst = origin;
  PassFixture f(kMarchV31, {conv});
  EXPECT_EQ(RunPass(f), 1U);
  ASSERT_EQ(InstNames(f.pm->insts_), (std::vector<std::string>{"explicitly_pad_X", "c3d"}));
  auto* pad = dynamic_cast<PadInst*>(f.pm->insts_[0].get());
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->original_inst, origin);
  EXPECT_EQ(pad->inputs, Tensors{x});
  const std::shared_ptr<Tensor>& q = pad->outputs.at(0);
  EXPECT_EQ(q->name, "Padded_X");
  EXPECT_TRUE(q->IsRoot());
  // Height grows from 16 to 16 + 2 + 2 = 20 and width from 16 to 16 + 1 + 1 = 18. Depth 4 and
  // channels 8 share the last axis, which gives 32.
  EXPECT_EQ(q->GetRealDim(), T4<uint32_t>(1, 20, 18, 32));
  EXPECT_EQ(q->GetFeatureType(), kFeatureNormal);
  EXPECT_TRUE(x->IsModelOutput());
  // Per dimension-vector entry: H and W padded, depth and channels not.
  EXPECT_EQ(pad->pad_before_, (std::vector<uint32_t>{0, 2, 1, 0, 0}));
  EXPECT_EQ(pad->pad_after_, (std::vector<uint32_t>{0, 2, 1, 0, 0}));
  EXPECT_EQ(conv->inputs[0], q);
  EXPECT_EQ(conv->pad_d_, 1U) << "the depth padding stays";
  EXPECT_EQ(conv->pad_h_, 0U);
  EXPECT_EQ(conv->pad_w_, 0U);
  // Nothing left to move: the next sweep is quiet.
  EXPECT_EQ(RunPass(f), 0U);
  EXPECT_EQ(f.pm->insts_.size(), 2U);
}

TEST(PassExplicitlyPadForConv3dTest, WhatIsPaddedAndWhatIsRedirected) {
  auto x = Conv3dTensor("X", {1, 16, 16, 4, 8});
  // With no height or width padding there is nothing to move, so this convolution keeps reading X
  // and adds no change; the other two account for the count of 2.
  auto depth_only = MakeConv3d("depth_only", x, 1, 0, 0);
  auto width_only = MakeConv3d("width_only", x, 0, 1, 0);
  // X listed twice: only its first occurrence reads the padded tensor.
  width_only->inputs.push_back(x);
  auto both = MakeConv3d("both", x, 0, 2, 2);
  PassFixture f(kMarchV3E, {depth_only, width_only, both});
  EXPECT_EQ(RunPass(f), 2U);
  EXPECT_EQ(InstNames(f.pm->insts_),
            (std::vector<std::string>{"depth_only", "explicitly_pad_X", "width_only", "explicitly_pad_X", "both"}));
  auto* width_pad = static_cast<PadInst*>(f.pm->insts_[1].get());
  EXPECT_EQ(width_pad->pad_before_, (std::vector<uint32_t>{0, 0, 1, 0, 0}));
  // Only the width grows, from 16 to 18; the height stays 16.
  EXPECT_EQ(width_pad->outputs[0]->GetRealDim(), T4<uint32_t>(1, 16, 18, 32));
  EXPECT_EQ(width_only->inputs[0], width_pad->outputs[0]);
  // The inputs are X, the weight and X again, so index 2 is the second occurrence.
  EXPECT_EQ(width_only->inputs[2], x);
  EXPECT_EQ(depth_only->inputs[0], x);
  // Two readers of X: two pads, two padded tensors of the same name.
  auto* both_pad = static_cast<PadInst*>(f.pm->insts_[3].get());
  EXPECT_NE(both_pad->outputs[0], width_pad->outputs[0]);
  EXPECT_EQ(both_pad->outputs[0]->name, "Padded_X");
  EXPECT_EQ(both->inputs[0], both_pad->outputs[0]);
}

TEST(PassExplicitlyPadForConv3dTest, OnlyTheSecondGenerationRunsConv3d) {
  auto x = Conv3dTensor("X", {1, 16, 16, 4, 8});
  // The padding is zero throughout, so it is the target alone that stops the pass.
  PassFixture f(kMarchQ7, {MakeConv3d("c3d", x, 0, 0, 0)});
  EXPECT_DEATH(RunPass(f), "internal error: Only support conv3d only on v31/v31e");
}

}  // namespace
}  // namespace qxdk::pass
