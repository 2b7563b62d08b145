// Which pooling windows a march's pooling unit runs unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "inst/stencil2d_inst.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

// Builds pooling windows from kernel, stride and leading padding and compares a march's two
// answers about them, the plain check and the extended one, with expected values. The first test
// takes each configuration as MakeMarchConfig returns it; the other two edit the pooling_config of
// their own object and watch the answers follow. Input and output stay 16 and 8 for any stride, so
// the cases differ only in kernel, stride and top and left padding.
WindowParams Window(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t top = 0, int32_t left = 0) {
  WindowParams w;
  w.input_h = w.input_w = 16;
  w.output_h = w.output_w = 8;
  w.kernel_h = kh;
  w.kernel_w = kw;
  w.stride_h = sh;
  w.stride_w = sw;
  w.pad_top = top;
  w.pad_left = left;
  return w;
}

// The two answers differ only in rows with unequal strides and no kernel side above 2, where the
// extended check alone accepts. A 3x3 kernel with stride 1x2 is refused by both.
TEST(PoolingWindowSupportTest, RealMarchTables) {
  struct Case {
    const char* name;
    uint32_t march;
    WindowParams window;
    bool plain;
    bool ext;
  };
  const Case kCases[] = {
      {"velna 2x2 stride 2", kMarchQ7, Window(2, 2, 2, 2), true, true},
      {"velna 3x3 stride 2 left 1", kMarchQ7, Window(3, 3, 2, 2, 0, 1), true, true},
      {"velna 3x3 left 0 refused", kMarchQ7, Window(3, 3, 2, 2, 0, 0), false, false},
      {"velna stride 1", kMarchQ7, Window(2, 2, 1, 1), false, false},
      {"velna 2x3 non-square", kMarchQ7A, Window(2, 3, 2, 2), false, false},
      {"velna2 1x2 stride 1x2", kMarchQ7A, Window(1, 2, 1, 2), false, true},
      {"velna2 2x2 stride 2x1", kMarchQ7A, Window(2, 2, 2, 1), false, true},
      {"doraq 3x3 stride 1 padding 1", kMarchV31, Window(3, 3, 1, 1, 1, 1), true, true},
      {"doraq 3x3 padding 2", kMarchV31, Window(3, 3, 1, 1, 2, 0), false, false},
      {"doraq negative padding", kMarchV31, Window(2, 2, 1, 1, -1, 0), false, false},
      {"doraq 2x2 stride 1x2", kMarchV31, Window(2, 2, 1, 2), false, true},
      {"doraq 3x3 stride 1x2", kMarchV31, Window(3, 3, 1, 2), false, false},
      {"doraq-e 2x1 stride 2x1", kMarchV3E, Window(2, 1, 2, 1), false, true},
      {"doraq-e 2x1 stride 1x1", kMarchV3E, Window(2, 1, 1, 1), false, false},
      {"doraq-e 4x4", kMarchV3E, Window(4, 4, 2, 2), false, false},
      {"doraq-k317-03 2x2 stride 2x1", kMarchV3S, Window(2, 2, 2, 1), false, true},
  };
  for (const Case& c : kCases) {
    const std::unique_ptr<MarchConfig> march = MakeMarchConfig(c.march);
    EXPECT_EQ(march->IsSupportedPoolingWindow(c.window), c.plain) << c.name;
    EXPECT_EQ(march->IsSupportedPoolingWindowExt(c.window), c.ext) << c.name;
  }
}

TEST(PoolingWindowSupportTest, TableFieldsDecide) {
  const std::unique_ptr<MarchConfig> march = MakeMarchConfig(kMarchV31);
  // A reference into the object that march owns, so each edit takes effect at the next call. The
  // edits add up: the last checks rely on the stride sets and the flag set before them.
  PoolingConfig& config = march->pooling_config;
  // The 2x2 stride 2x1 window passes the extended check without its strides in the stride sets.
  config.stride_heights = {4};
  config.stride_widths = {4};
  EXPECT_TRUE(march->IsSupportedPoolingWindowExt(Window(2, 2, 2, 1)));
  EXPECT_FALSE(march->IsSupportedPoolingWindow(Window(2, 2, 2, 1)));
  // Equal strides get no such exemption: stride 2x2 fails while the sets hold only 4.
  EXPECT_FALSE(march->IsSupportedPoolingWindowExt(Window(2, 2, 2, 2)));
  // ... but it still needs the kernel and padding tables.
  EXPECT_FALSE(march->IsSupportedPoolingWindowExt(Window(2, 2, 2, 1, 3, 0)));

  // Both sets now hold 1 and 2, so stride 1x2 passes each set and the refusal comes from the flag
  // alone.
  config.stride_heights = {1, 2};
  config.stride_widths = {1, 2};
  EXPECT_FALSE(march->IsSupportedPoolingWindow(Window(3, 3, 1, 2)));
  config.allow_unequal_stride = true;
  EXPECT_TRUE(march->IsSupportedPoolingWindow(Window(3, 3, 1, 2)));
  // The flag permits unequal strides without requiring them.
  EXPECT_TRUE(march->IsSupportedPoolingWindow(Window(3, 3, 2, 2)));

  EXPECT_FALSE(march->IsSupportedPoolingWindow(Window(2, 3, 2, 2)));
  config.allow_unequal_kernel = true;
  EXPECT_TRUE(march->IsSupportedPoolingWindow(Window(2, 3, 2, 2)));
}

TEST(PoolingWindowSupportTest, PaddingTablesAreIndexedByKernelSide) {
  const std::unique_ptr<MarchConfig> march = MakeMarchConfig(kMarchQ7);
  PoolingConfig& config = march->pooling_config;
  config.padding_by_kernel_height.clear();
  config.padding_by_kernel_width.clear();
  // A kernel height outside the kernel set fails before the tables are read.
  EXPECT_FALSE(march->IsSupportedPoolingWindow(Window(5, 5, 2, 2)));
  EXPECT_FALSE(march->IsSupportedPoolingWindowExt(Window(5, 5, 2, 2)));
  // Size 3 is in the kernel set, so the lookup reaches an empty table and throws instead of
  // returning false. A size added to the kernel set therefore needs its padding entries too.
  EXPECT_THROW(march->IsSupportedPoolingWindow(Window(3, 3, 2, 2)), std::out_of_range);
}

}  // namespace
}  // namespace qxdk
