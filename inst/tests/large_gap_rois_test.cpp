// The regions of the large global average pooling: the fetch rows rounded up to whole 8-pixel
// groups of 4 lanes, and the weight that spans one fetch.
#include "inst/large_gap_rois.h"

#include <gtest/gtest.h>

#include "inst/tensor.h"

namespace qxdk {
namespace {

TEST(MakeLargeGapRoisTest, RoundsTheWidthUpToEightPixels) {
  struct Case {
    const char* name;
    T4<uint32_t> dims;
    T4<uint32_t> want_fetch;
    uint32_t want_k;
  };
  const Case kCases[] = {
      {"width already a multiple of 8", {1, 8, 8, 4}, {1, 8, 8, 4}, 256},
      {"9x10 with 3 channels", {1, 9, 10, 3}, {1, 9, 16, 4}, 576},
      {"batch of 2, one column", {2, 12, 1, 4}, {2, 12, 8, 4}, 384},
  };
  for (const Case& c : kCases) {
    auto t = Tensor::CreateDefaultFeature("x");
    t->SetDefaultDimVectorMapper(false);
    t->SetRealDim(c.dims);
    const LargeGapRois rois = MakeLargeGapRois(*t);
    EXPECT_EQ(rois.fetch, Roi({0, 0, 0, 0}, c.want_fetch)) << c.name;
    EXPECT_EQ(rois.weight, Roi({0, 0, 0, 0}, {8, 1, 1, c.want_k})) << c.name;
  }
}

TEST(MakeLargeGapRoisDeathTest, NeedsRealDims) {
  auto t = Tensor::CreateDefaultFeature("x");
  EXPECT_DEATH(MakeLargeGapRois(*t), "should SetRealDimVectorAndMapper first");
}

}  // namespace
}  // namespace qxdk
