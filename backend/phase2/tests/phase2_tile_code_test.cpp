// Phase-2 tile code: the sliding-window walk whose SRAM views are placed later, on a group double
// whose views are plain children named by their suffixes, and the tile walk over a column.
#include <gtest/gtest.h>

#include "backend/layer_group/layer_group_codegen.h"
#include "backend/layer_group/tests/layer_group_codegen_fixture.h"
#include "backend/layer_group/tests/layer_group_tiling_fixture.h"
#include "backend/phase2/phase2_codegen.h"

namespace qxdk {
namespace {

using testing::InstNames;
using testing::NamesStartingWith;
using testing::Rows;

// The views of a region are children named with their suffix; the flag and reference of every
// view are recorded, and which tensors count as group tensors is the test's choice.
class Phase2Group : public LayerGroup {
 public:
  Phase2Group(const testing::LgModel& m, uint32_t first, uint32_t last)
      : LayerGroup(m.march.get(), nullptr, m.allocator, m.run_info, nullptr, m.insts, first, last, "lg", true, 1, {}) {
    LayerGroup::Prepare(m.insts);
  }
  void MarkTensorFields() override {}
  T4<uint32_t> GetMaxTileDim(const layer_group_choices_t&) const override { return {}; }
  TryAllocationResult TryCompile(const layer_group_choices_t&, bool) override { return {}; }
  bool IsGroupTensor(const Tensor* tensor, const layer_group_choices_t&) const override {
    return group_tensors.count(tensor) != 0;
  }
  std::shared_ptr<Tensor> PrepareSlidingWindow(const TryAllocationResult&, const Tensor* tensor, const Roi& region,
                                               const std::string& suffix, TileTensorMap&, bool flag,
                                               const Tensor* reference) override {
    views.push_back({suffix, flag, reference != nullptr});
    auto child = const_cast<Tensor*>(tensor)->CreateChild(region);
    child->name = tensor->name + suffix;
    return child;
  }
  std::shared_ptr<Tensor> NextSlidingWindowTile(const TryAllocationResult&, const Tensor*, const Roi&,
                                                const std::string&, TileTensorMap&, bool) override {
    ADD_FAILURE() << "phase 2 takes its views from PrepareSlidingWindow";
    return nullptr;
  }
  std::shared_ptr<Tensor> CloneForTile(const TryAllocationResult&, const Tensor*, const Roi&, const T4<uint32_t>&,
                                       const std::string&, const Tensor*, bool, bool, uint32_t, uint32_t) override {
    ADD_FAILURE() << "phase 2 takes its views from PrepareSlidingWindow";
    return nullptr;
  }

  struct View {
    std::string suffix;
    bool flag;
    bool has_reference;
    bool operator==(const View&) const = default;
  };
  std::vector<View> views;
  LgTensorSet group_tensors;
};

// t0 -> e -> t1 on the second generation, t1 read after the group; rows in units of one.
struct Phase2Model : testing::LgModel {
  explicit Phase2Model(const T4<uint32_t>& sn, uint32_t rows = 16) : LgModel(kMarchV31) {
    Feature("t0", {1, rows, 8, 32});
    Feature("t1", {1, rows, 8, 32});
    e = testing::AddAnalysisInst(*this, ELEMENTWISE, "e", {"t0"}, {"t1"});
    Add(ELEMENTWISE, "after", {"t1"}, {"t2"});
    testing::SetUnits(*this, {1, 1, 1, 1});
    for (const auto& inst : insts) inst->pe_number = 1;
    group = std::make_unique<Phase2Group>(*this, 0, 0);
    result.choices.sn = sn;
    result.choices.slide_window = 1;
    for (const char* n : {"t0", "t1"}) {
      const Tensor* t = F(n);
      result.peak_requirements[t] = t->GetRealDim();
      touching[t] = using_rois[t] = Rows(t, 0, static_cast<int32_t>(rows));
    }
    state.out = &out;
    state.touching_rois = &touching;
    state.using_rois = &using_rois;
    state.choices = &result.choices;
    state.tile_tensors = &tiles;
    state.sram_rois = &sram;
    state.result = &result;
    state.stored_rows = &stored;
  }
  const Tensor* F(const std::string& name) { return Feature(name).get(); }
  void Serve(const std::string& name, int32_t begin, int32_t end) {
    group->GenerateSlideWindowTileCodePhase2({{F(name), Rows(F(name), begin, end)}}, state);
  }

