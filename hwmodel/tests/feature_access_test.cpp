// The start-slice alignment of a feature's blocks and the element-type widths behind it.
#include "hwmodel/feature_access.h"

#include <gtest/gtest.h>

#include "common/layout_helpers.h"

namespace qxdk {
namespace {

TEST(FeatureAccessTest, StartSliceAlignment) {
  EXPECT_EQ(ElementTypeBits(13), 4u);
  EXPECT_EQ(ElementTypeBits(17), 8u);
  EXPECT_EQ(ElementTypeBits(18), 0u);
  constexpr uint32_t kNhcw16w16c = 16;
  ASSERT_EQ(GetLayoutBlockShape(kNhcw16w16c).reduceMultiply(), 256u);
  // 256 4-bit elements fill 16 slices; 256 8-bit ones 32.
  for (uint32_t start : {0u, 16u, 32u, 48u}) EXPECT_TRUE(IsSliceAlignedStart(kNhcw16w16c, 13, start)) << start;
  for (uint32_t start : {4u, 8u, 24u}) EXPECT_FALSE(IsSliceAlignedStart(kNhcw16w16c, 13, start)) << start;
  EXPECT_TRUE(IsSliceAlignedStart(kNhcw16w16c, 1, 0));
  EXPECT_FALSE(IsSliceAlignedStart(kNhcw16w16c, 1, 16));
  EXPECT_TRUE(IsSliceAlignedStart(kNhcw16w16c, 3, 128));
}

}  // namespace
}  // namespace qxdk
