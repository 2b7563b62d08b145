// Neither generation splits a slice fill; the second narrows its written region to the stored window.
#include <gtest/gtest.h>

#include <memory>

#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "march/q7q7a_config.h"
#include "march/tests/march_test_graph.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

using march_test::MakeFeature;

// A slice fill writing the window (0, 2, 1, 0) to (1, 6, 7, 16) of a 1x8x8x16 output.
std::shared_ptr<SliceFillInst> MakeWindowFill() {
  auto fill = MakeSliceFillInst("fill", {MakeFeature("in", {1, 4, 6, 16})}, {MakeFeature("out", {1, 8, 8, 16})},
                                {0, 0, 0, 0}, {1, 4, 6, 16}, {1, 1, 1, 1}, {0, 2, 1, 0}, {1, 6, 7, 16}, {1, 1, 1, 1});
  return fill;
}

TEST(SliceFillSplitTest, SecondGenerationKeepsTheFillAndNarrowsItsWrittenRegion) {
  const V31Config march(kMarchV31);
  auto fill = MakeWindowFill();
  EXPECT_TRUE(march.SplitSliceFill(fill).empty());
  EXPECT_EQ(fill->GetOutputWrittenRoi(), Roi({0, 2, 1, 0}, {1, 4, 6, 16}));

  // A region narrowed before keeps only its part inside the window.
  fill->SetOutputWrittenRoi(Roi({0, 0, 4, 0}, {1, 3, 4, 16}));
  EXPECT_TRUE(march.SplitSliceFill(fill).empty());
  EXPECT_EQ(fill->GetOutputWrittenRoi(), Roi({0, 2, 4, 0}, {1, 1, 3, 16}));
}

TEST(SliceFillSplitTest, FirstGenerationLeavesTheFillAlone) {
  const Q7Q7AConfig march(false);
  auto fill = MakeWindowFill();
  EXPECT_TRUE(march.SplitSliceFill(fill).empty());
  EXPECT_EQ(fill->GetOutputWrittenRoi(), Roi({0, 0, 0, 0}, {1, 8, 8, 16}));
}

TEST(SliceFillSplitDeathTest, AnotherInstIsAnInternalError) {
  const V31Config march(kMarchV31);
  auto move = std::make_shared<MoveTensorInst>("mv", MakeFeature("a", {1, 2, 2, 8}), MakeFeature("b", {1, 2, 2, 8}));
  EXPECT_DEATH(march.SplitSliceFill(move), "slice fill split of mv, which is no slice fill");
}

}  // namespace
}  // namespace qxdk
