// Consecutive-SRAM pieces of reorders and region resizes on the first generation.
#include "compiler/splitting/consecutive_sram_splitting.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/codegen_state.h"
#include "compiler/splitting/tests/lowering_fixtures.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "march/interface/march_code.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using lowering_testing::MakeFeatureTensor;

// Each row holds 4 * 8 = 32 elements, so a region narrower than 4 columns leaves a gap between its
// rows.
const T4<uint32_t> kOut{1, 4, 4, 8};

// The input has the same shape as the output; the cases differ just in the written region.
std::shared_ptr<Inst> Reorder(const Roi& written) {
  auto r = MakeReorderInst("r", MakeFeatureTensor("in", kOut), MakeFeatureTensor("out", kOut));
  r->SetOutputWrittenRoi(written);
  return r;
}

// Runs the pass on one segment and returns its instructions. Without a stages argument the
// recorded stage goes to a local set and is dropped.
std::vector<std::shared_ptr<Inst>> Split(uint32_t march_code, std::vector<std::shared_ptr<Inst>> insts,
                                         std::set<int>* stages = nullptr) {
  auto march = MakeMarchConfig(march_code);
  std::vector<CodegenState> segments(1);
  segments[0].insts = std::move(insts);
  std::set<int> local;
  SplitForConsecutiveSram(*march, segments, stages != nullptr ? *stages : local);
  return segments[0].insts;
}

// Rows 1 to 3 with two of four columns write 16 elements and skip 16 per row, so each row becomes
// its own piece. Full rows join up, and a single row has no gap, so both stay uncut.
TEST(SplitForConsecutiveSramTest, ReorderPieces) {
  struct Case {
    const char* name;
    Roi written;
    std::vector<std::string> names;
    std::vector<Roi> pieces;
  };
  const Case kCases[] = {
      {"whole rows stay", Roi({0, 1, 0, 0}, {1, 2, 4, 8}), {"r"}, {Roi({0, 1, 0, 0}, {1, 2, 4, 8})}},
      {"part of three rows",
       Roi({0, 1, 0, 0}, {1, 3, 2, 8}),
       {"r_p0", "r_p1", "r_p2"},
       {Roi({0, 1, 0, 0}, {1, 1, 2, 8}), Roi({0, 2, 0, 0}, {1, 1, 2, 8}), Roi({0, 3, 0, 0}, {1, 1, 2, 8})}},
      {"one row is consecutive", Roi({0, 2, 1, 0}, {1, 1, 2, 8}), {"r"}, {Roi({0, 2, 1, 0}, {1, 1, 2, 8})}},
  };
  for (const auto& c : kCases) {
    auto reorder = Reorder(c.written);
    std::set<int> stages;
    const auto out = Split(kMarchQ7, {reorder}, &stages);
    std::vector<std::string> names;
    std::vector<Roi> pieces;
    for (const auto& inst : out) {
      names.push_back(inst->name);
      pieces.push_back(inst->GetOutputWrittenRoi());
    }
    EXPECT_EQ(names, c.names) << c.name;
    EXPECT_EQ(pieces, c.pieces) << c.name;
    EXPECT_EQ(stages, std::set<int>{34}) << c.name;
    // An uncut instruction must be the same object, not a renamed or copied one.
    if (c.names.size() == 1) {
      EXPECT_EQ(out[0], reorder) << c.name;
    }
  }
}

// Two rows of three columns out of four leave a gap as well, so the resize is cut into one piece
// per row.
TEST(SplitForConsecutiveSramTest, RoiResizeIsListedToo) {
  auto resize = MakeRoiResizeInst("resize", MakeFeatureTensor("in", {1, 8, 8, 8}), MakeFeatureTensor("out", kOut),
                                  {0, 0}, 0, {0, 0}, 0, 0);
  resize->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 2, 3, 8}));
  const auto out = Split(kMarchQ7A, {resize});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->name, "resize_p0");
  EXPECT_EQ(out[1]->GetOutputWrittenRoi(), Roi({0, 1, 0, 0}, {1, 1, 3, 8}));
}

// Uses the region that gives three pieces on the first generation, so an unchanged instruction
// here is due to the march alone.
TEST(SplitForConsecutiveSramTest, SecondGenerationOnlyRecordsTheStage) {
  auto reorder = Reorder(Roi({0, 1, 0, 0}, {1, 3, 2, 8}));
  std::set<int> stages;
  EXPECT_EQ(Split(kMarchV31, {reorder}, &stages), std::vector<std::shared_ptr<Inst>>{reorder});
  EXPECT_EQ(stages, std::set<int>{34});
}

// The written region starts at row 0, the correct one at row 1. The pass cuts along H only if both
// start at the same row, and stops with an error otherwise.
TEST(SplitForConsecutiveSramDeathTest, CutWhereTheCorrectRegionDiffers) {
  auto reorder = Reorder(Roi({0, 0, 0, 0}, {1, 3, 2, 8}));
  reorder->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, {1, 3, 2, 8}), Roi({0, 1, 0, 0}, {1, 2, 2, 8}));
  EXPECT_DEATH(Split(kMarchQ7, {reorder}),
               "written and correct ROI coordinates are different at H direction, but needs to split it for "
               "consecutive SRAM");
}

}  // namespace
}  // namespace qxdk