  std::shared_ptr<testing::AnalysisInst> e;
  std::unique_ptr<Phase2Group> group;
  LayerGroup::TryAllocationResult result;
  LgRoiMap touching, using_rois, sram;
  TileTensorMap tiles;
  StoredRowsMap stored;
  std::vector<std::shared_ptr<Inst>> out;
  SlideWindowState state;
};

TEST(Phase2TileCodeTest, AGroupInputIsLoadedOnePieceAtATime) {
  // Rows 4-10 are pieces 2 to 4 of 8: three loads, each with its own piece index.
  Phase2Model m({1, 8, 1, 1});
  m.touching[m.F("t0")] = m.using_rois[m.F("t0")] = Rows(m.F("t0"), 4, 16);
  m.Serve("t0", 4, 10);
  EXPECT_EQ(InstNames(m.out), (std::vector<std::string>{"load_t0_H2/8", "load_t0_H3/8", "load_t0_H4/8"}));
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m.out[i]->split_index, (T4<uint32_t>{0, 2 + i, 0, 0}));
    EXPECT_EQ(m.out[i]->split_count, (T4<uint32_t>{1, 8, 1, 1}));
    EXPECT_EQ(m.out[i]->GetOutputWrittenRoi(), Rows(m.F("t0"), 4 + 2 * static_cast<int32_t>(i), 6 + 2 * i));
    EXPECT_EQ(m.out[i]->original_inst.get(), m.insts[0].get());
  }
  EXPECT_EQ(m.sram.at(m.F("t0")), Rows(m.F("t0"), 4, 10));
  // Every view came from PrepareSlidingWindow without the flag.
  EXPECT_EQ(m.group->views.size(), 3u);
  for (const auto& view : m.group->views) EXPECT_FALSE(view.flag || view.has_reference) << view.suffix;
}

TEST(Phase2TileCodeTest, EmptyColumnEntriesFallBackToTheRowsBeingMade) {
  // The column has no region of t0 and t1: the band, the loads and the output view are the rows
  // being made, here half the channels.
  const auto serve = [](bool empty_column) {
    auto m = std::make_unique<Phase2Model>(T4<uint32_t>{1, 4, 1, 1});
    if (empty_column) {
      for (const char* n : {"t0", "t1"}) m->touching[m->F(n)] = m->using_rois[m->F(n)] = Roi();
    }
    Roi half = Rows(m->F("t1"), 0, 4);
    half.size.c = 16;
    m->group->GenerateSlideWindowTileCodePhase2({{m->F("t1"), half}}, m->state);
    return m;
  };
  {
    const auto m = serve(true);
    EXPECT_EQ(InstNames(m->out), (std::vector<std::string>{"load_t0_H0/4", "e_H0/4", "store_t1_H0/4"}));
    for (const auto& inst : m->out) EXPECT_EQ(inst->GetOutputWrittenRoi().size.c, 16u) << inst->name;
  }
  {
    // With the column's regions, all channels.
    const auto m = serve(false);
    ASSERT_EQ(m->out.size(), 3u);
    for (const auto& inst : m->out) EXPECT_EQ(inst->GetOutputWrittenRoi().size.c, 32u) << inst->name;
  }
}

TEST(Phase2TileCodeTest, AFilterOutputIsNotStoredOnTheSecondGeneration) {
  Phase2Model m({1, 4, 1, 1});
  const_cast<Tensor*>(m.F("t1"))->attributes->is_filter_output = true;
  m.Serve("t1", 0, 4);
  EXPECT_EQ(InstNames(m.out), (std::vector<std::string>{"load_t0_H0/4", "e_H0/4"}));
}

TEST(Phase2TileCodeTest, AnEmptyRequestWithAnAlignmentOverrideIsAlignedUpToIt) {
  Phase2Model m({1, 4, 1, 1});
  const Tensor* t1 = m.F("t1");
  m.group->extra_alignments_[t1] = {1, 4, 8, 64};
  Roi empty = Rows(t1, 0, 3);
  empty.size.c = 0;
  m.group->GenerateSlideWindowTileCodePhase2({{t1, empty}}, m.state);
  EXPECT_TRUE(m.out.empty());
  const std::shared_ptr<Tensor>& child = m.tiles.at(t1);
  EXPECT_EQ(child->GetAlignedDim(), (T4<uint32_t>{1, 4, 8, 0}));
  EXPECT_EQ(child->alignment_override, (T4<uint32_t>{1, 4, 8, 64}));
}

