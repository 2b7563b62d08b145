// Direction orders and order variants of layouts, and their refusal of ids past the table.
#include "common/layout_lookup.h"

#include <gtest/gtest.h>

#include "runtime/layout_table.h"

namespace qxdk {
namespace {

// Checks two lookups by layout id: one finds the layout with the same blocks in another direction
// order, the other lists the directions of a layout from innermost to outermost. Results are
// compared with literal ids and arrays, and failing calls run in death tests because they end the
// process.
TEST(LayoutLookupTest, FindLayoutWithOrder) {
  struct Case {
    const char* name;
    uint32_t layout;
    uint32_t order_type;
    uint32_t want;
  };
  // LAYOUT_NUM is the answer for "no variant" when the last argument is false; a layout already in
  // the wanted order answers with itself.
  const Case kCases[] = {
      {"native to NCHW", LAYOUT_NHWC_NATIVE, 2, LAYOUT_NCHW_NATIVE},
      {"native to NHCW", LAYOUT_NHWC_NATIVE, 1, LAYOUT_NHCW_NATIVE},
      {"already in that order", LAYOUT_NCHW_8C, 2, LAYOUT_NCHW_8C},
      {"8C blocks NCHW to NHCW", LAYOUT_NCHW_8C, 1, LAYOUT_NHCW_8C},
      {"8C blocks NHCW to NCHW", LAYOUT_NHCW_8C, 2, LAYOUT_NCHW_8C},
      {"no NHWC variant of 8C", LAYOUT_NCHW_8C, 0, LAYOUT_NUM},
      {"space-to-depth has no variant", LAYOUT_NHCW_8W4C_S2D, 2, LAYOUT_NUM},
  };
  for (const auto& c : kCases) EXPECT_EQ(FindLayoutWithOrder(c.layout, c.order_type, false), c.want) << c.name;
  EXPECT_EQ(FindLayoutWithOrder(LAYOUT_NCHW_8C, 1, true), LAYOUT_NHCW_8C);
}

TEST(LayoutLookupTest, GetLayoutDimOrder) {
  // Directions count n = 0, h = 1, w = 2, c = 3, so NCHW from the inside is w, h, c, n.
  EXPECT_EQ(GetLayoutDimOrder(LAYOUT_NCHW_NATIVE), (std::array<int32_t, 4>{2, 1, 3, 0}));
  EXPECT_EQ(GetLayoutDimOrder(LAYOUT_NHWC_NATIVE), (std::array<int32_t, 4>{3, 2, 1, 0}));
  EXPECT_EQ(GetLayoutDimOrder(LAYOUT_NCWH_ZHW_8N8C), (std::array<int32_t, 4>{1, 2, 3, 0}));
}

TEST(LayoutLookupDeathTest, Failures) {
  EXPECT_DEATH(FindLayoutWithOrder(LAYOUT_NHCW_8W4C_S2D, 2, true),
               "internal error: no this order variant\nPlease contact QXDK team");
  const std::string illegal = "^qxrtErrorIllegalLayout\nfile=[0-9a-f]{40}\n[0-9]+\n";
  EXPECT_DEATH(GetLayoutDimOrder(531), illegal);
  // Even with false as last argument a bad layout id is fatal; false just tolerates a missing
  // variant.
  EXPECT_DEATH(FindLayoutWithOrder(LAYOUT_NUM, 0, false), illegal);
}

}  // namespace
}  // namespace qxdk
