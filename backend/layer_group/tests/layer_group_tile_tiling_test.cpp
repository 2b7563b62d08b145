// The tiling of a group: the region one tile produces in every output tensor, the splitting
// numbers that do not cut an output into as many tiles, and the sliding window's H limit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/tests/layer_group_tiling_fixture.h"

namespace qxdk {
namespace {

using testing::AddTileInst;
using testing::Choices;
using testing::kEmptyInternalError;
using testing::LgModel;
using testing::SetUnits;

using U4 = T4<uint32_t>;
using I4 = T4<int32_t>;

// x -> a -> y, y the group's output, both of `dims` with split unit `unit`.
struct OneOutput {
  // The features must exist before the instruction names them and before SetUnits runs, and y is
  // marked as an output before the group is built over instruction 0. Tests that need another
  // written region or margins change `inst` afterwards.
  OneOutput(uint32_t march, const U4& dims, const U4& unit) : model(march) {
    model.Feature("x", dims);
    model.Feature("y", dims);
    inst = AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
    // SetUnits on a model reaches just the tensors the model already holds, so it has to follow
    // both Feature calls.
    SetUnits(model, unit);
    model.tensors["y"]->SetAsModelOutput();
    group = model.Group(0, 0);
  }
  // The region map is keyed by the tensor's address, so tests look regions up with this pointer.
  // The model keeps ownership.
  const Tensor* y() { return model.tensors["y"].get(); }

