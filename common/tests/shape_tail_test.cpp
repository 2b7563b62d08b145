// Right-aligning shapes of every rank onto T4 and the update of the defaults.
#include "common/shape_tail.h"

#include <gtest/gtest.h>

namespace qxdk {
namespace {

// Runs FillT4FromShapeTail on shapes of zero to five dimensions and checks that the last dimension
// lands in the last direction, both in the returned value and in the defaults argument.
TEST(ShapeTailTest, ShapeIsRightAlignedOntoNhwc) {
  struct Case {
    const char* name;
    std::vector<int32_t> shape;
    T4<int32_t> defaults;
    T4<int32_t> want;
  };
  const Case kCases[] = {
      {"chw image", {3, 224, 224}, {1, 1, 1, 1}, {1, 3, 224, 224}},
      {"vector is channels", {10}, {1, 1, 1, 1}, {1, 1, 1, 10}},
      {"four dims", {2, 3, 4, 5}, {9, 9, 9, 9}, {2, 3, 4, 5}},
      {"leading dims beyond four ignored", {1, 2, 3, 4, 5}, {1, 1, 1, 1}, {2, 3, 4, 5}},
      {"untouched directions keep their defaults", {6, 7}, {8, 9, 1, 1}, {8, 9, 6, 7}},
      {"empty shape", {}, {4, 3, 2, 1}, {4, 3, 2, 1}},
      {"negative and zero values are taken as given", {-1, 0}, {1, 1, 1, 1}, {1, 1, -1, 0}},
  };
  for (const auto& c : kCases) {
    // Each case needs its own copy, since the call writes to it: {6, 7} over {8, 9, 1, 1} leaves
    // {8, 9, 6, 7}.
    T4<int32_t> defaults = c.defaults;
    EXPECT_EQ(FillT4FromShapeTail(c.shape, defaults), c.want) << c.name;
    EXPECT_EQ(defaults, c.want) << c.name << ": the defaults are updated too";
  }
}

}  // namespace
}  // namespace qxdk
