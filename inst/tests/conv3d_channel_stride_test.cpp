// Dimension-vector strides, channel padding and the per-depth channel strides of conv3d tensors.
#include <gtest/gtest.h>

#include "inst/conv_insts.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// Entry i of the dims lies on the axis named by entry i of the mapper. Mapper {0, 1, 2, 3, 3} with
// dims {1, 4, 4, 3, 8} thus puts 3 depths of 8 channels on axis 3, 24 channels in all.
std::shared_ptr<Tensor> MakeVectorTensor(const std::vector<int32_t>& mapper, const std::vector<uint32_t>& dims,
                                         int32_t kind = kTensorFeature) {
  auto t = Tensor::Create("t", kind, ELEMENT_TYPE_INT8);
  // The mapper has to be there before a stride is set, since SetDimVectorStride stops on a tensor
  // without one.
  t->SetDimVectorMapper(mapper);
  t->SetRealDimVector(dims);
  return t;
}

TEST(DimVectorStrideTest, ChannelPaddingRules) {
  struct Case {
    const char* name;
    std::vector<int32_t> mapper;
    std::vector<uint32_t> dims, stride;  // an empty stride leaves it unset
    bool want;
  };
  // In these cases the last entry on axis 3 decides, and it counts when at least one more entry
  // shares that axis: 8 grown to 16 is padding, the depth entry grown from 3 to 4 is not, and a
  // lone channel entry grown to 16 is not either.
  const Case kCases[] = {
      {"padded channels of a conv3d tensor", {0, 1, 2, 3, 3}, {1, 4, 4, 3, 8}, {1, 4, 4, 3, 16}, true},
      {"no stride", {0, 1, 2, 3, 3}, {1, 4, 4, 3, 8}, {}, false},
      {"stride equal to the dims", {0, 1, 2, 3, 3}, {1, 4, 4, 3, 8}, {1, 4, 4, 3, 8}, false},
      {"only the depth entry padded", {0, 1, 2, 3, 3}, {1, 4, 4, 3, 8}, {1, 4, 4, 4, 8}, false},
      {"spatial entries do not count", {0, 1, 2, 3, 3}, {1, 4, 4, 3, 8}, {1, 8, 8, 3, 8}, false},
      {"one entry on C never pads", {0, 1, 2, 3}, {1, 4, 4, 8}, {1, 4, 4, 16}, false},
      {"three entries on C, the last padded", {0, 1, 3, 3, 3}, {1, 4, 2, 3, 8}, {1, 4, 2, 3, 9}, true},
  };
  for (const auto& c : kCases) {
    auto t = MakeVectorTensor(c.mapper, c.dims);
    if (!c.stride.empty()) t->SetDimVectorStride(c.stride);
    EXPECT_EQ(t->HasChannelPadding(), c.want) << c.name;
    // A view answers for its root.
    EXPECT_EQ(t->Clone()->HasChannelPadding(), c.want) << c.name << " (view)";
  }
}

TEST(DimVectorStrideTest, SetDimVectorStrideChecks) {
  auto t = MakeVectorTensor({0, 1, 2, 3, 3}, {1, 4, 4, 3, 8});
  t->SetDimVectorStride({1, 4, 4, 3, 16});
  EXPECT_EQ(t->attributes->aligned_dim_vector, (std::vector<uint32_t>{1, 4, 4, 3, 16}));
  // Four entries against a mapper of five: a stride needs one entry for each dim.
  EXPECT_DEATH(t->SetDimVectorStride({1, 4, 4, 16}), "internal error: Invalid real dim vector");
  // A view may be asked about padding, as the test above does, but the stride can be set on the
  // root alone.
  EXPECT_DEATH(t->Clone()->SetDimVectorStride({1, 4, 4, 3, 16}),
               "internal error: only root tensor has dim vector stride");
  auto bare = Tensor::CreateFeature("bare", ELEMENT_TYPE_INT8);
  EXPECT_DEATH(bare->SetDimVectorStride({1}), "internal error: should set real_dim_mapper first");
  // Without a mapper there is no telling which entries are channels, so the query stops instead of
  // answering false.
  EXPECT_DEATH(bare->HasChannelPadding(), "internal error: Invalid real dim vector mapper\\.");
}

