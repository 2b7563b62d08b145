// The axes a reinterpreting change view keeps: the run of equal inner extents, walked in the order
// of the view's blocked layout (kinds 8 and 9) or in c, w, h, n order (kind 7), outermost first.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "inst/tests/test_doubles.h"
#include "inst/view_insts.h"
#include "runtime/base/element_type.h"

namespace qxdk {
namespace {

using testing::MakeFeature;

TEST(ChangeViewKeptAxesTest, EqualInnerExtentsInTheOrderOfTheKind) {
  struct Case {
    const char* name;
    int32_t kind;
    T4<uint32_t> in;
    T4<uint32_t> out;
    uint32_t element_type;
    std::vector<int32_t> kept;
  };
  const Case kCases[] = {
      {"kind 7 walks c, w, h, n", 7, {2, 3, 4, 5}, {1, 6, 4, 5}, ELEMENT_TYPE_INT8, {2, 3}},
      {"kind 7 stops at c", 7, {1, 2, 3, 4}, {1, 2, 6, 2}, ELEMENT_TYPE_INT8, {}},
      {"kind 7 all equal", 7, {2, 3, 4, 5}, {2, 3, 4, 5}, ELEMENT_TYPE_INT8, {0, 1, 2, 3}},
      // NHCW blocks: w, then c, then h innermost; an equal h beyond a differing c is not kept.
      {"kind 8 keeps w", 8, {1, 4, 256, 2}, {1, 2, 256, 4}, ELEMENT_TYPE_INT8, {2}},
      {"kind 8 keeps c and w", 8, {1, 6, 32, 3}, {2, 3, 32, 3}, ELEMENT_TYPE_INT16, {3, 2}},
      {"kind 8 equal h after another c", 8, {1, 2, 32, 3}, {1, 2, 32, 6}, ELEMENT_TYPE_INT32, {2}},
      // NHWC blocks: c, then w.
      {"kind 9 keeps c and w", 9, {2, 3, 8, 16}, {1, 6, 8, 16}, ELEMENT_TYPE_INT8, {2, 3}},
      {"kind 9 differing c", 9, {1, 2, 8, 16}, {1, 2, 16, 8}, ELEMENT_TYPE_INT16, {}},
  };
  for (const Case& c : kCases) {
    auto view = std::make_shared<ChangeViewInst>("view", MakeFeature("in", c.in, c.element_type),
                                                 MakeFeature("out", c.out, c.element_type), c.kind);
    EXPECT_EQ(ChangeViewInst::GetUnchangedInnerAxes(*view), c.kept) << c.name;
  }
}

TEST(ChangeViewKeptAxesTest, OnlyReinterpretationsAsk) {
  for (int32_t kind : {0, 1, 4, 6}) {
    auto view = std::make_shared<ChangeViewInst>("view", MakeFeature("in", {1, 2, 2, 2}),
                                                 MakeFeature("out", {1, 2, 2, 2}), kind);
    EXPECT_EXIT(ChangeViewInst::GetUnchangedInnerAxes(*view), ::testing::ExitedWithCode(2),
                "^ERROR: Other Changeview mode should not call this function\n$")
        << kind;
  }
}

}  // namespace
}  // namespace qxdk
