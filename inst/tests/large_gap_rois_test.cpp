// The regions of the large global average pooling: the fetch rows rounded up to whole 8-pixel
// groups of 4 lanes (a single row to at least 16 pixels), and the weight that spans one fetch.
#include "inst/large_gap_rois.h"

#include <gtest/gtest.h>

#include "inst/tensor.h"

namespace qxdk {
namespace {

TEST(MakeLargeGapRoisTest, RoundsTheWidthUpToEightPixelsAndOneRowToSixteen) {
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
      // A fetch of one row fills the 64 channel lanes of the convolution over it.
      {"one row of 8", {1, 1, 8, 4}, {1, 1, 16, 4}, 64},
      {"one row of 20", {1, 1, 20, 4}, {1, 1, 24, 4}, 96},
      {"two rows of 8", {1, 2, 8, 2}, {1, 2, 8, 4}, 64},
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