std::shared_ptr<Conv3dInst> MakeConv3d(const std::vector<uint32_t>& in_dims, const std::vector<uint32_t>& out_dims) {
  // Ranks without a line below keep a mapper of zeros, which places all entries on axis 0.
  std::vector<int32_t> in_mapper(in_dims.size(), 0);
  if (in_dims.size() == 5) in_mapper = {0, 1, 2, 3, 3};
  if (in_dims.size() == 4) in_mapper = {0, 1, 2, 3};
  // Six entries also end in two channel entries, so a refusal of this form must come from the
  // count of entries and not from the mapping of depth and channels.
  if (in_dims.size() == 6) in_mapper = {0, 0, 1, 2, 3, 3};
  auto in = MakeVectorTensor(in_mapper, in_dims);
  auto out = MakeVectorTensor({0, 1, 2, 3, 3}, out_dims);
  auto w = MakeVectorTensor({0, 1, 2, 3, 3}, {8, 3, 3, 3, 8}, kTensorWeight);
  return std::make_shared<Conv3dInst>("c3d", std::vector<std::shared_ptr<Tensor>>{in, w},
                                      std::vector<std::shared_ptr<Tensor>>{out});
}

TEST(Conv3dChannelStrideTest, StridesOfDenseAndPaddedTensors) {
  auto conv = MakeConv3d({1, 8, 8, 4, 8}, {1, 8, 8, 4, 8});
  EXPECT_EQ(conv->GetInputChannelStride(), 8U);
  EXPECT_EQ(conv->GetOutputChannelStride(), 8U);
  // A padded output: D x 16 channels in the four-direction extent.
  Tensor& out = *conv->outputs[0];
  // The extent now holds 64 channels over 4 depths, a stride of 16, while the vector still says 8.
  // The check on real_dim_vector proves that the reset leaves the vector alone, so the stride must
  // come from the extent.
  out.ResetRealDim({1, 8, 8, 64});
  EXPECT_EQ(out.attributes->real_dim_vector, (std::vector<uint32_t>{1, 8, 8, 4, 8}));
  EXPECT_EQ(conv->GetOutputChannelStride(), 16U);
}

// The mapper pass folds a five-entry feature as it comes from the layer (depth and channels on
// their own entries) onto the depth-major channel axis; a folded one is left alone.
TEST(Conv3dChannelStrideTest, OnlyAFoldedFeatureIsConsistent) {
  auto conv = MakeConv3d({1, 8, 8, 4, 8}, {1, 8, 8, 4, 8});
  EXPECT_TRUE(conv->CheckDimConsistency());
  // Here the depth 4 lies on axis 2 and the channels stand alone on axis 3. Replacing this one
  // input is enough to make the whole convolution inconsistent.
  auto unfolded = MakeVectorTensor({0, 0, 1, 2, 3}, {1, 8, 8, 4, 8});
  conv->inputs[0] = unfolded;
  EXPECT_FALSE(conv->CheckDimConsistency());
}

TEST(Conv3dChannelStrideTest, OtherRanksAndKindsAreRefused) {
  EXPECT_DEATH(MakeConv3d({1, 8, 8, 8}, {1, 8, 8, 4, 8})->GetInputChannelStride(),
               "internal error: c3d: Invalid real dim vector size, should be 5");
  EXPECT_DEATH(MakeConv3d({1, 1, 8, 8, 4, 8}, {1, 8, 8, 4, 8})->GetInputChannelStride(),
               "internal error: c3d: Invalid real dim vector size, should be 5");
  auto conv = MakeConv3d({1, 8, 8, 4, 8}, {1, 8, 8, 4, 8});
  // The rank is right this time, so what stops the query is the tensor kind.
  conv->inputs[0]->attributes->tensor_type = kTensorWeight;
  EXPECT_DEATH(conv->GetInputChannelStride(), "internal error");
  conv->outputs.push_back(conv->outputs[0]);
  EXPECT_DEATH(conv->GetOutputChannelStride(), "internal error");
  conv->inputs.clear();
  // A missing input surfaces as an exception and not as an internal error that ends the process,
  // hence EXPECT_THROW instead of EXPECT_DEATH.
  EXPECT_THROW(conv->GetInputChannelStride(), std::out_of_range);
}

}  // namespace
}  // namespace qxdk
