// Sliding-window code generation of one tile on a second-generation group double whose SRAM views
// are plain children named by their suffixes.
#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/layer_group/layer_group_codegen.h"
#include "backend/layer_group/tests/layer_group_codegen_fixture.h"
#include "backend/layer_group/tests/layer_group_tiling_fixture.h"

namespace qxdk {
namespace {

using testing::InstNames;
using testing::Rows;

// A second-generation group prepared by the shared analysis whose views of a region are children
// named with their suffix; the buffer arguments of the last clone are kept.
class SlideGroup : public LayerGroup {
 public:
  SlideGroup(const testing::LgModel& m, uint32_t first, uint32_t last)
      : LayerGroup(m.march.get(), nullptr, m.allocator, m.run_info, nullptr, m.insts, first, last, "lg", true, 1, {}) {
    // The qualified call fixes the base body. It runs inside the constructor, so instructions,
    // tensor sizes and split units must be complete in the model before a group is built over it.
    LayerGroup::Prepare(m.insts);
  }
  void MarkTensorFields() override {}
  T4<uint32_t> GetMaxTileDim(const layer_group_choices_t&) const override { return {}; }
  TryAllocationResult TryCompile(const layer_group_choices_t&, bool) override { return {}; }
  std::shared_ptr<Tensor> PrepareSlidingWindow(const TryAllocationResult&, const Tensor*, const Roi&,
                                               const std::string&, TileTensorMap&, bool, const Tensor*) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> NextSlidingWindowTile(const TryAllocationResult&, const Tensor* tensor, const Roi& region,
                                                const std::string& suffix, TileTensorMap&, bool after_move) override {
    // Counts only the calls made after rows were moved, so a test can tell a re-made tile from one
    // that is simply the next.
    if (after_move) ++moves;
    return View(tensor, region, suffix);
  }
  std::shared_ptr<Tensor> CloneForTile(const TryAllocationResult&, const Tensor* tensor, const Roi& roi,
                                       const T4<uint32_t>&, const std::string& suffix, const Tensor*,
                                       bool use_load_buffer, bool use_store_buffer, uint32_t load_position,
                                       uint32_t store_position) override {
    last_buffers = {use_load_buffer, use_store_buffer};
    last_positions = {load_position, store_position};
    return View(tensor, roi, suffix);
  }
  static std::shared_ptr<Tensor> View(const Tensor* tensor, const Roi& roi, const std::string& suffix) {
    // CreateChild needs a non-const parent, while the overridden signatures hand over a const one.
    // The cast is valid because the model creates its tensors as non-const objects.
    auto child = const_cast<Tensor*>(tensor)->CreateChild(roi);
    child->name = tensor->name + suffix;
    return child;
  }

  int moves = 0;
  std::pair<bool, bool> last_buffers{false, false};
  std::pair<uint32_t, uint32_t> last_positions{0, 0};
};

// t0 -> e -> t1 on the second generation, t1 read after the group; rows in units of one.
struct SlideModel : testing::LgModel {
  explicit SlideModel(const T4<uint32_t>& sn, uint32_t rows = 16) : LgModel(kMarchV31) {
    Feature("t0", {1, rows, 8, 32});
    Feature("t1", {1, rows, 8, 32});
    e = testing::AddAnalysisInst(*this, ELEMENTWISE, "e", {"t0"}, {"t1"});
    // This instruction has index 1 and lies outside the group, which spans 0 to 0. Its reading t1
    // is what makes the group store t1, so each computed piece is followed by a store.
    Add(ELEMENTWISE, "after", {"t1"}, {"t2"});
    // Units of one let a piece end at whatever row the division gives: 16 rows in 8 pieces are 2
    // rows each, in 4 pieces 4 rows each.
    testing::SetUnits(*this, {1, 1, 1, 1});
    for (const auto& inst : insts) inst->pe_number = 1;
    group = std::make_unique<SlideGroup>(*this, 0, 0);
    result.choices.sn = sn;
    result.choices.slide_window = 1;
    for (const char* n : {"t0", "t1"}) {
      const Tensor* t = F(n);
      // The default window holds the whole tensor, so nothing overflows until a test lowers the
      // row count here.
      result.peak_requirements[t] = t->GetRealDim();
      // The subscript alone inserts a default allocation for the tensor.
      result.allocations[t];
      touching[t] = using_rois[t] = Rows(t, 0, static_cast<int32_t>(rows));
    }
    // The state points at this object's own members. What a test changes in the choices, windows
    // or maps after construction is therefore seen by the next Serve, and the generated code and
    // held rows are read back from the same members.
    state.out = &out;
    state.touching_rois = &touching;
    state.using_rois = &using_rois;
    state.column_rois = &column;
    state.choices = &result.choices;
    state.tile_tensors = &tiles;
    state.sram_rois = &sram;
    state.result = &result;
    state.stored_rows = &stored;
  }
  const Tensor* F(const std::string& name) { return Feature(name).get(); }
  // Asks for rows begin up to but not including end of one tensor and returns the status, 0 being
  // SUCCESS. The state survives between calls, so a later call starts from the rows and tiles the
  // earlier one left.
  int32_t Serve(const std::string& name, int32_t begin, int32_t end) {
    return group->GenerateSlideWindowTileCode({{F(name), Rows(F(name), begin, end)}}, state);
  }

