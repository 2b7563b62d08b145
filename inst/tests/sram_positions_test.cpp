// SRAM positions of tensor coordinates: the walk through the range, its wraps, the three forms and
// the checks on an unplaced tensor.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inst/sram_regions.h"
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
  SramPositionTest() : march_(kMarchV31, 16, 4) { root_ = MakeRoot(); }

  std::shared_ptr<Tensor> MakeRoot() const {
    std::shared_ptr<Tensor> root = MakeFeature("root", {1, 16, 8, 16});
    root->attributes->layout = LAYOUT_NHCW_4H4W8C;
    root->SetAlignedDim({1, 16, 8, 16});
    root->sram_range = SramRange(4, march_.slice_height, 8, 0, 48);
    root->sram_position = SramPosition(8, 0);
    return root;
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

// A placement scope answers for its own tensor and march alone. Asked inside a scope opened on one
// tile tensor, a tile tensor that differs from it (another row of the ring, another ring, another
// extent, step or element type, or one just like it), or the same tensor for another march, is answered
// as without the scope; its own tensor the same way too. Under the cross-check each answer the scope
// gives is also worked out the long way, and only those are counted.
TEST_F(SramPositionTest, APlacementScopeAnswersOnlyItsOwnTensorAndMarchFromItsCheck) {
  FakeMarchConfig other_march(kMarchV31, 8, 4);
  const uint32_t height = march_.slice_height;
  struct Case {
    const char* name;
    std::function<void(Tensor&)> change;  // made like the scope's tensor, then changed; null: that tensor
    const MarchConfig* march;
    bool from_scope;
  };
  const std::vector<Case> cases = {
      {"its own tensor", nullptr, &march_, true},
      {"its own tensor on another march", nullptr, &other_march, false},
      {"another tensor like it", [](Tensor&) {}, &march_, false},
      {"the next tile at a later ring row",
       [&](Tensor& t) { t.sram_position = t.sram_position.Advance(&march_, 12, t.sram_range); }, &march_, false},
      {"a tile in the next slice group",
       [&](Tensor& t) {
         t.sram_range = SramRange(4, height, 8, 0, 2 * height);
         t.sram_position = SramPosition(12, 0);
       },
       &march_, false},
      {"a tile in a shorter ring", [&](Tensor& t) { t.sram_range = SramRange(4, height, 8, 0, 20); }, &march_, false},
      {"a taller tile",
       [](Tensor& t) {
         t.SetAlignedDim({1, 32, 8, 16});
       },
       &march_, false},
      {"a tile on every other row",
       [](Tensor& t) {
         t.sram_step = {1, 2, 1, 1};
       },
       &march_, false},
      {"a tile of wider elements", [](Tensor& t) { t.attributes->element_type = ELEMENT_TYPE_INT16; }, &march_, false},
  };
  const std::vector<T4<uint32_t>> coords = {{0, 0, 0, 0}, {0, 4, 4, 8}, {0, 12, 4, 8}};
  struct Answer {
    SramPosition position;
    int32_t wraps;
  };
  const auto ask = [&](const Tensor& t, const MarchConfig& march) {
    std::vector<Answer> answers;
    for (const auto& coord : coords) {
      int32_t wraps = -1;
      const SramPosition position = GetSramPositionOfCoord(t, march, coord, &wraps);
      answers.push_back({position, wraps});
    }
    return answers;
  };
  for (const bool cross_check : {false, true}) {
    SetSramPlacementScopeCrossCheck(cross_check);
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (cross_check ? " (cross-checked)" : "");
      std::shared_ptr<Tensor> other;
      if (c.change != nullptr) {
        other = MakeRoot();
        c.change(*other);
      }
      const Tensor& asked = other != nullptr ? *other : *root_;
      const std::vector<Answer> worked_out = ask(asked, *c.march);
      const uint64_t checks_before = SramPlacementScopeCrossChecks();
      std::vector<Answer> scoped;
      {
        const SramPlacementScope scope(*root_, march_);
        scoped = ask(asked, *c.march);
      }
      for (size_t i = 0; i < coords.size(); ++i) {
        EXPECT_EQ(scoped[i].position, worked_out[i].position) << name << " at " << coords[i].ToShapeString();
        EXPECT_EQ(scoped[i].wraps, worked_out[i].wraps) << name << " at " << coords[i].ToShapeString();
      }
      const uint64_t checked = SramPlacementScopeCrossChecks() - checks_before;
      EXPECT_EQ(checked, cross_check && c.from_scope ? coords.size() : 0u) << name;
    }
    SetSramPlacementScopeCrossCheck(false);
  }
}

// A scope opened on a placement that is not valid reports it as a question about it would.
TEST_F(SramPositionTest, APlacementScopeReportsAnInvalidPlacementWhenItOpens) {
  root_->sram_range = SramRange(4, march_.slice_height, 8, 4, 48);
  EXPECT_DEATH(SramPlacementScope(*root_, march_),
               InternalError("Tensor root's sram start position is out of tensor's sram range."));
}

}  // namespace
}  // namespace qxdk