  LgModel model;
  std::shared_ptr<testing::TileInst> inst;
  std::shared_ptr<LayerGroup> group;
};

TEST(ComputeTilingTest, ThirtyRowsInFourTilesOfEight) {
  // DivCeil(30, 4) = 8 is already a multiple of the H unit 4, so tile h starts at row 8h. The last
  // one starts at 24 and is clipped to the 6 rows left.
  const Roi kTiles[] = {
      Roi(I4(0, 0, 0, 0), U4(1, 8, 8, 16)),
      Roi(I4(0, 8, 0, 0), U4(1, 8, 8, 16)),
      Roi(I4(0, 16, 0, 0), U4(1, 8, 8, 16)),
      Roi(I4(0, 24, 0, 0), U4(1, 6, 8, 16)),
  };
  // Both generations must cut the same way as long as no sliding window is asked for.
  for (const uint32_t march : {kMarchQ7, kMarchV31}) {
    OneOutput m(march, {1, 30, 8, 16}, {1, 4, 1, 1});
    for (uint32_t h = 0; h < 4; ++h) {
      const TilingResult r = m.group->ComputeTiling(Choices({1, 4, 1, 1}), {0, h, 0, 0});
      ASSERT_EQ(r.status, LayerGroup::SUCCESS);
      // Comparing the whole map also shows that x, which is no output of the group, gets no
      // region.
      EXPECT_EQ(r.rois, (LgRoiMap{{m.y(), kTiles[h]}})) << march << " tile " << h;
    }
    // Five tiles of DivCeil(30, 5) = 6 rows become tiles of 8 rows: four of them.
    const TilingResult five = m.group->ComputeTiling(Choices({1, 5, 1, 1}), {0, 4, 0, 0});
    // Index 4 is within the five tiles asked for, so this is a status to the caller and not an
    // internal error. The regions stay empty because no fifth tile exists.
    EXPECT_EQ(five.status, LayerGroup::ODD_SPLITTING_NUMBER_H) << march;
    EXPECT_TRUE(five.rois.empty()) << march;
  }
}

// The axes are judged in the order N, H, W, C and the first failure is the one reported. The first
// two cases each break two axes to pin that order.
TEST(ComputeTilingTest, TheFirstAxisThatDoesNotCutEvenlyDecides) {
  struct Case {
    const char* name;
    U4 sn;
    LayerGroup::status_t want;
  };
  const Case kCases[] = {
      {"N 2 of a batch of 1, H 5 as well", {2, 5, 1, 1}, LayerGroup::ODD_SPLITTING_NUMBER_N},
      {"H 5 and C 3", {1, 5, 1, 3}, LayerGroup::ODD_SPLITTING_NUMBER_H},
      {"W 3 of 8 in units of 4", {1, 4, 3, 1}, LayerGroup::ODD_SPLITTING_NUMBER_W},
      {"C 3 of 16 in units of 8", {1, 4, 2, 3}, LayerGroup::ODD_SPLITTING_NUMBER_C},
      {"all even", {1, 4, 2, 2}, LayerGroup::SUCCESS},
  };
  // With these units H 5 gives tiles of 8 rows and so 4 tiles, W 3 gives DivCeil(8, 3) = 3 rounded
  // to 4 and so 2 tiles, and C 3 gives 6 rounded to 8 and so 2 tiles.
  OneOutput m(kMarchQ7A, {1, 30, 8, 16}, {1, 4, 4, 8});
  for (const Case& c : kCases) {
    EXPECT_EQ(m.group->ComputeTiling(Choices(c.sn), {0, 0, 0, 0}).status, c.want) << c.name;
  }
  // The last tile on three axes at once: H starts at 3 * 8 = 24 with 6 rows left, W at 1 * 4 and C
  // at 1 * 8.
  const TilingResult last = m.group->ComputeTiling(Choices({1, 4, 2, 2}), {0, 3, 1, 1});
  EXPECT_EQ(last.rois.at(m.y()), Roi(I4(0, 24, 4, 8), U4(1, 6, 4, 8)));
  // A single tile keeps the 30 rows. Rounding up to the unit of 4 would give 32 and reach past the
  // tensor.
  EXPECT_EQ(m.group->ComputeTiling(Choices({1, 1, 1, 1}), {0, 0, 0, 0}).rois.at(m.y()),
            Roi(I4(0, 0, 0, 0), U4(1, 30, 8, 16)))
      << "one tile is the written region";
}

TEST(ComputeTilingTest, EveryOutputByIdLargestFirst) {
  LgModel model(kMarchQ7);
  model.Feature("x", {1, 16, 8, 8});
  model.Feature("y", {1, 16, 8, 8});
  model.Feature("z", {1, 16, 8, 8});
  AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
  AddTileInst(model, ELEMENTWISE, "b", {"y"}, {"z"});
  SetUnits(model, {1, 8, 1, 1});
  const Tensor* y = model.tensors["y"].get();
  const Tensor* z = model.tensors["z"].get();
  // y is read by b inside the group and is an output as well, so it needs a region of its own
  // beside z's.
  model.tensors["y"]->SetAsModelOutput();
  model.tensors["z"]->SetAsModelOutput();
  const TilingResult r = model.Group(0, 1)->ComputeTiling(Choices({1, 2, 1, 1}), {0, 1, 0, 0});
  ASSERT_EQ(r.rois.size(), 2u);
  // The order of the map is part of the contract: z was added after y and comes first. The lookups
  // by key below would not notice a changed order.
  EXPECT_EQ(r.rois.begin()->first, z);
  EXPECT_EQ(r.rois.at(y), Roi(I4(0, 8, 0, 0), U4(1, 8, 8, 8)));
  EXPECT_EQ(r.rois.at(z), Roi(I4(0, 8, 0, 0), U4(1, 8, 8, 8)));
}

TEST(ComputeTilingTest, ReducedOutputIsCutAsItsInputAndKeepsItsReducedAxes) {
  LgModel model(kMarchQ7);
  model.Feature("x", {2, 16, 16, 32});
  model.Feature("y", {2, 1, 1, 32});
  auto pool = AddTileInst(model, POOLING, "gap", {"x"}, {"y"});
  pool->global_pooling = true;
  SetUnits(model, {1, 1, 1, 16});
  // The flags follow the axis order N, H, W, C, so H and W are the reduced ones. Without them an
  // output of one row could not be cut into the two H tiles asked for further down.
  model.tensors["y"]->attributes->reduced_axes = {0, 1, 1, 0};
  model.tensors["y"]->SetAsModelOutput();
  auto group = model.Group(0, 0);
  // N and C are cut as usual: tile 1 of 2 starts at batch 1 and at channel 32 / 2 = 16, while H
  // and W stay the single row and column.
  const TilingResult r = group->ComputeTiling(Choices({2, 1, 1, 2}), {1, 0, 0, 1});
  ASSERT_EQ(r.status, LayerGroup::SUCCESS);
  EXPECT_EQ(r.rois.at(model.tensors["y"].get()), Roi(I4(1, 0, 0, 16), U4(1, 1, 1, 16)));
  // H is counted in the input's 16 rows: two tiles of 8 rows would be asked for.
  EXPECT_EQ(group->ComputeTiling(Choices({1, 2, 1, 1}), {0, 0, 0, 0}).status, LayerGroup::SUCCESS);
  // The second H tile produces the same whole output as the first. The index moves along the
  // input's rows, and the reduced axis stays at coordinate 0 with size 1.
  EXPECT_EQ(group->ComputeTiling(Choices({1, 2, 1, 1}), {0, 1, 0, 0}).rois.at(model.tensors["y"].get()),
            Roi(I4(0, 0, 0, 0), U4(2, 1, 1, 32)));
}

TEST(ComputeTilingTest, SlidingWindowStopsAtTheOutputsHLimit) {
  OneOutput m(kMarchV31, {1, 32, 8, 16}, {1, 8, 1, 1});
  layer_group_choices_t choices = Choices({1, 6, 1, 1});
  choices.slide_window = 1;
  // Four H tiles of 8 rows: the limit replaces the six asked for.
  EXPECT_EQ(m.group->ComputeTiling(choices, {0, 2, 0, 0}).rois.at(m.y()), Roi(I4(0, 16, 0, 0), U4(1, 8, 8, 16)));
  // Indices 4 and 5 are valid for the six tiles asked for but lie past the four that exist. The
  // caller is told that H is finished, which is neither an odd split nor an internal error.
  for (uint32_t h : {4u, 5u}) {
    const TilingResult done = m.group->ComputeTiling(choices, {0, h, 0, 0});
    EXPECT_EQ(done.status, LayerGroup::H_CALCULATION_DONE) << h;
    EXPECT_TRUE(done.rois.empty()) << h;
  }
  // The first generation has no sliding window: six tiles do not cut 32 rows in units of 8.
  OneOutput q7(kMarchQ7, {1, 32, 8, 16}, {1, 8, 1, 1});
  // The same choices on this march go through the ordinary check: DivCeil(32, 6) = 6 is rounded to
  // 8 rows, which makes 4 tiles and not 6.
  EXPECT_EQ(q7.group->ComputeTiling(choices, {0, 4, 0, 0}).status, LayerGroup::ODD_SPLITTING_NUMBER_H);
  // The limit may replace the H number alone. Two N tiles over a batch of 1 differ on another
  // axis, and that ends in the internal error.
  choices.sn = {2, 6, 1, 1};
  EXPECT_DEATH(m.group->ComputeTiling(choices, {0, 0, 0, 0}),
               "internal error: not equal except H between independant output max splitting number and max "
               "splitting number of choice\\?\n");
}

TEST(ComputeTilingTest, AWrittenRegionAfterRowZeroIsCutToItsEnd) {
  OneOutput m(kMarchQ7, {1, 32, 8, 16}, {1, 8, 1, 1});
  // The region is set after the group was built, so the test relies on ComputeTiling reading it
  // from the instruction at the call.
  m.inst->written_roi = Roi(I4(0, 8, 0, 0), U4(1, 24, 8, 16));
  const Roi kTiles[] = {Roi(I4(0, 8, 0, 0), U4(1, 8, 8, 16)), Roi(I4(0, 16, 0, 0), U4(1, 8, 8, 16)),
                        Roi(I4(0, 24, 0, 0), U4(1, 8, 8, 16))};
  // The 24 written rows are cut, not the tensor's 32: DivCeil(24, 3) = 8, and tile h starts at 8 +
  // 8h, so the last one ends at row 32.
  for (uint32_t h = 0; h < 3; ++h) {
    EXPECT_EQ(m.group->ComputeTiling(Choices({1, 3, 1, 1}), {0, h, 0, 0}).rois.at(m.y()), kTiles[h]) << h;
  }
}

TEST(OddSplittingStatusTest, TheShapesSayWhatTheFirstTileSaysForEverySplit) {
  // Two outputs cut in different units, and a reduced output cut as its input.
  LgModel two(kMarchQ7);
  two.Feature("x", {2, 30, 8, 16});
  two.Feature("y", {2, 30, 8, 16});
  two.Feature("z", {2, 30, 8, 16});
  AddTileInst(two, ELEMENTWISE, "a", {"x"}, {"y"});
  AddTileInst(two, ELEMENTWISE, "b", {"y"}, {"z"});
  SetUnits(two, {1, 8, 1, 1});
  // This overrides z alone and must follow the call for the whole model, which would otherwise set
  // z back to the units of y.
  SetUnits(*two.tensors["z"], {1, 4, 4, 8});
  two.tensors["y"]->SetAsModelOutput();
  two.tensors["z"]->SetAsModelOutput();
  LgModel reduced(kMarchQ7);
  reduced.Feature("x", {2, 16, 16, 32});
  reduced.Feature("y", {2, 1, 1, 32});
  AddTileInst(reduced, POOLING, "gap", {"x"}, {"y"})->global_pooling = true;
  SetUnits(reduced, {1, 1, 1, 16});
  reduced.tensors["y"]->attributes->reduced_axes = {0, 1, 1, 0};
  reduced.tensors["y"]->SetAsModelOutput();
  struct Case {
    const char* name;
    std::shared_ptr<LayerGroup> group;
  };
  const Case kCases[] = {{"two outputs", two.Group(0, 1)}, {"a reduced output", reduced.Group(0, 0)}};
  for (const Case& c : kCases) {
    // Counts the splits that fail, so that the sweep cannot pass by comparing nothing but
    // successes.
    int odd = 0;
    for (uint32_t n = 1; n <= 3; ++n) {
      for (uint32_t h = 1; h <= 9; ++h) {
        for (uint32_t w = 1; w <= 5; ++w) {
          for (uint32_t cs = 1; cs <= 5; ++cs) {
            const U4 sn{n, h, w, cs};
            // Tile 0 on each axis is a valid index for every split in the sweep, so ComputeTiling
            // answers with a status and never stops on the index.
            const LayerGroup::status_t want = c.group->ComputeTiling(Choices(sn), {0, 0, 0, 0}).status;
            // This compares the two functions with each other. The statuses themselves are pinned
            // by the fixed cases of the next test.
            EXPECT_EQ(c.group->OddSplittingStatus(sn), want) << c.name << " " << sn.ToShapeString();
            odd += want != LayerGroup::SUCCESS ? 1 : 0;
          }
        }
      }
    }
    EXPECT_GT(odd, 0) << c.name;
  }
}

TEST(OddSplittingStatusTest, TheFirstOutputAndAxisThatDoNotCutEvenlyName) {
  struct Case {
    const char* name;
    U4 sn;
    LayerGroup::status_t want;
  };
  // In the first case z alone would accept the split: 10 rows become 12 in units of 4, which makes
  // 3 tiles. In the W and C cases y, with units of 1, accepts and z refuses. One refusing output
  // is enough.
  const Case kCases[] = {
      {"3 H tiles of 30 rows: y's units of 8 make 2 tiles of 16", {1, 3, 1, 1}, LayerGroup::ODD_SPLITTING_NUMBER_H},
      {"W 3 of 8 in z's units of 4", {1, 4, 3, 1}, LayerGroup::ODD_SPLITTING_NUMBER_W},
      {"N 3 of a batch of 2 decides before C 3", {3, 4, 1, 3}, LayerGroup::ODD_SPLITTING_NUMBER_N},
      {"C 3 of 16 in z's units of 8", {2, 4, 2, 3}, LayerGroup::ODD_SPLITTING_NUMBER_C},
      {"even in both", {2, 4, 2, 2}, LayerGroup::SUCCESS},
  };
  LgModel model(kMarchQ7);
  model.Feature("x", {2, 30, 8, 16});
  model.Feature("y", {2, 30, 8, 16});
  model.Feature("z", {2, 30, 8, 16});
  AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
  AddTileInst(model, ELEMENTWISE, "b", {"y"}, {"z"});
  SetUnits(model, {1, 8, 1, 1});
  SetUnits(*model.tensors["z"], {1, 4, 4, 8});
  model.tensors["y"]->SetAsModelOutput();
  model.tensors["z"]->SetAsModelOutput();
  const std::shared_ptr<LayerGroup> group = model.Group(0, 1);
  for (const Case& c : kCases) EXPECT_EQ(group->OddSplittingStatus(c.sn), c.want) << c.name;
}

TEST(ComputeTilingDeathTest, IndexPastTheSplittingNumbersOrUnbalancedMargins) {
  OneOutput m(kMarchQ7, {1, 32, 8, 16}, {1, 8, 1, 1});
  // Valid indices run from 0 to the splitting number minus 1, so H 4 of 4 and, below, N 1 of 1 are
  // both one too far.
  EXPECT_DEATH(m.group->ComputeTiling(Choices({1, 4, 1, 1}), {0, 4, 0, 0}), kEmptyInternalError);
  EXPECT_DEATH(m.group->ComputeTiling(Choices({1, 4, 1, 1}), {1, 0, 0, 0}), kEmptyInternalError);
  // EXPECT_DEATH runs its statement in a child process, so `m` survives each check and the margins
  // set here stay in force for the following ones.
  m.inst->written_margin_begin = {0, 1, 0, 0};
  EXPECT_DEATH(m.group->ComputeTiling(Choices({1, 4, 1, 1}), {0, 0, 0, 0}), kEmptyInternalError);
  // Begin 1 and end -1 on H add up to zero, which is what the check asks for. The margins need not
  // be zero themselves.
  m.inst->written_margin_end = {0, -1, 0, 0};
  EXPECT_EQ(m.group->ComputeTiling(Choices({1, 4, 1, 1}), {0, 0, 0, 0}).status, LayerGroup::SUCCESS)
      << "margins that sum to zero";
}

}  // namespace
}  // namespace qxdk
