// Feature tensors derived from another one.
#include "inst/derived_feature_tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/layout_helpers.h"

namespace qxdk {
namespace {

std::shared_ptr<Tensor> Source() {
  auto t = Tensor::CreateFeature("src", ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDim({1, 3, 5, 70});
  t->SetAlignedDim({1, 3, 5, 70});
  t->SetAsModelOutput();
  return t;
}

TEST(MakeDerivedFeatureTensorTest, LayoutAndAxes) {
  const uint32_t layout = 196;  // two rows, two columns, 64 channels a block
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  struct Case {
    const char* name;
    uint32_t i, j, layout;
    T4<uint32_t> real;
    T4<uint32_t> aligned;
  };
  const Case kCases[] = {
      {"layout only", 0, 0, layout, {1, 3, 5, 70}, T4<uint32_t>{1, 3, 5, 70}.AlignCeil(block)},
      {"axes and layout", 1, 2, layout, {1, 5, 3, 70}, T4<uint32_t>{1, 5, 3, 70}.AlignCeil(block)},
      {"neither", 0, 0, LAYOUT_NUM, {1, 3, 5, 70}, {1, 3, 5, 70}},
  };
  for (const Case& c : kCases) {
    auto src = Source();
    auto d = MakeDerivedFeatureTensor(src, "_d", c.i, c.j, c.layout);
    EXPECT_EQ(d->name, "src_d") << c.name;
    EXPECT_TRUE(d->IsRoot()) << c.name;
    EXPECT_NE(d->attributes, src->attributes) << c.name;
    EXPECT_EQ(d->GetFeatureType(), kFeatureNormal) << c.name;
    EXPECT_EQ(d->GetRealDim(), c.real) << c.name;
    EXPECT_EQ(d->GetAlignedDim(), c.aligned) << c.name;
    const bool relayout = c.layout != LAYOUT_NUM;
    EXPECT_EQ(d->GetLayout(), relayout ? layout : src->GetLayout()) << c.name;
    EXPECT_EQ(d->attributes->stage_flags[kLayoutDetermined], relayout) << c.name;
    EXPECT_TRUE(src->IsModelOutput()) << c.name;
  }
}

// A tensor of 2H x 16W x 8C blocks, aligned to them, relaid out in 2H x 2W x 64C blocks: the new
// tensor's minimum alignments are the new blocks (the old ones are no multiple of them), and its
// per-channel shifts follow the exchanged axes.
TEST(MakeDerivedFeatureTensorTest, NewLayoutAlignmentsAndMovedShiftAxes) {
  constexpr uint32_t kTwoByTwo64 = 196;
  constexpr uint32_t kTwoBySixteen8 = 191;
  auto src = Source();
  src->attributes->layout = kTwoBySixteen8;
  src->attributes->min_sram_layout_alignment = GetLayoutBlockShape(kTwoBySixteen8);
  src->attributes->min_loadstore_alignment = GetLayoutBlockShape(kTwoBySixteen8);
  src->attributes->shift_scale_axes = {3};
  src->attributes->per_channel_quanti = true;
  src->SetShifts(std::vector<int8_t>(70, 4));
  auto d = MakeDerivedFeatureTensor(src, "_d", 2, 3, kTwoByTwo64);
  EXPECT_EQ(d->GetAlignmentDim(), GetLayoutBlockShape(kTwoByTwo64));
  EXPECT_EQ(d->GetMinAlignment(), GetLayoutBlockShape(kTwoByTwo64));
  EXPECT_EQ(d->attributes->shift_scale_axes, std::vector<int32_t>{2});
  EXPECT_EQ(d->GetShiftScaleSize(), 70u) << "the 70 channels are now the width";
  EXPECT_EQ(src->attributes->shift_scale_axes, std::vector<int32_t>{3});
}

TEST(MakeDerivedFeatureTensorDeathTest, ExchangeNeedsAMapper) {
  auto src = Tensor::CreateFeature("src", ELEMENT_TYPE_INT8);
  EXPECT_DEATH(MakeDerivedFeatureTensor(src, "_d", 1, 2, LAYOUT_NUM), "should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk
