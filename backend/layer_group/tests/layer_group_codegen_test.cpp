// Group code generation on the first generation: the tile body with its loads, row reuse and
// stores, and the walk over tiles and cores, with the real trial.
#include <gtest/gtest.h>

#include "backend/layer_group/tests/layer_group_codegen_fixture.h"
#include "backend/layer_group/tests/layer_group_codegen_scripted.h"
#include "inst/load_store_inst.h"

namespace qxdk {
namespace {

using testing::CodegenChain;
using testing::HRows;
using testing::InstNames;
using testing::NamesStartingWith;
using testing::Rows;
using testing::ScriptedCodegenModel;
using testing::Starting;
using Regions = std::map<std::string, Roi>;

// Trials a group whose tile regions are scripted or come from the chain fixture, generates its
// code from the trial's result and checks the instructions by name prefix, written rows, core and
// split index. The order matters: the regions and layouts are set, the group is made, the trial
// fills the result, and GenerateCode turns that result into instructions. Several tests change the
// group between the last two steps to reach a state that the trial did not see. A failed trial is
// only recorded here and its result still returned, so the caller goes on with it.
LayerGroup::TryAllocationResult Trial(LayerGroup& group, const layer_group_choices_t& choices) {
  LayerGroup::TryAllocationResult result = group.TryCompile(choices, false);
  EXPECT_EQ(result.status_code, LayerGroup::SUCCESS) << StatusName(result.status_code);
  return result;
}

TEST(GenerateCodeTest, TheChainLoadsComputesAndStoresEveryHTile) {
  CodegenChain model;
  auto group = model.Group();
  // The four numbers stand in N, H, W, C order, so this asks for four H tiles; the eight output
  // rows then come out two per tile.
  const auto result = Trial(*group, testing::Choices({1, 4, 1, 1}));
  const auto insts = group->GenerateCode(result, 1, false);
  EXPECT_EQ(NamesStartingWith(insts, "load_in"),
            (std::vector<std::string>{"load_in_LG0_2_H0/4", "load_in_LG0_2_H1/4", "load_in_LG0_2_H2/4",
                                      "load_in_LG0_2_H3/4"}));
  // The constants are loaded once, by the first tile.
  for (const char* constant : {"w", "bias", "row", "kernel", "column"}) {
    EXPECT_EQ(NamesStartingWith(insts, std::string("load_") + constant).size(), 1u) << constant;
  }
  // The stores come in tile order and meet without gap or overlap, so together they cover rows 0
  // to 8 exactly once.
  const auto stores = Starting(insts, "store_out");
  ASSERT_EQ(stores.size(), 4u);
  std::vector<std::string> rows;
  for (const auto& store : stores) rows.push_back(HRows(store->GetOutputWrittenRoi()));
  EXPECT_EQ(rows, (std::vector<std::string>{"0-2", "2-4", "4-6", "6-8"}));
  // This holds for loads and stores as well as for computing instructions: whatever the group
  // emits must carry its core, the split count and a model instruction it stands for.
  for (const auto& inst : insts) {
    EXPECT_EQ(inst->core_id, 0) << inst->name;
    EXPECT_EQ(inst->split_count, (T4<uint32_t>{1, 4, 1, 1})) << inst->name;
    ASSERT_NE(inst->original_inst, nullptr) << inst->name;
  }
  // The convolution runs once per tile, so the third one found belongs to H tile 2, counted from
  // 0.
  EXPECT_EQ(Starting(insts, "conv")[2]->split_index, (T4<uint32_t>{0, 2, 0, 0}));
  // A load has no counterpart among the model's instructions, so it points back at one of them,
  // here the first.
  EXPECT_EQ(Starting(insts, "load_in")[1]->original_inst, model.insts[0]);
  EXPECT_TRUE(group->is_debug_layer_);
}

TEST(GenerateCodeTest, AnInputHeldAsNeededIsNotLoadedAgain) {
  {
    // Split along C only: the feature held whole is not loaded again by the second C tile.
    ScriptedCodegenModel m;
    m.Feature("t0", {1, 8, 8, 32});
    m.Op("e", {"t0"}, {"t1"});
    // This instruction lies outside the group 0 to 0 and reads t1, which makes t1 a tensor that is
    // still needed after the group.
    m.Op("after", {"t1"}, {"t2"});
    // With no region given, the script falls back to the whole tensor for t0 and t1 in both C
    // tiles, so the second tile needs exactly what the first has loaded.
    auto group = m.Group(0, 0, [](const T4<uint32_t>&) { return Regions{}; });
    const auto result = Trial(*group, testing::Choices({1, 1, 1, 2}));
    const auto insts = group->GenerateCode(result, 1, false);
    EXPECT_EQ(NamesStartingWith(insts, "load_"), (std::vector<std::string>{"load_t0_LG0_0_C0/2"}));
    // Only the load is saved: the instruction itself still runs once for each C tile.
    EXPECT_EQ(NamesStartingWith(insts, "e_"), (std::vector<std::string>{"e_LG0_0_C0/2", "e_LG0_0_C1/2"}));
  }
}

TEST(GenerateCodeTest, AnInputHeldInPartLoadsTheRestOrTheWholeRegion) {
  {
    // Rows 0-15 held in a child over all 32 rows: the next tile loads rows 16-31 only.
    ScriptedCodegenModel m;
    m.Feature("t0", {1, 32, 1, 32});
    m.Feature("t1", {1, 32, 1, 32});
    m.Op("e", {"t0"}, {"t1"});
    m.Op("after", {"t1"}, {"t2"});
    const Tensor* t0 = m.F("t0");
    const Tensor* t1 = m.F("t1");
    // Tile 1 needs all 32 rows of t0 while 0-16 are already held, so the missing part is the
    // single block 16-32. For t1 the tiles take separate halves.
    auto group = m.Group(0, 0, [=](const T4<uint32_t>& tile) {
      return tile.h == 0 ? Regions{{"t0", Rows(t0, 0, 16)}, {"t1", Rows(t1, 0, 16)}}
                         : Regions{{"t0", Rows(t0, 0, 32)}, {"t1", Rows(t1, 16, 32)}};
    });
    const auto result = Trial(*group, testing::Choices({1, 2, 1, 1}));
    const auto insts = group->GenerateCode(result, 1, false);
    const auto loads = Starting(insts, "load_t0");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(HRows(loads[0]->GetOutputWrittenRoi()), "0-16");
    EXPECT_EQ(HRows(loads[1]->GetOutputWrittenRoi()), "16-32");
    // Both loads write into the same child, so the second one completes the rows beside those
    // already held instead of starting a new copy.
    EXPECT_EQ(loads[0]->OutputAt(), loads[1]->OutputAt());
  }
  {
    // Rows 0-16 held in a child over them; the next tile needs rows 8-16 of W 0-4: the held and
    // the needed regions differ along two axes, so the whole needed region is loaded.
    ScriptedCodegenModel m;
    m.Feature("t0", {1, 16, 8, 32});
    m.Feature("t1", {1, 16, 8, 32});
    m.Op("e", {"t0"}, {"t1"});
    m.Op("after", {"t1"}, {"t2"});
    const Tensor* t0 = m.F("t0");
    const Tensor* t1 = m.F("t1");
    // Rows 8-16 cut to the first 4 of 8 columns, so it differs from the held rows 0-16 both along
    // H and along W.
    Roi narrow = Rows(t0, 8, 16);
    narrow.size.w = 4;
    // Makes two scripts that differ only in the second tile's region of t0: the full-width one for
    // the trial and the narrow one for generating the code.
    const auto regions = [=](bool narrow_second) {
      return [=](const T4<uint32_t>& tile) {
        return tile.h == 0 ? Regions{{"t0", Rows(t0, 0, 16)}, {"t1", Rows(t1, 0, 8)}}
                           : Regions{{"t0", narrow_second ? narrow : Rows(t0, 8, 16)}, {"t1", Rows(t1, 8, 16)}};
      };
    };
    // The trial refuses regions that change along W; the code is generated from them after it.
    auto group = m.Group(0, 0, regions(false));
    const auto result = Trial(*group, testing::Choices({1, 2, 1, 1}));
    // Only the tile script is replaced; the group and its trial result stay. The script holds its
    // own copies of the instruction list and the name map, so it outlives the temporary group it
    // is taken from, but its tensor pointers still need the model.
    group->tiles = m.Group(0, 0, regions(true))->tiles;
    const auto insts = group->GenerateCode(result, 1, false);
    const auto loads = Starting(insts, "load_t0");
    ASSERT_EQ(loads.size(), 2u);
    // The load covers exactly the 8 rows by 4 columns needed, not a remainder against the held
    // region.
    EXPECT_EQ(loads[1]->GetOutputWrittenRoi(), narrow);
  }
}

TEST(GenerateCodeTest, ALoadGrownByItsAlignmentGoesThroughABeforeClipChild) {
  ScriptedCodegenModel m;
  m.Feature("t0", {1, 8, 16, 32});
  m.Feature("t1", {1, 8, 16, 32});
  m.Op("e", {"t0"}, {"t1"});
  m.Op("after", {"t1"}, {"t2"});
  const Tensor* t0 = m.F("t0");
  const Tensor* t1 = m.F("t1");
  testing::LayOutForQ7(*m.Feature("t0"));
  // Must be set before the group is made: making it lays out the tensors whose alignment is still
  // all 0 and leaves this one alone.
  m.Feature("t0")->attributes->min_loadstore_alignment = {1, 1, 16, 32};
  // The tile needs columns 8-16 of t0. Aligned outward to 16 columns this becomes 0-16, so the
  // load has to begin 8 columns before the needed region.
  auto group = m.Group(0, 0, [=](const T4<uint32_t>&) {
    Roi right = Rows(t0, 0, 8);
    right.coord.w = 8;
    right.size.w = 8;
    return Regions{{"t0", right}, {"t1", Rows(t1, 0, 8)}};
  });
  const auto result = Trial(*group, testing::Choices({1, 1, 1, 1}));
  const auto insts = group->GenerateCode(result, 1, false);
  ASSERT_GE(insts.size(), 3u);
  EXPECT_EQ(insts[0]->name, "load_t0_LG0_0");
  EXPECT_EQ(insts[0]->OutputAt()->name, "t0_LG0_0_before_clip");
  // The load fills all 16 columns of the intermediate child, which is why it cannot write straight
  // into a child that starts at column 8.
  EXPECT_EQ(insts[0]->GetOutputWrittenRoi(), Rows(t0, 0, 8));
  EXPECT_EQ(insts[1]->name, "clip_8Wt0_LG0_0_before_clip");
  EXPECT_EQ(insts[1]->GetType(), FETCH_ROI);
  EXPECT_EQ(insts[1]->OutputAt()->name, "t0_LG0_0");
  // The clipped child begins at column 8 of t0, so later instructions address it as the needed
  // region and not as the loaded one.
  EXPECT_EQ(insts[1]->OutputAt()->root_offset, (T4<int32_t>{0, 0, 8, 0}));
}

TEST(GenerateCodeTest, ALoadGrownOnlyAtItsEndGoesStraightIntoTheChild) {
  // Columns 0-8 of 16 with an alignment of 16: the aligned load starts where the needed region
  // does, so no clip can move it and none is made.
  ScriptedCodegenModel m;
  m.Feature("t0", {1, 8, 16, 32});
  m.Feature("t1", {1, 8, 16, 32});
  m.Op("e", {"t0"}, {"t1"});
  m.Op("after", {"t1"}, {"t2"});
  const Tensor* t0 = m.F("t0");
  const Tensor* t1 = m.F("t1");
  testing::LayOutForQ7(*m.Feature("t0"));
  m.Feature("t0")->attributes->min_loadstore_alignment = {1, 1, 16, 32};
  // Only the size is cut and the start stays at column 0, which is the difference from a region at
  // columns 8-16 with the same alignment.
  Roi left = Rows(t0, 0, 8);
  left.size.w = 8;
  auto group = m.Group(0, 0, [=](const T4<uint32_t>&) { return Regions{{"t0", left}, {"t1", Rows(t1, 0, 8)}}; });
  const auto result = Trial(*group, testing::Choices({1, 1, 1, 1}));
  const auto insts = group->GenerateCode(result, 1, false);
  ASSERT_GE(insts.size(), 2u);
  EXPECT_EQ(insts[0]->name, "load_t0_LG0_0");
  EXPECT_EQ(insts[0]->OutputAt()->name, "t0_LG0_0");
  // The written region stays the 8 needed columns although the alignment reaches to 16.
  EXPECT_EQ(insts[0]->GetOutputWrittenRoi(), left);
  EXPECT_TRUE(Starting(insts, "clip_").empty());
}

// t0 -> e -> t1, read after the group, with per-tile rows of t0 and t1.
struct PairModel : ScriptedCodegenModel {
  // The trailing instruction is never part of the group 0 to 0; it is there so that t1 has a
  // reader after the group and is stored.
  PairModel(const T4<uint32_t>& t0, const T4<uint32_t>& t1, int32_t type = ELEMENTWISE) {
    Feature("t0", t0);
    Feature("t1", t1);
    e = Op("e", {"t0"}, {"t1"}, type);
    Op("after", {"t1"}, {"t2"});
  }
  /// The group, t0 and t1 taking rows[h] of themselves in tile h (W and C whole).
  std::unique_ptr<testing::ScriptedTileGroup> Group(std::vector<std::pair<int32_t, int32_t>> t0_rows,
                                                    std::vector<std::pair<int32_t, int32_t>> t1_rows) {
    const Tensor* a = F("t0");
    const Tensor* b = F("t1");
    // This overload hides the base one, so tests that script W or C regions name the base
    // explicitly. The row lists are copied into the script, and `at` throws if the split has more
    // H tiles than the lists have entries.
    return ScriptedCodegenModel::Group(0, 0, [=](const T4<uint32_t>& tile) {
      return Regions{{"t0", Rows(a, t0_rows.at(tile.h).first, t0_rows.at(tile.h).second)},
                     {"t1", Rows(b, t1_rows.at(tile.h).first, t1_rows.at(tile.h).second)}};
    });
  }
  std::shared_ptr<testing::AnalysisInst> e;
};

// Keeps the order of emission, so comparing the result checks which tile wrote which rows and not
// only the total covered.
std::vector<std::string> WrittenRows(const std::vector<std::shared_ptr<Inst>>& insts) {
  std::vector<std::string> rows;
  for (const auto& inst : insts) rows.push_back(HRows(inst->GetOutputWrittenRoi()));
  return rows;
}

TEST(GenerateCodeTest, RowReuseComputesOnlyTheRowsNotHeldAndClampsAWarpingStart) {
  {
    PairModel m({1, 32, 8, 32}, {1, 32, 8, 32});
    auto group = m.Group({{0, 10}, {0, 20}}, {{0, 10}, {0, 20}});
    layer_group_choices_t choices = testing::Choices({1, 2, 1, 1});
    // Lets a tile keep rows computed by the one before. Tile 1 needs 0-20 and finds 0-10 held, so
    // it computes and stores 10-20 only.
    choices.reuse_h_overlap = 1;
    const auto insts = group->GenerateCode(Trial(*group, choices), 1, false);
    EXPECT_EQ(WrittenRows(Starting(insts, "e_")), (std::vector<std::string>{"0-10", "10-20"}));
    EXPECT_EQ(WrittenRows(Starting(insts, "store_")), (std::vector<std::string>{"0-10", "10-20"}));
  }
  {
    // Rows 0-600 held, the tile needs 500-700: the reuse would start at 600, beyond what a
    // warping can start from, so it starts at 511 aligned down to the block.
    PairModel m({1, 1024, 1, 32}, {1, 1024, 1, 32}, WARPING);
    auto group = m.Group({{0, 600}, {500, 700}}, {{0, 600}, {500, 700}});
    layer_group_choices_t choices = testing::Choices({1, 2, 1, 1});
    choices.reuse_h_overlap = 1;
    const auto insts = group->GenerateCode(Trial(*group, choices), 1, false);
    // Starting at 511 instead of 600 means rows 511-600 are computed a second time; that is the
    // price of a start the warping can use, and it still lies inside the needed 500-700.
    EXPECT_EQ(WrittenRows(Starting(insts, "e_")), (std::vector<std::string>{"0-600", "511-700"}));
  }
  {
    // A warping tile at row 600 that overlaps nothing held is computed whole.
    PairModel m({1, 1024, 1, 32}, {1, 1024, 1, 32}, WARPING);
    auto group = m.Group({{0, 100}, {600, 700}}, {{0, 100}, {600, 700}});
    layer_group_choices_t choices = testing::Choices({1, 2, 1, 1});
    choices.reuse_h_overlap = 1;
    const auto insts = group->GenerateCode(Trial(*group, choices), 1, false);
    // The limit on the start applies to reuse only: with nothing held to reuse, the tile keeps its
    // start at 600 although that is beyond 511.
    EXPECT_EQ(WrittenRows(Starting(insts, "e_")), (std::vector<std::string>{"0-100", "600-700"}));
  }
}

TEST(GenerateCodeTest, OutputsAreStoredOncePerRowAndReducedOutputsAtTheirLastTile) {
  {
    // Two tiles of one column whose rows of t1 overlap by two store the overlap once.
    PairModel m({1, 16, 8, 32}, {1, 16, 8, 32});
    auto group = m.Group({{0, 10}, {8, 16}}, {{0, 10}, {8, 16}});
    const auto insts = group->GenerateCode(Trial(*group, testing::Choices({1, 2, 1, 1})), 1, false);
    // Tile 1 covers rows 8-16, but its store begins at 10, where the store of tile 0 ended.
    EXPECT_EQ(WrittenRows(Starting(insts, "store_")), (std::vector<std::string>{"0-10", "10-16"}));
  }
  {
    // A reduced output of 1x1x1x64 is stored by the tile of the last H index only.
    PairModel m({1, 16, 1, 64}, {1, 1, 1, 64});
    // Marks H and W as reduced, so the four tiles all write the same single row of t1 and the
    // value is complete only after the last of them.
    m.Feature("t1")->attributes->reduced_axes = {0, 1, 1, 0};
    auto group = m.Group({{0, 4}, {4, 8}, {8, 12}, {12, 16}}, {{0, 1}, {0, 1}, {0, 1}, {0, 1}});
    const auto insts = group->GenerateCode(Trial(*group, testing::Choices({1, 4, 1, 1})), 1, false);
    const auto stores = Starting(insts, "store_");
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0]->split_index.h, 3u);
    // The child made by the first tile still stands for the output and names the store.
    EXPECT_EQ(stores[0]->name, "store_t1_LG0_0_H0/4");
  }
}