  std::shared_ptr<testing::AnalysisInst> e;
  std::unique_ptr<SlideGroup> group;
  LayerGroup::TryAllocationResult result;
  LgRoiMap touching, using_rois, column, sram;
  TileTensorMap tiles;
  StoredRowsMap stored;
  std::vector<std::shared_ptr<Inst>> out;
  SlideWindowState state;
};

TEST(SlideWindowTest, PiecesAreNamedByTheirTileAndHPieces) {
  {
    // Rows 4-10 of the input are pieces 2 to 4 of 8, loaded at once.
    SlideModel m({1, 8, 1, 1});
    m.touching[m.F("t0")] = m.using_rois[m.F("t0")] = Rows(m.F("t0"), 4, 16);
    EXPECT_EQ(m.Serve("t0", 4, 10), 0);
    // Two rows a piece put row 4 at the start of piece 2 and row 10 at the end of piece 4. A lone
    // load request is merged into one instruction, and the name gives the range of pieces.
    EXPECT_EQ(InstNames(m.out), (std::vector<std::string>{"load_t0_H(2to4)/8"}));
    // A merged load carries the index of its first piece, 2, while the count stays 8.
    EXPECT_EQ(m.out[0]->split_index, (T4<uint32_t>{0, 2, 0, 0}));
    EXPECT_EQ(m.out[0]->split_count, (T4<uint32_t>{1, 8, 1, 1}));
    // The first model instruction is e: the load refers back to the instruction that reads the
    // loaded tensor.
    EXPECT_EQ(m.out[0]->original_inst.get(), m.insts[0].get());
    EXPECT_EQ(m.sram.at(m.F("t0")), Rows(m.F("t0"), 4, 10));
  }
  {
    // Computing rows 4-10 of the output: each piece after its input's load, then its store.
    SlideModel m({1, 8, 1, 1});
    for (const char* n : {"t0", "t1"}) m.touching[m.F(n)] = m.using_rois[m.F(n)] = Rows(m.F(n), 4, 16);
    EXPECT_EQ(m.Serve("t1", 4, 10), 0);
    EXPECT_EQ(InstNames(m.out),
              (std::vector<std::string>{"load_t0_H2/8", "e_H2/8", "store_t1_H2/8", "load_t0_H3/8", "e_H3/8",
                                        "store_t1_H3/8", "load_t0_H4/8", "e_H4/8", "store_t1_H4/8"}));
    // Entry 4 is the middle e: piece 3 starts at row 3 * 2 = 6 and ends at row 8.
    EXPECT_EQ(m.out[4]->split_index, (T4<uint32_t>{0, 3, 0, 0}));
    EXPECT_EQ(m.out[4]->GetOutputWrittenRoi(), Rows(m.F("t1"), 6, 8));
    // Served again, the rows are held: nothing more.
    EXPECT_EQ(m.Serve("t1", 4, 10), 0);
    EXPECT_EQ(m.out.size(), 9u);
  }
  {
    SlideModel m({2, 4, 3, 1});
    // The order is N, H, W, C. The N and W parts of the name come from this index, but H comes
    // from the requested rows: 16 rows in 4 pieces are 4 each, so row 8 begins piece 2 although H
    // is 0 here. C, with a count of 1, is left out of the name.
    m.state.split_index = {1, 0, 2, 0};
    for (const char* n : {"t0", "t1"}) m.touching[m.F(n)] = m.using_rois[m.F(n)] = Rows(m.F(n), 8, 16);
    EXPECT_EQ(m.Serve("t1", 8, 12), 0);
    EXPECT_EQ(testing::NamesStartingWith(m.out, "e_"), (std::vector<std::string>{"e_N1/2_W2/3_H2/4"}));
  }
}

TEST(SlideWindowTest, TheLoadBufferTakesTheLoadAndAFetchMovesItOn) {
  SlideModel m({1, 8, 1, 1});
  m.result.choices.load_store_buffer = 1;
  // Both the membership of t0 in the set and the buffer tensor are set by hand, since no
  // allocation runs in this test.
  m.group->load_buffer_set_.insert(m.F("t0"));
  m.group->load_buffer_tensor_ = m.Feature("placeholder");
  // An arbitrary position, chosen to be recognisable when it arrives at CloneForTile.
  m.state.load_buffer_position = 5;
  EXPECT_EQ(m.Serve("t0", 0, 2), 0);
  EXPECT_EQ(InstNames(m.out), (std::vector<std::string>{"load_t0_H0/8", "move_from_load_buffer_t0_H0/8"}));
  EXPECT_EQ(m.out[1]->GetType(), FETCH_ROI);
  // The fetch reads the very tensor object that the load wrote, which ties the two steps together.
  EXPECT_EQ(m.out[1]->GetInput(), m.out[0]->OutputAt());
  EXPECT_EQ(m.group->last_buffers, (std::pair<bool, bool>{true, false}));
  EXPECT_EQ(m.group->last_positions.first, 5u);
}

TEST(SlideWindowTest, AWindowThatWouldOverflowMovesItsSurvivingRowsToTheFront) {
  // Eight rows held of a window of eight; rows 8-12 are asked for with pieces of four rows.
  SlideModel m({1, 4, 1, 1});
  const Tensor* t1 = m.F("t1");
  // Rows 0-8 fill this window. Adding 8-12 would need twelve rows, so only the last four held
  // rows, 4-8, can stay, and the window becomes 12 - 8 = 4 up to 12.
  m.result.peak_requirements[t1] = {1, 8, 8, 32};
  m.result.allocations[t1].fixed_at_first_position = true;
  // The held rows and their tile are entered together, as if an earlier call had produced them.
  m.sram[t1] = Rows(t1, 0, 8);
  m.tiles[t1] = SlideGroup::View(t1, Rows(t1, 0, 8), "_old");
  EXPECT_EQ(m.Serve("t1", 8, 12), 0);
  // Stops the test here if nothing was generated, since the next lines read the first instruction.
  ASSERT_FALSE(m.out.empty());
  EXPECT_EQ(m.out[0]->name, "move_existing_" + t1->GetKindAndId());
  EXPECT_EQ(m.out[0]->GetType(), MOVE_TENSOR);
  EXPECT_EQ(m.out[0]->GetOutputWrittenRoi(), Rows(t1, 4, 8));
  EXPECT_EQ(m.group->moves, 1);
  // Only rows 8-12 are computed.
  const auto computed = testing::NamesStartingWith(m.out, "e_");
  ASSERT_EQ(computed.size(), 1u);
  // Row 8 divided by 4 rows a piece is piece 2.
  EXPECT_EQ(computed[0], "e_H2/4");
  EXPECT_EQ(m.sram.at(t1), Rows(t1, 4, 12));
}

TEST(SlideWindowTest, PiecesThatDoNotFitThrowAndAWrongInferenceReturnsItsStatus) {
  const auto message = [](SlideModel& m, const std::string& name, int32_t begin, int32_t end) {
    try {
      m.Serve(name, begin, end);
    } catch (const LgException& e) {
      return std::string(e.what());
    }
    // Reached when nothing is thrown, so a missing exception shows up as a differing text.
    return std::string("no exception");
  };
  {
    SlideModel m({1, 4, 1, 1});
    m.result.peak_requirements[m.F("t1")] = {1, 4, 8, 32};
    m.using_rois[m.F("t1")] = Rows(m.F("t1"), 0, 12);
    EXPECT_EQ(message(m, "t1", 8, 12), "calculate size exceed peak dim?");
  }
  {
    SlideModel m({1, 4, 1, 1});
    // Four pieces of 16 rows start at rows 0, 4, 8 and 12. A region starting at row 3 begins
    // inside a piece and is refused.
    m.using_rois[m.F("t1")] = Rows(m.F("t1"), 3, 16);
    EXPECT_EQ(message(m, "t1", 3, 7), "invaild doing using roi for slide window");
  }
  {
    SlideModel m({1, 8, 1, 1});
    // The window holds two rows, while the merged load of pieces 0 and 1 brings four.
    m.result.peak_requirements[m.F("t0")] = {1, 2, 8, 32};
    EXPECT_EQ(message(m, "t0", 0, 4), "Load size more than allocated size.");
  }
  {
    // Without aligned splitting an inferred output that is not the band stops the tile with
    // CALCULATE_WRONG.
    SlideModel m({1, 4, 1, 1});
    m.e->output_roi_differs = true;
    m.using_rois[m.F("t1")].size.c = 16;
    // Unlike the cases above, this one is reported through the return value, so the caller can
    // give up the tile without catching anything.
    EXPECT_EQ(m.Serve("t1", 0, 4), LayerGroup::CALCULATE_WRONG);
  }
}

TEST(SlideWindowDeathTest, TheStateMustBeThatOfASlidingWindowAfterAllocation) {
  SlideModel m({1, 4, 1, 1});
  m.result.choices.slide_window = 0;
  EXPECT_DEATH(m.Serve("t1", 0, 4), "invaild choices to call this CodeGen for slide window");
  // Restored so that the second death comes from the null pointer and not from the check on the
  // choices. The first death happened in a child process and left this model untouched.
  m.result.choices.slide_window = 1;
  m.state.sram_rois = nullptr;
  EXPECT_DEATH(m.Serve("t1", 0, 4), "those pointer should not be nullptr after sram allocation");
}

// The sliding-window group whose tile requirements are scripted: rows of 8 per H tile, and the
// second W column done at once.
class ScriptedSlideGroup : public SlideGroup {
 public:
  using SlideGroup::SlideGroup;
  TileRequirements CollectTileRequirements(const layer_group_choices_t& choices,
                                           const T4<uint32_t>& tile) const override {
    TileRequirements r;
    r.sn = choices.sn;
    r.tile_index = tile;
    // The status alone ends the column; no regions are filled in, so nothing may be generated for
    // W index 1.
    if (tile.w == 1) {
      r.status = H_CALCULATION_DONE;
      return r;
    }
    for (const Tensor* t : tensors_) {
      // H tile 0 gets rows 0-8 and H tile 1 rows 8-16, together the 16 rows of the model.
      r.touching_rois[t] = r.using_rois[t] =
          Rows(t, static_cast<int32_t>(8 * tile.h), static_cast<int32_t>(8 * tile.h + 8));
    }
    r.output_rois[output_tensors_.at(0)] = r.using_rois.at(output_tensors_.at(0));
    return r;
  }
};

TEST(SlideWindowTest, GroupCodeGenerationHandsEveryTileToTheSlidingWindowUntilAColumnIsDone) {
  SlideModel m({1, 2, 2, 1});
  ScriptedSlideGroup group(m, 0, 0);
  m.result.choices.sn = {1, 2, 2, 1};
  const auto insts = group.GenerateCode(m.result, 1, false);
  // The H tiles of W column 0 come one after the other, each as load, compute and store. Column 1
  // adds nothing, which leaves six instructions instead of twelve.
  EXPECT_EQ(InstNames(insts), (std::vector<std::string>{"load_t0_W0/2_H0/2", "e_W0/2_H0/2", "store_t1_W0/2_H0/2",
                                                        "load_t0_W0/2_H1/2", "e_W0/2_H1/2", "store_t1_W0/2_H1/2"}));
  for (const auto& inst : insts) EXPECT_EQ(inst->core_id, 0) << inst->name;
  EXPECT_EQ(insts[4]->split_index, (T4<uint32_t>{0, 1, 0, 0}));
}

}  // namespace
}  // namespace qxdk