TEST(Phase2TileCodeTest, OnlyAGroupTensorsOverflowingWindowMovesItsSurvivingRows) {
  // Eight rows held of a window of eight; rows 8-12 are asked for with pieces of four rows.
  const auto serve = [](bool group_tensor) {
    auto m = std::make_unique<Phase2Model>(T4<uint32_t>{1, 4, 1, 1});
    const Tensor* t1 = m->F("t1");
    if (group_tensor) m->group->group_tensors.insert(t1);
    m->result.peak_requirements[t1] = {1, 8, 8, 32};
    m->sram[t1] = Rows(t1, 0, 8);
    m->tiles[t1] = const_cast<Tensor*>(t1)->CreateChild(Rows(t1, 0, 8));
    m->Serve("t1", 8, 12);
    return m;
  };
  {
    // A group tensor: rows 4-8 move to the front (without the first-position flag), and only
    // rows 8-12 are computed.
    const auto m = serve(true);
    const Tensor* t1 = m->F("t1");
    ASSERT_FALSE(m->out.empty());
    EXPECT_EQ(m->out[0]->name, "move_existing_" + t1->GetKindAndId());
    EXPECT_EQ(m->out[0]->GetOutputWrittenRoi(), Rows(t1, 4, 8));
    EXPECT_EQ(m->group->views.at(0), (Phase2Group::View{"_after_move", true, false}));
    EXPECT_EQ(NamesStartingWith(m->out, "e_"), (std::vector<std::string>{"e_H2/4"}));
    EXPECT_EQ(m->sram.at(t1), Rows(t1, 4, 12));
  }
  {
    // Any other tensor keeps its whole window: no move, rows 8-12 added to it (the record keeps
    // the last eight rows).
    const auto m = serve(false);
    const Tensor* t1 = m->F("t1");
    EXPECT_TRUE(NamesStartingWith(m->out, "move_").empty());
    EXPECT_EQ(NamesStartingWith(m->out, "e_"), (std::vector<std::string>{"e_H2/4"}));
    EXPECT_EQ(m->sram.at(t1), Rows(t1, 4, 12));
  }
}

TEST(Phase2TileCodeTest, AnUnalignedLoadIsClippedFromAViewOfTheLoad) {
  // A load/store alignment of 4 columns: columns 2-8 are loaded as columns 0-8 and clipped.
  Phase2Model m({1, 8, 1, 1});
  Tensor* t0 = const_cast<Tensor*>(m.F("t0"));
  testing::SetUnits(*t0, {1, 1, 4, 1}, {1, 1, 4, 1});
  Roi columns = Rows(t0, 0, 16);
  columns.coord.w = 2;
  columns.size.w = 6;
  m.touching[t0] = m.using_rois[t0] = columns;
  Roi request = columns;
  request.size.h = 2;
  m.group->GenerateSlideWindowTileCodePhase2({{t0, request}}, m.state);
  ASSERT_EQ(m.out.size(), 2u);
  EXPECT_EQ(m.out[0]->name, "load_t0_H0/8");
  EXPECT_EQ(m.out[1]->GetType(), FETCH_ROI);
  Roi aligned = request;
  aligned.coord.w = 0;
  aligned.size.w = 8;
  EXPECT_EQ(m.out[0]->GetOutputWrittenRoi(), aligned);
  EXPECT_EQ(m.out[1]->GetOutputWrittenRoi(), request);
  EXPECT_EQ(m.group->views.at(1), (Phase2Group::View{"_H0/8_before_clip", true, true}));
}

