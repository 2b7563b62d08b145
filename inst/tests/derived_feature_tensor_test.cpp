// Feature tensors derived from another one.
#include "inst/derived_feature_tensor.h"

#include <gtest/gtest.h>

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

TEST(MakeDerivedFeatureTensorDeathTest, ExchangeNeedsAMapper) {
  auto src = Tensor::CreateFeature("src", ELEMENT_TYPE_INT8);
  EXPECT_DEATH(MakeDerivedFeatureTensor(src, "_d", 1, 2, LAYOUT_NUM), "should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk
