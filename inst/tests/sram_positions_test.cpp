// SRAM positions of tensor coordinates: the walk through the range, its wraps, the three forms and
// the checks on an unplaced tensor.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "inst/tensor.h"
#include "inst/tests/test_doubles.h"
#include "testsupport/regex_escape.h"

namespace qxdk {
namespace {

using testing::FakeMarchConfig;
using testing::MakeFeature;
using testsupport::RegexEscape;

std::string InternalError(const std::string& message) { return "internal error: " + RegexEscape(message); }

// A {1, 16, 8, 16} int8 root in NHCW_4H4W8C (blocks 1x4x4x8) placed at slice 8, row 0 of a range
// of slice groups as wide as one block's words.
class SramPositionTest : public ::testing::Test {
 protected:
  SramPositionTest() : march_(kMarchV31, 16, 4) {
    root_ = MakeFeature("root", {1, 16, 8, 16});
    root_->attributes->layout = LAYOUT_NHCW_4H4W8C;
    root_->SetAlignedDim({1, 16, 8, 16});
    root_->sram_range = SramRange(4, march_.slice_height, 8, 0, 48);
    root_->sram_position = SramPosition(8, 0);
  }

  FakeMarchConfig march_;
  std::shared_ptr<Tensor> root_;
};

TEST_F(SramPositionTest, BlocksWalkTheRangeAndWrapAroundItsEnd) {
  const T4<uint32_t> steps = root_->GetSramByteSteps(march_);
  const uint32_t block_rows = root_->GetSramBlockBytes(march_);
  ASSERT_GT(block_rows, 0u);
  int32_t wraps = 7;
  EXPECT_EQ(GetSramPositionOfCoord(*root_, march_, {0, 0, 0, 0}, &wraps), root_->sram_position);
  EXPECT_EQ(wraps, 0) << "the counter is reset";
  // One block along w is steps.w rows further.
  EXPECT_EQ(GetSramPositionOfCoord(*root_, march_, {0, 0, 4, 0}, nullptr),
            root_->sram_position.Advance(&march_, static_cast<int32_t>(steps.w), root_->sram_range));

  // Make the range exactly as long as the walk to (0, 12, 4, 8), so that coordinate lands on the
  // first position again after one wrap, and the next block along w on the position after it.
  const uint32_t to_last = 3 * steps.h + steps.w + steps.c;
  root_->sram_range = SramRange(4, march_.slice_height, 8, 0, to_last);
  EXPECT_EQ(GetSramPositionOfCoord(*root_, march_, {0, 12, 4, 8}, &wraps), root_->sram_position);
  EXPECT_EQ(wraps, 1);
  EXPECT_EQ(GetSramPositionOfCoord(*root_, march_, {0, 12, 0, 8}, &wraps),
            root_->sram_position.Advance(&march_, static_cast<int32_t>(to_last - steps.w), root_->sram_range));
  EXPECT_EQ(wraps, 0);
}

TEST_F(SramPositionTest, EveryAxisWalksItsStepPerBlockAndReportsACoordinateInsideABlock) {
  const T4<uint32_t> steps = root_->GetSramByteSteps(march_);
  struct Case {
    T4<int32_t> coord;
    uint32_t rows;  // from the first position; 0 for a coordinate inside a block
    const char* shown;
  };
  const Case kCases[] = {
      {{0, 4, 0, 0}, steps.h, ""},
      {{0, 12, 0, 0}, 3 * steps.h, ""},
      {{0, 0, 4, 0}, steps.w, ""},
      {{0, 0, 0, 8}, steps.c, ""},
      {{0, 8, 4, 8}, 2 * steps.h + steps.w + steps.c, ""},
      {{0, 2, 0, 0}, 0, "0,2,0,0"},
      {{0, 0, 6, 0}, 0, "0,0,6,0"},
      {{0, 4, 0, 12}, 0, "0,4,0,12"},
      {{0, 0, 0, -3}, 0, "0,0,0,-3"},
  };
  for (const auto& c : kCases) {
    if (c.rows == 0) {
      EXPECT_DEATH(
          root_->GetSramPositionOfCoordEx(march_, c.coord, false),
          InternalError(std::string("getting SRAM position of coord ") + c.shown + ", should be aligned to 1x4x4x8"))
          << c.shown;
      continue;
    }
    EXPECT_EQ(root_->GetSramPositionOfCoordEx(march_, c.coord, false),
              root_->sram_position.Advance(&march_, static_cast<int32_t>(c.rows), root_->sram_range))
        << c.coord.ToString(true);
  }
}

TEST_F(SramPositionTest, RootAndOwnCoordinatesOfAChild) {
  auto child = root_->CreateChild(Roi({0, 8, 0, 8}, {1, 8, 8, 8}));
  child->SetAlignedDim({1, 16, 8, 16});
  child->sram_range = root_->sram_range;
  child->sram_position = SramPosition(8, 20);
  EXPECT_EQ(child->GetSramPositionOfRootCoord(march_, {0, 8, 0, 8}), child->sram_position);
  EXPECT_EQ(child->GetSramPositionOfCoordEx(march_, {0, 0, 0, 0}, false), child->sram_position);
  EXPECT_EQ(child->GetSramPositionOfCoordEx(march_, {0, 12, 4, 8}, true),
            child->GetSramPositionOfCoordEx(march_, {0, 4, 4, 0}, false));
  EXPECT_EQ(GetSramPositionOfCoord(*child, march_, {0, 4, 4, 0}, nullptr),
            child->GetSramPositionOfCoordEx(march_, {0, 4, 4, 0}, false));
}

TEST_F(SramPositionTest, UnplacedOrMisplacedTensorsAndUnalignedCoordinates) {
  EXPECT_DEATH(root_->GetSramPositionOfCoordEx(march_, {0, 0, 0, 3}, false),
               InternalError("getting SRAM position of coord 0,0,0,3, should be aligned to 1x4x4x8"));
  struct Case {
    const char* name;
    SramRange range;
    SramPosition position;
    const char* message;
  };
  const uint32_t height = march_.slice_height;
  const Case kCases[] = {
      {"unset range", SramRange(), SramPosition(8, 0), "Tensor root's sram range is invalid."},
      {"group narrower than a block", SramRange(2, height, 8, 0, 48), SramPosition(8, 0),
       "Tensor root's sram group width is incorrect."},
      {"unset position", SramRange(4, height, 8, 0, 48), SramPosition(), "Tensor root's sram position is invalid."},
      {"position before the range", SramRange(4, height, 8, 4, 48), SramPosition(8, 0),
       "Tensor root's sram start position is out of tensor's sram range."},
  };
  for (const auto& c : kCases) {
    root_->sram_range = c.range;
    root_->sram_position = c.position;
    EXPECT_DEATH(root_->GetSramPositionOfRootCoord(march_, {0, 0, 0, 0}), InternalError(c.message)) << c.name;
  }
}

}  // namespace
}  // namespace qxdk
