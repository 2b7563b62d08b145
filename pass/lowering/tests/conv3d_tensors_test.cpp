// Conv3d tensors: padding tests, fixed-layout copies and shape lists.
#include "pass/lowering/conv3d_tensors.h"

#include <gtest/gtest.h>

#include "common/layout_helpers.h"

namespace qxdk::pass {
namespace {

// kConv3dMapper folds the depth and channel entries into the last of the four dimensions, so {1,
// 16, 16, 4, 8} is also a shape of 1x16x16x32. No stride is set here, so the tensor starts out
// dense.
std::shared_ptr<Tensor> MakeConv3dTensor(const std::vector<uint32_t>& dims, uint32_t element_type = ELEMENT_TYPE_INT8) {
  auto t = Tensor::CreateFeature("t", element_type);
  t->SetDimVectorMapper(kConv3dMapper);
  t->SetRealDimVector(dims);
  return t;
}

TEST(Conv3dTensorsTest, FormatUintList) {
  EXPECT_EQ(FormatUintList({1, 16, 16, 4, 8}), "[1,16,16,4,8]");
  EXPECT_EQ(FormatUintList({7}), "[7]");
}

TEST(Conv3dTensorsTest, PaddedTestsByElementTypeAndShape) {
  struct Case {
    const char* name;
    uint32_t element_type;
    std::vector<int32_t> mapper;
    std::vector<uint32_t> dims, stride;
    bool padded, padded_int8;
  };
  // A stride of 16 over 8 real channels leaves 8 unused channels in each of the 3 depth slices.
  // The int16 row tells the two tests apart, and the last row repeats the dims and stride of the
  // first, so its mapper alone makes the answer false.
  const Case kCases[] = {
      {"int8 padded", ELEMENT_TYPE_INT8, kConv3dMapper, {1, 4, 4, 3, 8}, {1, 4, 4, 3, 16}, true, true},
      {"int16 padded", ELEMENT_TYPE_INT16, kConv3dMapper, {1, 4, 4, 3, 8}, {1, 4, 4, 3, 16}, true, false},
      {"int8 dense", ELEMENT_TYPE_INT8, kConv3dMapper, {1, 4, 4, 3, 8}, {}, false, false},
      {"another mapper", ELEMENT_TYPE_INT8, {0, 1, 3, 3, 3}, {1, 4, 4, 3, 8}, {1, 4, 4, 3, 16}, false, false},
  };
  for (const auto& c : kCases) {
    auto t = Tensor::CreateFeature("t", c.element_type);
    t->SetDimVectorMapper(c.mapper);
    t->SetRealDimVector(c.dims);
    if (!c.stride.empty()) t->SetDimVectorStride(c.stride);
    EXPECT_EQ(IsChannelPaddedConv3dTensor(t), c.padded) << c.name;
    EXPECT_EQ(IsChannelPaddedInt8Conv3dTensor(t), c.padded_int8) << c.name;
  }
  // A clone is not a root tensor and the test aborts on it instead of answering false, so callers
  // have to pass the root.
  EXPECT_DEATH(IsChannelPaddedConv3dTensor(MakeConv3dTensor({1, 4, 4, 3, 8})->Clone()),
               "internal error: only root tensor has dim vector");
}

TEST(Conv3dTensorsTest, ClonesWithALayout) {
  auto source = MakeConv3dTensor({1, 16, 16, 4, 8});
  source->SetAsModelOutput();
  source->SetShift(2);
  const uint32_t layout = LAYOUT_NCHW_256W;
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  auto plain = CloneTensorWithLayout(*source, layout, {1, 16, 16, 32}, "plain");
  // The first list is the per-depth stride and the later one the folded shape that goes with it: 4
  // slices of 16 give 64 channels, against 4 * 8 = 32 for the plain clone.
  auto strided = CloneTensorWithLayoutAndStride({1, 16, 16, 4, 16}, *source, layout, {1, 16, 16, 64}, "strided");
  for (const auto& t : {plain, strided}) {
    EXPECT_TRUE(t->IsRoot()) << t->name;
    // Shared attributes would let the new layout leak into the source tensor.
    EXPECT_NE(t->attributes, source->attributes) << t->name;
    EXPECT_EQ(t->GetLayout(), layout) << t->name;
    EXPECT_TRUE(t->attributes->stage_flags[kLayoutDetermined]) << t->name;
    EXPECT_EQ(t->GetFeatureType(), kFeatureNormal) << t->name;
    // Both clones keep the real 8 channels here; the padding of the strided one shows up in
    // aligned_dim_vector alone.
    EXPECT_EQ(t->attributes->real_dim_vector, (std::vector<uint32_t>{1, 16, 16, 4, 8})) << t->name;
    EXPECT_EQ(t->attributes->min_loadstore_alignment, block) << t->name;
    EXPECT_EQ(t->attributes->min_sram_layout_alignment, block) << t->name;
    EXPECT_EQ(t->attributes->stage_dim_a, block) << t->name;
    EXPECT_EQ(t->GetAlignedDim(), t->GetRealDim().AlignCeil(block)) << t->name;
    EXPECT_EQ(t->attributes->shifts, std::vector<int8_t>{2}) << t->name;
  }
  EXPECT_EQ(plain->name, "plain");
  EXPECT_EQ(plain->GetRealDim(), T4<uint32_t>(1, 16, 16, 32));
  EXPECT_TRUE(plain->attributes->aligned_dim_vector.empty());
  EXPECT_EQ(strided->GetRealDim(), T4<uint32_t>(1, 16, 16, 64));
  EXPECT_EQ(strided->attributes->aligned_dim_vector, (std::vector<uint32_t>{1, 16, 16, 4, 16}));
  EXPECT_TRUE(strided->HasChannelPadding());
  EXPECT_TRUE(source->IsModelOutput()) << "the source keeps its role";
}

}  // namespace
}  // namespace qxdk::pass
