// The feature copies of the reorder step: names, kinds, roles, extents and the kept layout.
#include "march/reordered_tensor_copy.h"

#include <gtest/gtest.h>

#include "inst/tensor.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

// Sets the real extents through a four-entry dimension vector and leaves aligned ones to the
// caller, which is why the kept-layout test sets them itself before it compares them.
std::shared_ptr<Tensor> Source(int32_t kind, const T4<uint32_t>& dims) {
  auto t = Tensor::Create("src", kind, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->attributes->layout = LAYOUT_NHCW_4H4W8C;
  return t;
}

TEST(MakeReorderedTensorCopyTest, KeptLayoutWithoutExchange) {
  const V31Config config(kMarchV31);
  auto source = Source(kTensorFeature, {1, 8, 12, 16});
  // The role goes on before the copy is made; otherwise the later check for a normal feature would
  // pass even if the copy took over the role.
  source->SetAsModelOutput();
  source->SetAlignedDim({1, 8, 12, 16});
  // Two equal axes, here 0 and 0, exchange nothing, so both extents must come through unchanged.
  auto copy = MakeReorderedTensorCopy(config, *source, "_2h16w8c", 0, 0, kKeepLayoutSeries);
  EXPECT_EQ(copy->name, "src_2h16w8c");
  EXPECT_NE(copy->id, source->id);
  EXPECT_TRUE(copy->IsRoot()) << "the copy is detached from the source";
  // Separate attribute objects matter because layout and extents live there: a shared one would
  // let a write to the copy reach the source.
  EXPECT_NE(copy->attributes, source->attributes);
  EXPECT_EQ(copy->GetTensorType(), kTensorFeature);
  EXPECT_EQ(copy->GetFeatureType(), kFeatureNormal) << "the model-output role stays with the source";
  EXPECT_TRUE(source->IsModelOutput());
  EXPECT_EQ(copy->GetLayout(), LAYOUT_NHCW_4H4W8C);
  EXPECT_EQ(copy->GetRealDim(), source->GetRealDim());
  EXPECT_EQ(copy->GetAlignedDim(), source->GetAlignedDim());
}

TEST(MakeReorderedTensorCopyTest, AWeightBecomesAFeature) {
  const V31Config config(kMarchV31);
  auto source = Source(kTensorWeight, {8, 4, 4, 8});
  auto copy = MakeReorderedTensorCopy(config, *source, "_f", 1, 1, kKeepLayoutSeries);
  EXPECT_EQ(copy->GetTensorType(), kTensorFeature);
  EXPECT_EQ(source->GetTensorType(), kTensorWeight);
}

TEST(MakeReorderedTensorCopyTest, ExchangedDirectionsRealignTheExtent) {
  const V31Config config(kMarchV31);
  auto source = Source(kTensorFeature, {1, 5, 12, 16});
  struct Case {
    // The fields a and b index the extents in n, h, w, c order. With 1 and 2, 5 x 12 becomes 12 x
    // 5; 12 is already a multiple of 4, while 5 rounds up to 8. With 3 and 2, the 12 moves to c
    // and rounds up to 16, and h still rounds from 5 to 8.
    const char* name;
    uint32_t a;
    uint32_t b;
    T4<uint32_t> real;
    T4<uint32_t> aligned;
  };
  // The block of NHCW_4H4W8C is 1 x 4 x 4 x 8.
  const Case kCases[] = {
      {"h and w", 1, 2, {1, 12, 5, 16}, {1, 12, 8, 16}},
      {"w and c", 3, 2, {1, 5, 16, 12}, {1, 8, 16, 16}},
  };
  for (const auto& c : kCases) {
    auto copy = MakeReorderedTensorCopy(config, *source, "_t", c.a, c.b, kKeepLayoutSeries);
    EXPECT_EQ(copy->GetRealDim(), c.real) << c.name;
    EXPECT_EQ(copy->GetAlignedDim(), c.aligned) << c.name;
    EXPECT_EQ(copy->attributes->ddr_dim, c.aligned) << c.name;
    // The source serves both cases, so an exchange that changed it in place would also feed the
    // next case wrong extents.
    EXPECT_EQ(source->GetRealDim(), T4<uint32_t>(1, 5, 12, 16)) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
