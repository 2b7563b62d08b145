// The unit-side test of window steps and the pad name suffix.
#include "pass/graph/lowering_services.h"

#include <gtest/gtest.h>

#include <vector>

namespace qxdk::pass {
namespace {

WindowParams Step(int32_t kh, int32_t kw, int32_t sh, int32_t sw) {
  WindowParams p;
  p.kernel_h = kh;
  p.kernel_w = kw;
  p.stride_h = sh;
  p.stride_w = sw;
  return p;
}

TEST(LoweringServicesTest, MakePadSuffix) {
  struct Case {
    const char* name;
    uint32_t top, left;
    const char* want;
  };
  const Case kCases[] = {{"top only", 2, 0, "_top2"},
                         {"left only", 0, 16, "_left16"},
                         {"both, top first", 1, 8, "_top1_left8"},
                         {"none", 0, 0, ""}};
  for (const Case& c : kCases) EXPECT_EQ(MakePadSuffix(c.top, c.left), c.want) << c.name;
}

TEST(LoweringServicesTest, WindowHasUnitKernelSide) {
  struct Case {
    const char* name;
    WindowParams step;
    bool want;
  };
  const Case kCases[] = {
      {"1x3, stride 1x1", Step(1, 3, 1, 1), true},
      {"1x3, stride 2x3", Step(1, 3, 2, 3), true},
      {"3x1, stride 1x1", Step(3, 1, 1, 1), true},
      {"1x2, stride 1x1", Step(1, 2, 1, 1), false},
      {"1x2, stride 1x2", Step(1, 2, 1, 2), false},
      {"1x2, stride 2x2", Step(1, 2, 2, 2), true},
      {"1x2, stride 2x1", Step(1, 2, 2, 1), true},
      {"2x1, stride 2x1", Step(2, 1, 2, 1), false},
      {"2x1, stride 1x1", Step(2, 1, 1, 1), false},
      {"2x1, stride 1x2", Step(2, 1, 1, 2), true},
      {"3x3", Step(3, 3, 1, 1), false},
      {"2x2", Step(2, 2, 2, 2), false},
      {"1x1", Step(1, 1, 1, 1), true},
  };
  for (const Case& c : kCases) EXPECT_EQ(WindowHasUnitKernelSide(c.step), c.want) << c.name;
}

TEST(LoweringServicesTest, AnyWindowHasUnitKernelSide) {
  EXPECT_FALSE(AnyWindowHasUnitKernelSide({}));
  const std::vector<WindowParams> none = {Step(3, 3, 1, 1), Step(1, 2, 1, 1)};
  EXPECT_FALSE(AnyWindowHasUnitKernelSide(none));
  const std::vector<WindowParams> last = {Step(3, 3, 1, 1), Step(1, 2, 1, 1), Step(1, 3, 1, 1)};
  EXPECT_TRUE(AnyWindowHasUnitKernelSide(last));
  EXPECT_EQ(last.size(), 3u);
  EXPECT_EQ(last[2].kernel_w, 3) << "the caller's list stays as it was";
}

}  // namespace
}  // namespace qxdk::pass
