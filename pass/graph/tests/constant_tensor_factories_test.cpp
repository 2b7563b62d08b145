// The weight and bias factories of synthesised convolutions.
#include "pass/graph/constant_tensor_factories.h"

#include <gtest/gtest.h>

#include <vector>

namespace qxdk::pass {
namespace {

// Checks that the factories turn a name, dims and raw values into constant tensors with the right
// kind, element type, shift and contents, and that they refuse data whose length does not match
// the dims. PadChannelGroups is checked next to them: it widens channel groups of such data with a
// fill byte before a tensor is made from it. No graph or pass is involved.
TEST(ConstantTensorFactoriesTest, NamesDimsShiftAndData) {
  std::vector<int8_t> weights(16 * 3 * 3 * 8);
  // Values run from -125 to 125, so the cast to 8 bits loses nothing. The period of 251 fits none
  // of the dims, so reordered data would not compare equal.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<int8_t>(static_cast<int>(i % 251) - 125);
  auto w = MakeWeightTensor("c1", {16, 3, 3, 8}, weights);
  // Name and dims are joined without a separator: "c1" and "16x3x3x8" give "c116x3x3x8".
  EXPECT_EQ(w->name, "Weight_for_c116x3x3x8");
  EXPECT_EQ(w->GetTensorType(), kTensorWeight);
  EXPECT_EQ(w->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT8));
  EXPECT_TRUE(w->IsRoot());
  EXPECT_EQ(w->attributes->real_dim_mapper, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(w->GetRealDim(), T4<uint32_t>(16, 3, 3, 8));
  EXPECT_EQ(w->attributes->shifts, std::vector<int8_t>{0});
  EXPECT_EQ(w->GetData<int8_t>(), weights);

  // 70000 does not fit 16 bits, which shows that the bias keeps its full width. The shift of 300
  // does get cut: 300 - 256 = 44.
  auto b = MakeBiasTensor("c1", {1, 1, 1, 16}, std::vector<int32_t>(16, 70000), 300);
  EXPECT_EQ(b->name, "Bias_for_c11x1x1x16");
  EXPECT_EQ(b->GetTensorType(), kTensorBias);
  EXPECT_EQ(b->GetElementType(), static_cast<uint32_t>(ELEMENT_TYPE_INT32));
  EXPECT_EQ(b->GetData<int32_t>(), std::vector<int32_t>(16, 70000));
  EXPECT_EQ(b->attributes->shifts, std::vector<int8_t>{44}) << "the shift cut to 8 bits";
}

TEST(ConstantTensorFactoriesTest, RefusesDataOfAnotherSize) {
  // 16 * 3 * 3 * 8 = 1152, so the data is one value short.
  EXPECT_DEATH(MakeWeightTensor("c1", {16, 3, 3, 8}, std::vector<int8_t>(1151)),
               "internal error: Weight data size does not agree with the dim");
  EXPECT_DEATH(MakeBiasTensor("c1", {16, 1, 1, 1}, std::vector<int32_t>(15)),
               "internal error: Bias data size does not agree with the dim");
}

TEST(ConstantTensorFactoriesTest, PadChannelGroupsSpreadsEachGroupIntoItsSlot) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    // Width of a group in the data and width of its slot in the result; a must divide the channel
    // count and b may not be below a.
    uint32_t a, b;
    int8_t fill;
    std::vector<int8_t> data, want;
  };
  // In the first case 8 values in groups of 2 become 4 slots of 3, so 12 values: 1 and 2 are
  // followed by one fill, then 3 and 4, and so on across both positions.
  const Case kCases[] = {
      {"two positions, groups of 2 into 3",
       {2, 1, 1, 4},
       2,
       3,
       0,
       {1, 2, 3, 4, 5, 6, 7, 8},
       {1, 2, 0, 3, 4, 0, 5, 6, 0, 7, 8, 0}},
      {"equal widths keep the data", {1, 1, 2, 4}, 4, 4, 9, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"the fill byte", {1, 1, 1, 2}, 1, 3, -1, {5, 6}, {5, -1, -1, 6, -1, -1}},
  };
  for (const auto& c : kCases) EXPECT_EQ(PadChannelGroups(c.data, c.dims, c.a, c.b, c.fill), c.want) << c.name;
}

TEST(ConstantTensorFactoriesTest, PadChannelGroupsRefusesNarrowerSlotsAndPartialGroups) {
  // In order: a slot narrower than its group, channels that do not divide into groups, and 3
  // values for dims that need 4.
  EXPECT_DEATH(PadChannelGroups(std::vector<int8_t>(4), {1, 1, 1, 4}, 2, 1, 0), "internal error");
  EXPECT_DEATH(PadChannelGroups(std::vector<int8_t>(6), {1, 1, 1, 6}, 4, 4, 0), "6 cannot be divisible by 4");
  EXPECT_DEATH(PadChannelGroups(std::vector<int8_t>(3), {1, 1, 1, 4}, 2, 2, 0), "internal error");
}

}  // namespace
}  // namespace qxdk::pass