TEST(GenerateCodeTest, TilesAreNamedAndSpreadOverTheCores) {
  {
    // Instructions 12 to 15, two cores, C split in two and H in four.
    PairModel m({1, 16, 8, 64}, {1, 16, 8, 64});
    const Tensor* t0 = m.F("t0");
    const Tensor* t1 = m.F("t1");
    // Each tile takes 4 rows and 32 channels: tile H3 of C1, for example, gets rows 12-16 and
    // channels 32-64.
    auto group = m.ScriptedCodegenModel::Group(0, 0, [=](const T4<uint32_t>& tile) {
      const auto region = [&](const Tensor* t) {
        Roi roi = Rows(t, static_cast<int32_t>(4 * tile.h), static_cast<int32_t>(4 * tile.h + 4));
        roi.coord.c = static_cast<int32_t>(32 * tile.c);
        roi.size.c = 32;
        return roi;
      };
      return Regions{{"t0", region(t0)}, {"t1", region(t1)}};
    });
    const auto result = Trial(*group, testing::Choices({1, 4, 1, 2}));
    // Changed after the trial, so the indices show up in the generated names while the group still
    // holds its single instruction.
    group->first_index_ = 12;
    group->last_index_ = 15;
    const auto insts = group->GenerateCode(result, 2, false);
    const auto computed = Starting(insts, "e_");
    ASSERT_EQ(computed.size(), 8u);
    // H runs inside C, so the position is 4 * C + H: 4 * 1 + 3 = 7 is the last tile.
    EXPECT_EQ(computed[7]->name, "e_LG12_15_core1_C1/2_H3/4");
    EXPECT_EQ(computed[0]->name, "e_LG12_15_core0_C0/2_H0/4");
    std::vector<int> cores;
    for (const auto& inst : computed) cores.push_back(inst->core_id);
    // Four H tiles over two cores give two neighbouring tiles to each, and the distribution starts
    // again at core 0 for the second C tile.
    EXPECT_EQ(cores, (std::vector<int>{0, 0, 1, 1, 0, 0, 1, 1}));
    EXPECT_EQ(computed[6]->split_index, (T4<uint32_t>{0, 2, 0, 1}));
  }
  {
    // Two cores over three H tiles switch at tile 1.
    PairModel m({1, 12, 8, 32}, {1, 12, 8, 32});
    auto group = m.Group({{0, 4}, {4, 8}, {8, 12}}, {{0, 4}, {4, 8}, {8, 12}});
    const auto insts = group->GenerateCode(Trial(*group, testing::Choices({1, 3, 1, 1})), 2, false);
    std::vector<int> cores;
    for (const auto& inst : Starting(insts, "e_")) cores.push_back(inst->core_id);
    // Here 3 / 2 rounds down to 1, so core 0 gets one tile and core 1 takes the remaining two.
    EXPECT_EQ(cores, (std::vector<int>{0, 1, 1}));
  }
}

TEST(GenerateCodeTest, AlignedSplitWithAKeptTensorWalksWBackwards) {
  PairModel m({1, 8, 12, 32}, {1, 8, 12, 32});
  const Tensor* t0 = m.F("t0");
  const Tensor* t1 = m.F("t1");
  // Three tiles of 4 columns each over all 8 rows: 0-4, 4-8 and 8-12.
  auto group = m.ScriptedCodegenModel::Group(0, 0, [=](const T4<uint32_t>& tile) {
    const auto region = [&](const Tensor* t) {
      Roi roi = Rows(t, 0, 8);
      roi.coord.w = static_cast<int32_t>(4 * tile.w);
      roi.size.w = 4;
      return roi;
    };
    return Regions{{"t0", region(t0)}, {"t1", region(t1)}};
  });
  layer_group_choices_t choices = testing::Choices({1, 1, 3, 1});
  choices.aligned_split = 1;
  const auto result = Trial(*group, choices);
  // Added after the trial, so the allocation is made without it. It marks t1 as kept in SRAM,
  // which both turns the walk around and leaves t1 without a store.
  group->contained_tensors_.insert(t1);
  const auto insts = group->GenerateCode(result, 1, false);
  std::vector<uint32_t> order;
  for (const auto& inst : Starting(insts, "e_")) order.push_back(inst->split_index.w);
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_TRUE(Starting(insts, "store_").empty());
  const auto loads = Starting(insts, "load_t0");
  ASSERT_FALSE(loads.empty());
  // The one flag set is the third, W's place in the N, H, W, C order, matching the backward walk.
  EXPECT_EQ(static_cast<LoadStoreInst&>(*loads[0]).direction_flags, (std::array<uint8_t, 4>{0, 0, 1, 0}));
}

TEST(GenerateCodeTest, ADdrLayerGroupGivesItsPrefreeStoresThenItsClonesOnCoreZero) {
  PairModel m({1, 8, 8, 32}, {1, 8, 8, 32});
  auto held = std::make_shared<testing::HeldAllocator>(m.march.get());
  // Must be replaced before the group is made, because the group is given the model's allocator at
  // that point.
  m.allocator = held;
  m.Feature("prev")->SetAsModelOutput();
  m.Op("reads_prev", {"prev"}, {"p2"});
  TensorSramAllocation allocation;
  allocation.allocated_dim = {1, 8, 8, 32};
  allocation.sram_ranges.emplace_back(4, 32, 0, 0, 32);
  allocation.sram_positions.emplace_back(0, 0);
  auto group = m.Group({{0, 8}}, {{0, 8}});
  // Has to be in place before the trial, so that the trial starts with prev already occupying
  // SRAM.
  held->held[m.F("prev")] = allocation;
  const auto result = Trial(*group, testing::Choices({1, 1, 1, 1}));
  // Set only after the trial, which therefore runs as for an ordinary group.
  group->flags_ |= kLgFlagDdrLayer;
  const auto insts = group->GenerateCode(result, 1, false);
  // The store that frees prev comes before the group's own work, and the clone keeps the plain
  // name without a tile suffix; its split count is all 0 because no tiling takes place.
  EXPECT_EQ(InstNames(insts), (std::vector<std::string>{"prefree_prev_for_output", "e"}));
  for (const auto& inst : insts) {
    EXPECT_EQ(inst->core_id, 0);
    EXPECT_EQ(inst->split_count, (T4<uint32_t>{0, 0, 0, 0}));
  }
  // The store refers to the instruction added last, the one that reads prev, although it lies
  // outside the group.
  EXPECT_EQ(insts[0]->original_inst, m.insts.back());
  EXPECT_EQ(insts[1]->original_inst, m.insts[0]);
}