TEST(Phase2TileCodeDeathTest, InconsistenciesAreInternalErrors) {
  {
    Phase2Model m({1, 4, 1, 1});
    m.result.choices.slide_window = 0;
    EXPECT_DEATH(m.Serve("t1", 0, 4), "invaild choices to call this CodeGen for slide window");
  }
  {
    Phase2Model m({1, 4, 1, 1});
    m.result.peak_requirements.clear();
    EXPECT_DEATH(m.Serve("t1", 0, 4), "those pointer should not be nullptr after sram allocation");
  }
  {
    Phase2Model m({1, 4, 1, 1});
    m.result.peak_requirements[m.F("t1")] = {1, 4, 8, 32};
    m.using_rois[m.F("t1")] = Rows(m.F("t1"), 0, 12);
    EXPECT_DEATH(m.Serve("t1", 8, 12), "calculate size excced peak dim\\?");
  }
  {
    Phase2Model m({1, 4, 1, 1});
    m.using_rois[m.F("t1")] = Rows(m.F("t1"), 3, 16);
    EXPECT_DEATH(m.Serve("t1", 3, 7), "invaild doing using roi for slide window");
  }
  {
    // An aligned load larger than its peak.
    Phase2Model m({1, 8, 1, 1});
    m.result.peak_requirements[m.F("t0")] = {1, 1, 8, 32};
    EXPECT_DEATH(m.Serve("t0", 0, 2), "internal error");
  }
}

// A group whose tile requirements are scripted: rows of 8 per H tile; asked with one H tile, the
// whole column. The second W column is done at its first H tile.
class ScriptedPhase2Group : public Phase2Group {
 public:
  using Phase2Group::Phase2Group;
  TileRequirements CollectTileRequirements(const layer_group_choices_t& choices,
                                           const T4<uint32_t>& tile) const override {
    asked.push_back({choices.sn.h, tile});
    TileRequirements r;
    r.sn = choices.sn;
    r.tile_index = tile;
    if (choices.sn.h == 1 && column_fails) {
      r.status = CALCULATE_WRONG;
      return r;
    }
    if (tile.w == 1 && choices.sn.h != 1) {
      r.status = H_CALCULATION_DONE;
      return r;
    }
    const int32_t rows = static_cast<int32_t>(16 / choices.sn.h);
    for (const Tensor* t : tensors_) {
      r.touching_rois[t] = r.using_rois[t] = Rows(t, rows * static_cast<int32_t>(tile.h), rows * (tile.h + 1));
    }
    r.output_rois[output_tensors_.at(0)] = r.using_rois.at(output_tensors_.at(0));
    return r;
  }
  mutable std::vector<std::pair<uint32_t, T4<uint32_t>>> asked;
  bool column_fails = false;
};

TEST(Phase2TileCodeTest, TheTileWalkAsksForTheWholeColumnOnceAndSplitsItsHTilesOverTheCores) {
  Phase2Model m({1, 2, 2, 1});
  ScriptedPhase2Group group(m, 0, 0);
  m.result.choices.sn = {1, 2, 2, 1};
  const auto insts = GeneratePhase2TileInsts(group, m.result, 2);
  // Core 1 holds nothing yet: it makes the column's rows from its top again, and stores only the
  // rows core 0 did not store.
  EXPECT_EQ(InstNames(insts),
            (std::vector<std::string>{"load_t0_W0/2_H0/2", "e_W0/2_H0/2", "store_t1_W0/2_H0/2", "load_t0_W0/2_H0/2",
                                      "e_W0/2_H0/2", "load_t0_W0/2_H1/2", "e_W0/2_H1/2", "store_t1_W0/2_H1/2"}));
  for (size_t i = 0; i < insts.size(); ++i) EXPECT_EQ(insts[i]->core_id, i < 3 ? 0 : 1) << i;
  // Each column: once as one H tile, then per H tile; the second column ends at its first tile.
  const std::vector<std::pair<uint32_t, T4<uint32_t>>> asked = {
      {1, {0, 0, 0, 0}}, {2, {0, 0, 0, 0}}, {2, {0, 1, 0, 0}}, {1, {0, 0, 1, 0}}, {2, {0, 0, 1, 0}}};
  EXPECT_EQ(group.asked, asked);
  // The loads take the column's rows, cut to their piece.
  EXPECT_EQ(insts[5]->GetOutputWrittenRoi(), Rows(m.F("t0"), 8, 16));
}

TEST(Phase2TileCodeDeathTest, TheTileWalkRefusesAFailedColumnAndTooManyCores) {
  Phase2Model m({1, 2, 1, 1});
  ScriptedPhase2Group group(m, 0, 0);
  EXPECT_DEATH(GeneratePhase2TileInsts(group, m.result, 3), "internal error");
  group.column_fails = true;
  EXPECT_DEATH(GeneratePhase2TileInsts(group, m.result, 1),
               "occur iteration error when phase 2 code generation of slideing window \\?");
}

}  // namespace
}  // namespace qxdk
