// The output channels per output depth of a three-dimensional convolution.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "inst/conv_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

std::shared_ptr<Tensor> MakeVectorTensor(const std::string& name, const std::vector<int32_t>& mapper,
                                         const std::vector<uint32_t>& dims) {
  auto t = Tensor::Create(name, kTensorFeature, ELEMENT_TYPE_INT8);
  t->SetDimVectorMapper(mapper);
  t->SetRealDimVector(dims);
  return t;
}

std::shared_ptr<Conv3dInst> MakeConv3d(std::shared_ptr<Tensor> out) {
  auto in = MakeVectorTensor("in", {0, 1, 2, 3, 3}, {1, 4, 4, 3, 8});
  return std::make_shared<Conv3dInst>("c3d", std::vector<std::shared_ptr<Tensor>>{in},
                                      std::vector<std::shared_ptr<Tensor>>{std::move(out)});
}

TEST(Conv3dOutputChannelPerDepthTest, RealChannelsOverTheDepthEntry) {
  // Dense: 4 depths of 8 channels.
  auto dense = MakeConv3d(MakeVectorTensor("out", {0, 1, 2, 3, 3}, {1, 4, 4, 4, 8}));
  EXPECT_EQ(dense->GetOutputChannelPerDepth(), 8u);
  // The channel-padded form the conv3d preparation leaves: each depth padded to 16 channels in
  // the real extent while the vector keeps the model's 8.
  auto padded = MakeConv3d(MakeVectorTensor("out", {0, 1, 2, 3, 3}, {1, 4, 4, 4, 8}));
  padded->outputs[0]->ResetRealDim({1, 4, 4, 64});
  EXPECT_EQ(padded->GetOutputChannelPerDepth(), 16u);
  // A view of the output answers for its root, not for its own extent.
  auto root = MakeVectorTensor("out", {0, 1, 2, 3, 3}, {1, 4, 4, 4, 8});
  auto view = MakeConv3d(root->CreateChild(Roi({0, 0, 0, 8}, {1, 4, 4, 8})));
  EXPECT_EQ(view->GetOutputChannelPerDepth(), 8u);
}

TEST(Conv3dOutputChannelPerDepthTest, BrokenOutputsAreRefused) {
  EXPECT_DEATH(MakeConv3d(MakeVectorTensor("out", {0, 1, 2, 3}, {1, 4, 4, 32}))->GetOutputChannelPerDepth(),
               "internal error: c3d: Invalid real dim vector size, should be 5");
  // A depth of 0 would divide by zero.
  EXPECT_DEATH(MakeConv3d(MakeVectorTensor("out", {0, 1, 2, 3, 3}, {1, 4, 4, 0, 8}))->GetOutputChannelPerDepth(),
               "internal error: c3d: Invalid real dim vector size, should be 5");
  auto uneven = MakeConv3d(MakeVectorTensor("out", {0, 1, 2, 3, 3}, {1, 4, 4, 4, 8}));
  uneven->outputs[0]->ResetRealDim({1, 4, 4, 30});
  EXPECT_DEATH(uneven->GetOutputChannelPerDepth(), "30 cannot be divisible by 4");
  auto two = MakeConv3d(MakeVectorTensor("out", {0, 1, 2, 3, 3}, {1, 4, 4, 4, 8}));
  two->outputs.push_back(two->outputs[0]);
  EXPECT_DEATH(two->GetOutputChannelPerDepth(), "inst c3d has 2 outputs");
}

}  // namespace
}  // namespace qxdk