TEST(GenerateCodeDeathTest, CoresBeyondTheHTilesOrOnAGroupKeptWholeEndTheCompilation) {
  PairModel m({1, 8, 8, 32}, {1, 8, 8, 32});
  auto group = m.Group({{0, 4}, {4, 8}}, {{0, 4}, {4, 8}});
  const auto result = Trial(*group, testing::Choices({1, 2, 1, 1}));
  // Three cores cannot share two H tiles, since a core works on whole H tiles; zero cores are
  // refused as well.
  EXPECT_DEATH(group->GenerateCode(result, 3, false), testing::kEmptyInternalError);
  EXPECT_DEATH(group->GenerateCode(result, 0, false), testing::kEmptyInternalError);
  // Two cores would fit the two H tiles, so it is the flag that makes the next call end the
  // process.
  group->flags_ |= kLgFlagNotSplittable;
  EXPECT_DEATH(group->GenerateCode(result, 2, false), testing::kEmptyInternalError);
  // A copy, so the splitting numbers and SRAM state are those of a good trial and only the status
  // differs.
  LayerGroup::TryAllocationResult failed = result;
  failed.status_code = LayerGroup::OUT_OF_SRAM;
  EXPECT_DEATH(group->GenerateCode(failed, 1, false), testing::kEmptyInternalError);
}

}  // namespace
}  // namespace qxdk
