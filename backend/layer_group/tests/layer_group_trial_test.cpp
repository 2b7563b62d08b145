// The first-generation trial: peaks and speeds over the H tiles, the tile walk that allocates on a
// fresh clone, the limits of tensors held whole and of each instruction's tiling, the texts of the
// debug group, and results that depend neither on heap addresses nor on threads.
#include "backend/layer_group/layer_group_trial.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "backend/layer_group/layer_group_report.h"
#include "backend/layer_group/tests/layer_group_analysis_double.h"
#include "backend/layer_group/tests/layer_group_trial_double.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"

namespace qxdk {
namespace {

using testing::AllocatorLog;
using testing::RecordingAllocator;
using testing::ScriptedTileGroup;
using Status = LayerGroup::status_t;
using Tensors = std::vector<std::shared_ptr<Tensor>>;

// Checks the first-generation trial of a splitting: TryCompile walks the tiles, derives peak
// extents and row speeds, allocates SRAM on a clone of the beginning allocator, measures the
// tiles' code and answers with a status. Tests on scripted tiles dictate the regions by hand and
// read what the allocator was asked from a log its clones share. Tests on ChainModel run real
// tiles and real code instead. Results keyed by tensor pointers are turned into maps keyed by name
// before they are compared. The SRAM state after a group exists only once MakeSramStateAfter has
// run on a result.
layer_group_choices_t Choices(const T4<uint32_t>& sn) {
  layer_group_choices_t choices;
  choices.sn = sn;
  return choices;
}

// Two tensors with the same name would fold into one entry, so a model has to name its tensors
// uniquely for this comparison to mean anything.
std::map<std::string, std::string> Peaks(const LgPeakMap& peaks) {
  std::map<std::string, std::string> named;
  for (const auto& [tensor, dims] : peaks) named[tensor->name] = dims.ToShapeString();
  return named;
}

// A speed is the number of rows a tensor's window moves from one H tile to the next. The tests
// below expect 0 for a tensor that stands still and -1 for one that moves irregularly.
std::map<std::string, int32_t> Speeds(const RoiHSpeedMap& speeds) {
  std::map<std::string, int32_t> named;
  for (const auto& [tensor, speed] : speeds) named[tensor->name] = speed;
  return named;
}

// One placement can hold several tensors, hence the inner loop. The flat set does not show which
// tensors share a placement.
std::set<std::string> Placed(const SramAllocator& allocator) {
  std::set<std::string> names;
  for (const SramGroupPlacement& p : allocator.placements) {
    for (const Tensor* t : p.tensors) names.insert(t->name);
  }
  return names;
}

// A model on `code` whose group is scripted and whose allocator records.
struct TrialModel : testing::LgModel {
  // The allocator is replaced in the body because it needs both the march made by the base
  // constructor and the log made in the initializer list.
  explicit TrialModel(uint32_t code) : LgModel(code), log(std::make_shared<AllocatorLog>()) {
    allocator = std::make_shared<RecordingAllocator>(march.get(), log);
  }
  // The cast holds as long as the allocator is still the one the constructor installed. A script
  // set through this reference is copied into the clones by Clone, so it has to be set before the
  // trial that should use it.
  RecordingAllocator& recorder() { return static_cast<RecordingAllocator&>(*allocator); }
  /// The group of instructions first to last, its tiles even along H.
  std::unique_ptr<ScriptedTileGroup> Group(uint32_t first, uint32_t last) { return Group(first, last, allocator); }
  /// The same, beginning with `begin`.
  std::unique_ptr<ScriptedTileGroup> Group(uint32_t first, uint32_t last, std::shared_ptr<SramAllocator> begin) {
    // This overwrites the layout and alignments of every operand, so a test that wants other
    // alignments has to set them after calling Group.
    testing::LayOutForQ7(insts);
    auto group = std::make_unique<ScriptedTileGroup>(*this, first, last, std::move(begin));
    // The lambda copies the group's instruction list rather than pointing back at the group. Tests
    // replace this script or wrap it to alter single tiles.
    group->tiles = [insts = group->insts_](const layer_group_choices_t& c, const T4<uint32_t>& t) {
      return testing::EvenHTiles(insts, c, t);
    };
    return group;
  }
  // The bare pointer is the key used by the peak, speed and allocation maps, so the model has to
  // outlive its use.
  const Tensor* F(const std::string& name) { return Feature(name).get(); }

  std::shared_ptr<AllocatorLog> log;
};

// The model is not involved here, so the caller hands the tensor to an instruction.
// TrialFingerprint therefore gathers labels from the instructions' operands as well as from the
// model's tensors.
std::shared_ptr<Tensor> Constant(const std::string& name, int32_t kind, const T4<uint32_t>& dims,
                                 uint32_t element_type) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  return t;
}

// A 1x1 convolution, an element-wise operation with its per-channel constants in the form the
// first generation runs it, and a 2x2 pooling whose output a later instruction reads.
struct ChainModel : TrialModel {
  // The convolution and the element-wise operation keep the 16 rows and 8 columns of the input,
  // while the pooling with its step of 2 halves them to 8 and 4.
  explicit ChainModel(uint32_t code) : TrialModel(code) {
    const T4<uint32_t> dims{1, 16, 8, 32};
    Append(MakeConvInst("conv", Feature("in", dims), Constant("w", kTensorWeight, {32, 1, 1, 32}, ELEMENT_TYPE_INT8),
                        Constant("bias", kTensorBias, {1, 1, 1, 32}, ELEMENT_TYPE_INT32), nullptr, Feature("a", dims),
                        {1, 1}, {0, 0}, {1, 1}, 1));
    // A plain convolution, as the lowering leaves it: the trial measures the code of its tiles.
    static_cast<ConvInst&>(*insts.back()).conv_type = NORMAL;
    Append(MakeElementwiseInst("eltwise", 8,
                               {Feature("a"), Constant("row", kTensorLiteral, {1, 1, 1, 32}, ELEMENT_TYPE_INT8),
                                Constant("kernel", kTensorLiteral, {1, 18, 8, 4}, ELEMENT_TYPE_INT8),
                                Constant("column", kTensorLiteral, {32, 1, 1, 1}, ELEMENT_TYPE_INT8)},
                               Feature("b", dims)));
    Append(std::make_shared<PoolingInst>("pool", Feature("b"), Feature("out", {1, 8, 4, 32}), HwPair<uint32_t>{2, 2},
                                         HwPair<int32_t>{0, 0}, HwPair<uint32_t>{2, 2}, 0));
    // This reader lies outside the group of instructions 0 to 2, which makes "out" a result that
    // is still needed after the group.
    Add(ELEMENTWISE, "after", {"out"}, {"next"});
    // Laid out last, because an operand appended afterwards would be missed.
    testing::LayOutForQ7(insts);
  }
  /// The group of the three, tiled for real, keeping the pooling's output in SRAM.
  std::shared_ptr<Q7LayerGroup> Group() {
    // Unlike the scripted groups of the base, this one collects its own tiles and generates its
    // own code, so the whole trial runs for real. The allocator still records the calls.
    auto group = std::make_shared<Q7LayerGroup>(march.get(), nullptr, allocator, run_info, nullptr, insts, 0, 2, "lg",
                                                true, 1, LgTensorSet{});
    group->SetKeepInSramTensor(F("out"));
    return group;
  }
};

TEST(Q7TryCompileTest, AChainFitsInOneAndInFourHTiles) {
  struct Case {
    const char* name;
    uint32_t code;
    T4<uint32_t> sn;
    std::string rows;  ///< the extent of the convolution's input and of the two results after it
    int32_t speed;     ///< and the rows they move by
  };
  // Sixteen rows in four H tiles give windows of 4 rows that move by 4. With a single tile nothing
  // moves, so the speed is 0.
  const Case kCases[] = {
      {"Q7 one tile", kMarchQ7, {1, 1, 1, 1}, "1x16x8x32", 0},
      {"Q7A one tile", kMarchQ7A, {1, 1, 1, 1}, "1x16x8x32", 0},
      {"Q7 four H tiles", kMarchQ7, {1, 4, 1, 1}, "1x4x8x32", 4},
      {"Q7A four H tiles", kMarchQ7A, {1, 4, 1, 1}, "1x4x8x32", 4},
  };
  for (const Case& c : kCases) {
    ChainModel model(c.code);
    auto group = model.Group();
    const LayerGroup::TryAllocationResult result = group->TryCompile(Choices(c.sn), false);
    EXPECT_EQ(result.status_code, LayerGroup::SUCCESS) << c.name << ": " << StatusName(result.status_code);
    EXPECT_TRUE(result.status_set.empty()) << c.name;
    EXPECT_EQ(result.choices.sn, c.sn) << c.name;
    std::map<std::string, std::string> peaks = Peaks(result.peak_requirements);
    for (const char* n : {"in", "a", "b"}) EXPECT_EQ(peaks[n], c.rows) << c.name << " " << n;
    // The kept output is held whole, and so are the weight and the bias.
    EXPECT_EQ(peaks["out"], "1x8x4x32") << c.name;
    EXPECT_EQ(peaks["w"], "32x1x1x32") << c.name;
    EXPECT_EQ(peaks["bias"], "1x1x1x32") << c.name;
    // A single entry means the peaks found before the allocation were never outgrown during the
    // tile walk. The assertion also guards the index below.
    ASSERT_EQ(model.log->speeds.size(), 1u) << c.name;
    // The comparison covers the whole map, so it also shows that the weight, the bias and the
    // element-wise constants are given no speed. The kept output stands still at 0 even when the
    // others move.
    const std::map<std::string, int32_t> speeds = {{"in", c.speed}, {"a", c.speed}, {"b", c.speed}, {"out", 0}};
    EXPECT_EQ(Speeds(model.log->speeds[0]), speeds) << c.name;
    for (const char* n : {"in", "a", "b"}) {
      EXPECT_EQ(result.allocations.at(model.F(n)).roi_h_speed, c.speed) << c.name << " " << n;
    }
    // The constants of the element-wise operation take SRAM just like the features, so all nine
    // operands of the group must be placed.
    const std::set<std::string> all = {"in", "w", "bias", "a", "row", "kernel", "column", "b", "out"};
    EXPECT_EQ(Placed(*result.allocator), all) << c.name;
    // The state after the group is made only for a chosen result: one allocation, then the
    // snapshot's copy, in which only the kept output stays; the begin allocation is untouched.
    EXPECT_EQ(result.allocator_snapshot, nullptr) << c.name;
    EXPECT_EQ(model.log->clones, 1) << c.name;
    // The state is made on a copy because the trial's own result is const here.
    LayerGroup::TryAllocationResult chosen = result;
    LayerGroup::MakeSramStateAfter(chosen);
    EXPECT_EQ(model.log->clones, 2) << c.name;
    EXPECT_EQ(Placed(*chosen.allocator_snapshot), std::set<std::string>{"out"}) << c.name;
    EXPECT_TRUE(Placed(*group->begin_allocation_).empty()) << c.name;
  }
}

// A trial works out each instruction's largest output region at its first tile and answers the
// later tiles from it; under the cross-check those later answers are worked out again and
// compared. Each trial starts afresh, whatever an earlier one of the group kept.
TEST(Q7TryCompileTest, EachTrialWorksOutAnInstructionsOutputLimitOnce) {
  struct Case {
    const char* name;
    uint32_t code;
    std::vector<uint32_t> h_tiles;  ///< the H splitting of each trial in turn
  };
  const Case kCases[] = {
      {"Q7 one tile, then four", kMarchQ7, {1, 4}},
      {"Q7A four tiles, then two", kMarchQ7A, {4, 2}},
  };
  // The switch and its counter are reached through free functions rather than the group, so this
  // setting also governs whatever runs later in the process until it is cleared.
  SetTrialOutputLimitsCrossCheck(true);
  for (const Case& c : kCases) {
    ChainModel model(c.code);
    auto group = model.Group();
    for (const uint32_t h : c.h_tiles) {
      // The counter runs on across trials, so each trial is judged by the difference.
      const uint64_t before = TrialOutputLimitsCrossChecks();
      const LayerGroup::TryAllocationResult result = group->TryCompile(Choices({1, h, 1, 1}), false);
      EXPECT_EQ(result.status_code, LayerGroup::SUCCESS) << c.name << ": " << StatusName(result.status_code);
      // The three instructions of the chain, at every tile after the first.
      EXPECT_EQ(TrialOutputLimitsCrossChecks() - before, 3u * (h - 1)) << c.name << ", " << h << " H tiles";
    }
    EXPECT_EQ(group->trial_output_limits_, nullptr) << c.name << ": no limits outlive their trial";
  }
  // The loop above uses EXPECT rather than ASSERT, so a failed case still gets here. An ASSERT
  // there would return early and leave the cross-check on for later tests.
  SetTrialOutputLimitsCrossCheck(false);
}

// The chain's group whose tile code a test may give in place of the generated one.
class GivenCodeGroup : public Q7LayerGroup {
 public:
  // Covers instructions 0 to 2 like ChainModel::Group, but keeps nothing in SRAM until the test
  // asks for it.
  explicit GivenCodeGroup(ChainModel& m)
      : Q7LayerGroup(m.march.get(), nullptr, m.allocator, m.run_info, nullptr, m.insts, 0, 2, "lg", true, 1, {}) {}
  std::vector<std::shared_ptr<Inst>> GenerateCode(const TryAllocationResult& result, uint32_t cores,
                                                  bool debug) override {
    // Counted before the choice below, so given code and generated code both count as one
    // generation.
    ++generated;
    // An empty list means nothing was given, so a test cannot use this class to hand the trial a
    // tile without code.
    if (code.empty()) return Q7LayerGroup::GenerateCode(result, cores, debug);
    return code;
  }
  std::vector<std::shared_ptr<Inst>> code;
  int generated = 0;
};

// A load of all of a tensor of two rows of sixteen W blocks (32 blocks one after another in
// SRAM), placed at the start of a ring of `ring_blocks` blocks.
std::shared_ptr<Inst> LoadIntoRing(const MarchConfig& march, uint32_t ring_blocks) {
  auto t = Tensor::Create("ring", kTensorFeature, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 2, 128, 4});
  t->attributes->layout = LAYOUT_NHCW_8W4C;
  t->attributes->ddr_dim = {1, 2, 128, 4};
  t->attributes->min_loadstore_alignment = {1, 1, 8, 4};
  // The ring length below is in SRAM rows, so the number of blocks has to be multiplied by the
  // rows one block takes.
  const uint32_t block_rows = t->GetSramBlockBytes(march);
  // With 31 blocks the ring ends one block before the tensor's 32 do, so the last block would land
  // on the first. With 32 the window just closes.
  t->sram_range = SramRange(TensorBlockUnits(*t, march), march.slice_height, 0, 0, ring_blocks * block_rows);
  t->sram_position = SramPosition(0, 0);
  auto load = MakeLoadInst("load_ring", t);
  // The load claims to write the full tensor, which makes its window all 32 blocks whatever the
  // ring's length.
  load->written_roi = Roi({0, 0, 0, 0}, t->GetRealDim());
  return load;
}

TEST(Q7TryCompileTest, ATilingWhoseCodeRunsRoundARingFailsWithNoTilingH) {
  struct Case {
    const char* name;
    uint32_t ring_blocks;  ///< 0: the chain's own code
    LayerGroup::status_t want;
  };
  // The two given loads differ by a single block of ring, which pins the limit exactly: a window
  // may fill its ring but not exceed it.
  const Case kCases[] = {
      {"the chain's own code", 0, LayerGroup::SUCCESS},
      {"a window as long as its ring", 32, LayerGroup::SUCCESS},
      {"a window one block longer than its ring", 31, LayerGroup::NO_TILING_H},
  };
  for (const Case& c : kCases) {
    ChainModel model(kMarchQ7A);
    GivenCodeGroup group(model);
    group.SetKeepInSramTensor(model.F("out"));
    // Only the code is exchanged. Tiles, peaks and placement are still those of the chain, which
    // succeeds in the first case, so a failure here comes from measuring the code.
    if (c.ring_blocks != 0) group.code = {LoadIntoRing(*model.march, c.ring_blocks)};
    const LayerGroup::TryAllocationResult result = group.TryCompile(Choices({1, 4, 1, 1}), false);
    EXPECT_EQ(result.status_code, c.want) << c.name << ": " << StatusName(result.status_code);
    EXPECT_EQ(group.generated, 1) << c.name << ": the trial measures the code of its tiles once";
    if (c.want == LayerGroup::SUCCESS) {
      EXPECT_TRUE(result.status_set.empty()) << c.name;
      LayerGroup::TryAllocationResult chosen = result;
      LayerGroup::MakeSramStateAfter(chosen);
      EXPECT_NE(chosen.allocator_snapshot, nullptr) << c.name;
    } else {
      // The status set must hold this one reason, so no other check may have rejected the choice
      // as well.
      EXPECT_EQ(result.status_set, (std::unordered_set<int>{c.want})) << c.name;
    }
  }
}

// One element-wise instruction t0 -> t1 over 16 rows whose regions per H tile a test gives.
struct SpeedModel : TrialModel {
  SpeedModel() : TrialModel(kMarchQ7A) {
    Feature("t0", {1, 16, 8, 32});
    Feature("t1", {1, 16, 8, 32});
    // Kept as a member so that a test can make t1 share t0's buffer. That has to happen before
    // Group, because the group works out its in-place groups when it is built.
    inst = testing::AddAnalysisInst(*this, ELEMENTWISE, "e", {"t0"}, {"t1"});
  }
  /// The group, both tensors taking rows rows[h] in tile h; t1 takes `t1_rows` instead when given.
  std::unique_ptr<ScriptedTileGroup> Group(std::vector<std::pair<int32_t, int32_t>> rows,
                                           std::vector<std::pair<int32_t, int32_t>> t1_rows = {}) {
    // Named in full because the Group declared here hides the base's overloads.
    auto group = TrialModel::Group(0, 0);
    if (t1_rows.empty()) t1_rows = rows;
    const Tensor* t0 = F("t0");
    const Tensor* t1 = F("t1");
    // Everything is captured by value, so the script outlives the arguments of this call. It looks
    // at the H index alone and answers alike for each N, W and C tile.
    group->tiles = [=](const layer_group_choices_t& c, const T4<uint32_t>& tile) {
      TileRequirements r;
      r.sn = c.sn;
      r.tile_index = tile;
      // An H index beyond the given rows throws, so a test must not split H into more tiles than
      // it lists windows.
      const auto& [b0, e0] = rows.at(tile.h);
      const auto& [b1, e1] = t1_rows.at(tile.h);
      r.touching_rois[t0] = testing::Rows(t0, b0, e0);
      r.touching_rois[t1] = testing::Rows(t1, b1, e1);
      // The needed extents start out as the sizes of the regions. Tests that want a tile to need
      // more change sram_dims afterwards.
      for (const auto& [t, roi] : r.touching_rois) r.sram_dims[t] = roi.size;
      return r;
    };
    return group;
  }

  std::shared_ptr<testing::AnalysisInst> inst;
};

TEST(Q7TryCompileTest, SpeedsFollowTheRowsEachHTileMovesBy) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> rows;
    int32_t speed;
  };
  // Windows cut by the top or bottom still count as regular. In 0-5, 3-9, 7-13, 11-16 the starts
  // 3, 7, 11 and the ends 5, 9, 13 move by 4; the first window is a six-row one cut at the top and
  // the last one is cut at the bottom. A short window in the middle has no border to excuse it, so
  // it gives -1.
  const Case kCases[] = {
      {"even steps", {{0, 4}, {4, 8}, {8, 12}, {12, 16}}, 4},
      {"overlapping windows, the last meets the bottom", {{0, 5}, {3, 9}, {7, 13}, {11, 16}}, 4},
      {"a short last tile at the bottom", {{0, 5}, {5, 10}, {10, 15}, {15, 16}}, 5},
      {"a short first tile at the top", {{0, 3}, {1, 7}, {5, 11}, {9, 15}}, 4},
      {"a step that changes", {{0, 4}, {4, 8}, {8, 13}, {13, 16}}, -1},
      {"a short tile in the middle", {{0, 4}, {4, 7}, {8, 12}, {12, 16}}, -1},
      {"an empty tile", {{0, 8}, {8, 16}, {16, 16}}, -1},
      {"moving up", {{8, 16}, {0, 8}}, -1},
      {"one H tile", {{0, 16}}, 0},
      // Every tile holds all rows: the tensor is held whole.
      {"standing still", {{0, 16}, {0, 16}}, 0},
  };
  for (const Case& c : kCases) {
    SpeedModel model;
    auto group = model.Group(c.rows);
    // The H splitting is the number of listed windows, so the script has an answer for each tile.
    const auto result = group->TryCompile(Choices({1, static_cast<uint32_t>(c.rows.size()), 1, 1}), false);
    // An irregular speed alone does not reject the choice: the rows marked -1 succeed too. It
    // becomes a failure when tensors that share a buffer differ, as a later test shows.
    EXPECT_EQ(result.status_code, LayerGroup::SUCCESS) << c.name << ": " << StatusName(result.status_code);
    ASSERT_EQ(model.log->speeds.size(), 1u) << c.name;
    EXPECT_EQ(Speeds(model.log->speeds[0]), (std::map<std::string, int32_t>{{"t0", c.speed}, {"t1", c.speed}}))
        << c.name;
  }
}

TEST(Q7TryCompileTest, ATileMeetingTopAndBottomNeedsTheAlignedRowsOfAllItsSteps) {
  SpeedModel model;
  // Rows 0-10, then 6-16: speed 6. With rows in blocks of 4 the second tile needs the rows from
  // 4 (6 aligned down) to 16 (the first tile's end moved by one speed, aligned up): 12, more
  // than the 10 either tile holds.
  auto group = model.Group({{0, 10}, {6, 16}});
  // Set after Group, which resets the alignments. Only t1 gets blocks of 4 rows, so t0 shows the
  // unaligned result beside it.
  const_cast<Tensor*>(model.F("t1"))->attributes->min_sram_layout_alignment = {1, 4, 1, 32};
  const auto result = group->TryCompile(Choices({1, 2, 1, 1}), false);
  ASSERT_EQ(result.status_code, LayerGroup::SUCCESS) << StatusName(result.status_code);
  // For t1 the end is 10 + 6 = 16, already a multiple of 4, and the start 6 goes down to 4, which
  // leaves 12 rows. t0 has no row blocks to fill and keeps 10.
  EXPECT_EQ(Peaks(result.peak_requirements),
            (std::map<std::string, std::string>{{"t0", "1x10x8x32"}, {"t1", "1x12x8x32"}}));
  // Alignment enlarges the extent but leaves the speed alone, as long as the extent stays below
  // the full height.
  EXPECT_EQ(Speeds(model.log->speeds[0]), (std::map<std::string, int32_t>{{"t0", 6}, {"t1", 6}}));

  // Rows 0-12, then 4-16, in blocks of 8: the tiles need rows 0 to 16, the whole tensor, which
  // then stands still.
  SpeedModel whole;
  auto whole_group = whole.Group({{0, 12}, {4, 16}});
  const_cast<Tensor*>(whole.F("t1"))->attributes->min_sram_layout_alignment = {1, 8, 1, 32};
  const auto held = whole_group->TryCompile(Choices({1, 2, 1, 1}), false);
  ASSERT_EQ(held.status_code, LayerGroup::SUCCESS) << StatusName(held.status_code);
  EXPECT_EQ(Peaks(held.peak_requirements),
            (std::map<std::string, std::string>{{"t0", "1x12x8x32"}, {"t1", "1x16x8x32"}}));
  // In blocks of 8 the start 4 goes down to 0 and the end 12 + 4 = 16 stays. That is the full
  // height, so t1's speed becomes 0 while t0 goes on moving by 4.
  EXPECT_EQ(Speeds(whole.log->speeds[0]), (std::map<std::string, int32_t>{{"t0", 4}, {"t1", 0}}));
}

// One element-wise instruction t0 -> t1 over 96 columns, t0 loaded from DDR in `layout`, in two W
// tiles: columns [0, 64) and [second_start, 96).
struct WTileModel : TrialModel {
  WTileModel() : TrialModel(kMarchQ7A) {
    Feature("t0", {1, 4, 96, 2});
    Feature("t1", {1, 4, 96, 2});
    testing::AddAnalysisInst(*this, ELEMENTWISE, "e", {"t0"}, {"t1"});
  }
  // The second start may lie below 64, in which case the two W tiles overlap.
  std::unique_ptr<ScriptedTileGroup> Group(uint32_t layout, int32_t second_start) {
    auto group = TrialModel::Group(0, 0);
    Tensor& t0 = *Feature("t0");
    // Changed after the base's Group, which has just given every operand the usual layout. Only
    // the input and its load alignment change; the output keeps what it got.
    t0.attributes->layout = layout;
    t0.attributes->min_loadstore_alignment = GetLayoutBlockShape(layout);
    const Tensor* in = F("t0");
    const Tensor* out = F("t1");
    group->tiles = [=](const layer_group_choices_t& c, const T4<uint32_t>& tile) {
      TileRequirements r;
      r.sn = c.sn;
      r.tile_index = tile;
      const int32_t begin = tile.w == 0 ? 0 : second_start;
      const int32_t end = tile.w == 0 ? 64 : 96;
      for (const Tensor* t : {in, out}) {
        // Rows and channels are taken whole in both tiles, so nothing but the column range can
        // decide the outcome.
        r.touching_rois[t] = Roi({0, 0, begin, 0}, {1, 4, static_cast<uint32_t>(end - begin), 2});
        r.sram_dims[t] = r.touching_rois[t].size;
      }
      return r;
    };
    return group;
  }
};

TEST(Q7TryCompileTest, AWTileStartingInsideAUnitOfALoadTheFetchCannotClipFailsWithNoTilingW) {
  struct Case {
    const char* name;
    uint32_t layout;
    int32_t second_start;
    bool fails;
  };
  // A 32W2C block spans 32 columns, so column 48 falls inside the block of columns 32 to 63, while
  // 64 begins the next one.
  const Case kCases[] = {
      // The two-channel result of a channel max: the region fetch moves no 32W2C blocks.
      {"32W2C, inside a block", LAYOUT_NHWC_32W2C, 48, true},
      {"32W2C, on a block", LAYOUT_NHWC_32W2C, 64, false},
      // The load starts at column 48 and the fetch clips it to 52.
      {"8W4C, inside a block", LAYOUT_NHCW_8W4C, 52, false},
  };
  for (const Case& c : kCases) {
    WTileModel model;
    auto group = model.Group(c.layout, c.second_start);
    // The third number splits W, so the trial sees two column tiles and one of everything else.
    const auto result = group->TryCompile(Choices({1, 1, 2, 1}), false);
    if (c.fails) {
      EXPECT_EQ(result.status_code, LayerGroup::NO_TILING_W) << c.name << ": " << StatusName(result.status_code);
    } else {
      EXPECT_EQ(result.status_code, LayerGroup::SUCCESS) << c.name << ": " << StatusName(result.status_code);
    }
  }
}

TEST(Q7TryCompileTest, RegionsThatMoveOutsideHOrPartnersAtDifferentSpeedsRejectTheChoice) {
  {
    SpeedModel model;
    auto group = model.Group({{0, 8}, {8, 16}});
    auto tiles = group->tiles;
    // The original script is captured by value and wrapped, because assigning to the group's
    // script replaces it.
    group->tiles = [tiles](const layer_group_choices_t& c, const T4<uint32_t>& tile) {
      TileRequirements r = tiles(c, tile);
      // The region now starts at column 0 in the first H tile and at column 1 in the second. A
      // speed counts rows only and cannot describe such a movement.
      for (auto& [t, roi] : r.touching_rois) roi.coord.w = static_cast<int32_t>(tile.h);
      return r;
    };
    const auto result = group->TryCompile(Choices({1, 2, 1, 1}), false);
    EXPECT_EQ(result.status_code, LayerGroup::ODD_SPLITTING_NUMBER_H);
    EXPECT_EQ(result.status_set, std::unordered_set<int>{LayerGroup::ODD_SPLITTING_NUMBER_H});
    // An empty list shows that the choice was turned down before any SRAM was asked for.
    EXPECT_TRUE(model.log->assigned.empty());
  }
  {
    // t1 shares t0's buffer but moves irregularly.
    SpeedModel model;
    // Has to precede Group, which finds the tensors sharing a buffer while it is built.
    model.inst->in_place_input = 0;
    // t0 moves by 4 throughout. The ends of t1 go 4, 8, 13, so its speed is -1, and two tensors in
    // one buffer cannot move differently.
    auto group = model.Group({{0, 4}, {4, 8}, {8, 12}, {12, 16}}, {{0, 4}, {4, 8}, {8, 13}, {13, 16}});
    // Confirms the setup: without a shared buffer the irregular t1 would pass and the test would
    // prove nothing.
    ASSERT_EQ(group->in_place_groups_.size(), 1u);
    const auto result = group->TryCompile(Choices({1, 4, 1, 1}), false);
    EXPECT_EQ(result.status_code, LayerGroup::DIFFERENT_SPEED);
    EXPECT_EQ(result.status_set, std::unordered_set<int>{LayerGroup::DIFFERENT_SPEED});
    EXPECT_TRUE(model.log->assigned.empty());
  }
}

TEST(Q7TryCompileTest, AnSramBufferSharingABufferTakesItsPartnersSpeed) {
  TrialModel model(kMarchQ7A);
  model.Feature("t0", {1, 16, 8, 32});
  auto buffer = Tensor::CreateBuffer("buf", ELEMENT_TYPE_INT8);
  buffer->SetDefaultDimVectorMapper(false);
  buffer->SetRealDimVector({1, 16, 8, 32});
  // The buffer is the output written over input 0, so it and t0 form one in-place group.
  auto inst = std::make_shared<testing::AnalysisInst>(ELEMENTWISE, "e", Tensors{model.Feature("t0")}, Tensors{buffer});
  inst->in_place_input = 0;
  model.Append(inst);
  auto group = model.Group(0, 0);
  ASSERT_EQ(group->in_place_groups_.size(), 1u);
  // Puts every requested tensor at one fixed position, which takes real placement out of the test.
  // Each needs a record, since a tensor without one is treated as left over from an earlier group.
  model.recorder().assign = [](RecordingAllocator&, const LayerGroup&, MinAllocatedDimMap& dims, const RoiHSpeedMap&) {
    TensorSramAllocationMap map;
    for (const auto& [t, d] : dims) map[t].sram_positions.emplace_back(0, 0);
    return map;
  };
  const auto result = group->TryCompile(Choices({1, 4, 1, 1}), false);
  ASSERT_EQ(result.status_code, LayerGroup::SUCCESS) << StatusName(result.status_code);
  // Four tiles of 16 rows move t0 by 4, and the buffer has to report the same.
  EXPECT_EQ(Speeds(model.log->speeds[0]), (std::map<std::string, int32_t>{{"t0", 4}, {"buf", 4}}));
}

TEST(TryAllocationTest, AllocatesOnAFreshCloneAtTheFirstTileAndWhenAPeakGrows) {
  SpeedModel model;
  // The requirement pass walks W tile 0; the tiles of W tile 1 need two more rows.
  auto group = model.Group({{0, 8}, {8, 16}});
  auto tiles = group->tiles;
  group->tiles = [tiles](const layer_group_choices_t& c, const T4<uint32_t>& tile) {
    TileRequirements r = tiles(c, tile);
    if (tile.w == 1) {
      // Only the needed extent grows from 8 to 10 rows. The regions stay as they were, so the
      // speeds found earlier still hold.
      for (auto& [t, dims] : r.sram_dims) dims.h = 10;
    }
    return r;
  };
  std::vector<size_t> placements_seen;
  // The captures are references, so the vector and the model have to live through the trial, as
  // they do here.
  model.recorder().assign = [&](RecordingAllocator& allocator, const LayerGroup&, MinAllocatedDimMap& dims,
                                const RoiHSpeedMap&) {
    // Noted on entry, before this call leaves its own mark, so the number shows what the clone
    // brought with it.
    placements_seen.push_back(allocator.placements.size());
    allocator.placements.emplace_back();  // left behind in this clone only
    TensorSramAllocationMap map;
    for (const auto& [t, d] : dims) map[t].sram_positions.emplace_back(0, 0);
    return map;
  };
  const auto result = group->TryCompile(Choices({1, 2, 2, 1}), false);
  ASSERT_EQ(result.status_code, LayerGroup::SUCCESS) << StatusName(result.status_code);
  ASSERT_EQ(model.log->assigned.size(), 2u);
  // The first request carries the peaks of W tile 0 alone. Reaching W tile 1 raises them to 10
  // rows and brings the second request.
  EXPECT_EQ(Peaks(model.log->assigned[0]),
            (std::map<std::string, std::string>{{"t0", "1x8x8x32"}, {"t1", "1x8x8x32"}}));
  EXPECT_EQ(Peaks(model.log->assigned[1]),
            (std::map<std::string, std::string>{{"t0", "1x10x8x32"}, {"t1", "1x10x8x32"}}));
  EXPECT_EQ(Peaks(result.peak_requirements), Peaks(model.log->assigned[1]));
  // Zero on both entries means the second clone was taken from the beginning allocator, not from
  // the first attempt.
  EXPECT_EQ(placements_seen, (std::vector<size_t>{0, 0}));
  // The result carries the last clone, with the one placement its own call added.
  EXPECT_EQ(result.allocator->placements.size(), 1u);
  // Two allocations; the snapshot waits until the result is chosen.
  EXPECT_EQ(model.log->clones, 2);

  // Tiles that never outgrow the first allocate once.
  SpeedModel even;
  auto even_group = even.Group({{0, 4}, {4, 8}, {8, 12}, {12, 16}});
  // Sixteen tiles in all, but each H window has 4 rows in every W and C tile, so the first
  // allocation serves them all.
  ASSERT_EQ(even_group->TryCompile(Choices({1, 4, 2, 2}), false).status_code, LayerGroup::SUCCESS);
  EXPECT_EQ(even.log->assigned.size(), 1u);
}

TEST(TryAllocationTest, WalksNThenCThenWThenHAfterTheRequirementPass) {
  SpeedModel model;
  auto group = model.Group({{0, 8}, {8, 16}});
  // The splitting is written N, H, W, C: two images, two row tiles, three column tiles and two
  // channel tiles.
  ASSERT_EQ(group->TryCompile(Choices({2, 2, 3, 2}), false).status_code, LayerGroup::SUCCESS);
  std::vector<T4<uint32_t>> expected = {{0, 0, 1, 0}, {0, 1, 1, 0}};  // W tile 1 of three stands for all
  for (uint32_t n = 0; n < 2; ++n) {
    for (uint32_t c = 0; c < 2; ++c) {
      for (uint32_t w = 0; w < 3; ++w) {
        // H runs innermost, so the row windows of one column tile follow each other before the
        // next column tile begins. The walk adds 2 * 2 * 3 * 2 = 24 tiles to the two of the
        // requirement pass.
        for (uint32_t h = 0; h < 2; ++h) expected.push_back({n, h, w, c});
      }
    }
  }
  // The scripted group passes each request on to the script, so this list is the full order of
  // requests, repeats included.
  EXPECT_EQ(group->asked, expected);

  // With two W tiles the requirement pass takes the first.
  SpeedModel two;
  auto two_group = two.Group({{0, 8}, {8, 16}});
  ASSERT_EQ(two_group->TryCompile(Choices({1, 2, 2, 1}), false).status_code, LayerGroup::SUCCESS);
  EXPECT_EQ(two_group->asked[0], (T4<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(two_group->asked[1], (T4<uint32_t>{0, 1, 0, 0}));
}

TEST(TryAllocationTest, AStatusOfATileOrAnEmptyAllocationRejectsTheChoice) {
  {
    SpeedModel model;
    auto group = model.Group({{0, 8}, {8, 16}});
    auto tiles = group->tiles;
    group->tiles = [tiles](const layer_group_choices_t& c, const T4<uint32_t>& tile) {
      TileRequirements r = tiles(c, tile);
      // With two W tiles the requirement pass sees only W tile 0, so this status can come up only
      // in the tile walk of the allocation.
      if (tile.w == 1) r.status = LayerGroup::TOO_LARGE_W;
      return r;
    };
    const auto result = group->TryCompile(Choices({1, 2, 2, 1}), false);
    EXPECT_EQ(result.status_code, LayerGroup::TOO_LARGE_W);
    EXPECT_EQ(result.status_set, std::unordered_set<int>{LayerGroup::TOO_LARGE_W});
  }
  {
    SpeedModel model;
    auto group = model.Group({{0, 8}, {8, 16}});
    // An empty map is how the allocator says that the tensors do not fit.
    model.recorder().assign = [](RecordingAllocator&, const LayerGroup&, MinAllocatedDimMap&, const RoiHSpeedMap&) {
      return TensorSramAllocationMap{};
    };
    const auto result = group->TryCompile(Choices({1, 2, 1, 1}), false);
    EXPECT_EQ(result.status_code, LayerGroup::OUT_OF_SRAM);
    EXPECT_EQ(result.status_set, std::unordered_set<int>{LayerGroup::OUT_OF_SRAM});
    // A rejected trial has no state after the group.
    EXPECT_EQ(result.allocator_snapshot, nullptr);
  }
  {
    // Real placement of a tensor larger than the SRAM.
    TrialModel model(kMarchQ7);
    // Each tensor has 2048 * 512 * 64 = 67108864 elements. No script is set on this model's
    // allocator, so the real placement has to refuse them.
    model.Feature("big", {1, 2048, 512, 64});
    model.Feature("bigger", {1, 2048, 512, 64});
    model.Add(ELEMENTWISE, "e", {"big"}, {"bigger"});
    auto group = model.Group(0, 0);
    const auto result = group->TryCompile(Choices({1, 1, 1, 1}), false);
    EXPECT_EQ(result.status_code, LayerGroup::OUT_OF_SRAM);
  }
}

TEST(TryAllocationTest, ATensorHeldWholeMeetsTheMarchLimitsStridesFirst) {
  struct Case {
    const char* name;
    std::array<uint32_t, 8> limits;  ///< extents N, H, W, C, then SRAM steps N, H, W, C
    bool limited;
    Status status;
  };
  const uint32_t kAll = 0xFFFFFFFFu;
  // The tensor is 1x16x8x64 in blocks of 1x1x1x32: steps of 256, 16, 2 and 1 blocks.
  const Case kCases[] = {
      {"within", {kAll, 16, 8, 64, kAll, kAll, kAll, kAll}, true, LayerGroup::SUCCESS},
      {"not limited", {kAll, 15, 7, 63, kAll, 1, 1, kAll}, false, LayerGroup::SUCCESS},
      {"N", {0, 16, 8, 64, kAll, kAll, kAll, kAll}, true, LayerGroup::TOO_LARGE_N},
      {"H", {kAll, 15, 8, 64, kAll, kAll, kAll, kAll}, true, LayerGroup::TOO_LARGE_H},
      {"H before W", {kAll, 15, 7, 64, kAll, kAll, kAll, kAll}, true, LayerGroup::TOO_LARGE_H},
      {"W", {kAll, 16, 7, 64, kAll, kAll, kAll, kAll}, true, LayerGroup::TOO_LARGE_W},
      {"C", {kAll, 16, 8, 63, kAll, kAll, kAll, kAll}, true, LayerGroup::TOO_LARGE_C},
      {"H stride", {kAll, 16, 8, 64, kAll, 15, kAll, kAll}, true, LayerGroup::TOO_LARGE_H_STRIDE},
      {"W stride before an extent", {kAll, 15, 8, 64, kAll, kAll, 1, kAll}, true, LayerGroup::TOO_LARGE_W_STRIDE},
      {"N stride over one block of N", {kAll, 16, 8, 64, 0, kAll, kAll, kAll}, true, LayerGroup::SUCCESS},
      {"C stride over two blocks", {kAll, 16, 8, 64, kAll, kAll, kAll, 0}, true, LayerGroup::TOO_LARGE_C_STRIDE},
  };
  for (const Case& c : kCases) {
    SpeedModel model;
    Tensor& t0 = *model.Feature("t0");
    Tensor& t1 = *model.Feature("t1");
    // Changed before Group, so the group is built on tensors with 64 channels.
    for (Tensor* t : {&t0, &t1}) t->SetRealDim({1, 16, 8, 64});
    auto group = model.Group({{0, 16}});
    // Marks t0 as held whole directly, without an earlier group that would have left it in SRAM.
    group->complete_in_sram_.insert(&t0);
    // Limits apply to a tensor only when it asks for them. The case with this off exceeds several
    // of them and still succeeds.
    t0.attributes->limit_input_size = c.limited;
    // The eight limits begin at index 1; entry 0 is left as the march has it.
    for (uint32_t i = 0; i < 8; ++i) model.march->aux_limits[1 + i] = c.limits[i];
    const auto result = group->TryCompile(Choices({1, 1, 1, 1}), false);
    EXPECT_EQ(result.status_code, c.status) << c.name << ": " << StatusName(result.status_code);
  }
}

TEST(Q7TryCompileTest, APeakPastTheFullHeightIsCutBackUnlessItSharesABuffer) {
  // 14 rows: rows 0-10, then 4-14, in blocks of 8, need rows 0 to 16, two more than the tensor.
  for (const bool in_place : {false, true}) {
    SpeedModel model;
    for (const char* n : {"t0", "t1"}) const_cast<Tensor*>(model.F(n))->SetRealDim({1, 14, 8, 32});
    // Zero names the first input as the one whose buffer the output takes, and -1 means that none
    // is shared.
    model.inst->in_place_input = in_place ? 0 : -1;
    auto group = model.Group({{0, 10}, {4, 14}});
    ASSERT_EQ(group->in_place_groups_.size(), in_place ? 1u : 0u);
    for (const char* n : {"t0", "t1"}) {
      const_cast<Tensor*>(model.F(n))->attributes->min_sram_layout_alignment = {1, 8, 1, 32};
    }
    // Grants exactly what was asked, so the peaks in the result are those the trial worked out.
    model.recorder().assign = [](RecordingAllocator&, const LayerGroup&, MinAllocatedDimMap& dims,
                                 const RoiHSpeedMap&) {
      TensorSramAllocationMap map;
      for (const auto& [t, d] : dims) map[t].sram_positions.emplace_back(0, 0);
      return map;
    };
    const auto result = group->TryCompile(Choices({1, 2, 1, 1}), false);
    ASSERT_EQ(result.status_code, LayerGroup::SUCCESS) << StatusName(result.status_code);
    // The speed is 4, so the second tile's rows run from 4, aligned down to 0, to 10 + 4 = 14,
    // aligned up to 16. Alone a tensor is cut back to its 14 rows, while partners in one buffer
    // keep the 16.
    const std::string rows = in_place ? "1x16x8x32" : "1x14x8x32";
    EXPECT_EQ(Peaks(result.peak_requirements), (std::map<std::string, std::string>{{"t0", rows}, {"t1", rows}}))
        << in_place;
    // Either extent covers the whole tensor, so it stands still although its windows move by 4.
    EXPECT_EQ(Speeds(model.log->speeds[0]), (std::map<std::string, int32_t>{{"t0", 0}, {"t1", 0}})) << in_place;
  }
}

TEST(TryAllocationTest, APeakWhoseSizeDoesNotFit32BitsIsAnInternalError) {
  SpeedModel model;
  auto group = model.Group({{0, 16}});
  auto tiles = group->tiles;
  group->tiles = [tiles](const layer_group_choices_t& c, const T4<uint32_t>& tile) {
    TileRequirements r = tiles(c, tile);
    // Each extent fits 32 bits by itself, but the product is 8589934592, twice what 32 bits can
    // count.
    for (auto& [t, dims] : r.sram_dims) dims = {2, 65536, 65536, 1};
    return r;
  };
  EXPECT_DEATH(group->TryCompile(Choices({1, 1, 1, 1}), false),
               "internal error: 2x65536x65536x1 causes overflow for data range 0~4294967295");
}

TEST(TryAllocationTest, ATensorHeldWholeNeedsTheEndOfItsRegionAligned) {
  SpeedModel model;
  auto group = model.Group({{0, 10}});
  const Tensor* t0 = model.F("t0");
  // Held whole, t0 is measured by its full extent and the end of its region, not by the 10 rows
  // its tile asks for.
  group->complete_in_sram_.insert(t0);
  const_cast<Tensor*>(t0)->attributes->min_sram_layout_alignment = {1, 4, 1, 32};
  auto tiles = group->tiles;
  group->tiles = [tiles, t0](const layer_group_choices_t& c, const T4<uint32_t>& tile) {
    TileRequirements r = tiles(c, tile);
    // The region starts at row 3, so its size of 10 differs from its end at 13. Aligning the size
    // would give 12 rows, aligning the end gives 16.
    r.touching_rois[t0] = testing::Rows(t0, 3, 13);
    r.sram_dims[t0] = {1, 10, 8, 32};
    return r;
  };
  const auto result = group->TryCompile(Choices({1, 1, 1, 1}), false);
  ASSERT_EQ(result.status_code, LayerGroup::SUCCESS) << StatusName(result.status_code);
  // Held whole: its full extent from the start; the region's end, row 13, aligned to 4 is 16.
  EXPECT_EQ(Peaks(result.peak_requirements).at("t0"), "1x16x8x32");
  // An in-place member held whole is a broken group.
  group->in_place_groups_ = {{t0, model.F("t1")}};
  EXPECT_DEATH(group->TryCompile(Choices({1, 1, 1, 1}), false), "in-place tensors should not be kept in SRAM");
}

TEST(TryAllocationTest, TheAllocationRecordsAreCompleted) {
  SpeedModel model;
  const Tensor* t0 = model.F("t0");
  const Tensor* t1 = model.F("t1");
  // t0 needs no SRAM: it gets an empty record.
  const_cast<Tensor*>(t0)->attributes->is_sram_needed = false;
  auto group = model.Group({{0, 4}, {4, 8}, {8, 12}, {12, 16}});
  ASSERT_EQ(group->no_sram_tensors_.count(t0), 1u);
  // Places for real first and then alters one record, so that everything but t1 is what the
  // allocator would have given.
  model.recorder().assign = [&](RecordingAllocator& allocator, const LayerGroup& g, MinAllocatedDimMap& dims,
                                const RoiHSpeedMap& speeds) {
    TensorSramAllocationMap map =
        allocator.Q7SramAllocator::AssignPositions(g, Choices({1, 4, 1, 1}), dims, speeds, false);
    if (map.empty()) return map;
    // t1 wraps around rows for 3 tiles ahead: the first tile's rows start after 8 spare rows.
    map.at(t1).keeps_touching_roi_only = true;
    map.at(t1).roi_h_speed = 4;
    // The extents are passed by reference, so this is how an allocator grants more than was asked:
    // 12 rows where a tile needs 4.
    dims.at(t1).h = 12;
    return map;
  };
  const auto result = group->TryCompile(Choices({1, 4, 1, 1}), false);
  ASSERT_EQ(result.status_code, LayerGroup::SUCCESS) << StatusName(result.status_code);
  // A lookup that throws on a missing key, so the record has to exist even though it holds no
  // range.
  EXPECT_TRUE(result.allocations.at(t0).sram_ranges.empty());
  // The ring has 12 rows and the first tile uses 4, which leaves 12 - 4 = 8 spare rows in front of
  // it.
  EXPECT_EQ(result.allocations.at(t1).first_h_offset, 8);
}

// An element-wise instruction whose tiling verdicts a test gives: `flags` for extents up to the
// rows of `need_rows`, `granted_flags` above.
class TilingFlagsInst : public testing::AnalysisInst {
 public:
  using AnalysisInst::AnalysisInst;
  // A copy has to remain of this type, or it would answer with the base's verdicts instead of the
  // given ones.
  std::shared_ptr<Inst> Clone() const override { return CloneAs<TilingFlagsInst>(); }
  std::array<int32_t, 4> GetQ7TilingFlags(const Tensor* tensor, const T4<uint32_t>& tile, uint32_t first_row,
                                          const MarchConfig&) const override {
    // Noted before answering, so a question that leads to a refusal is listed too.
    asked.push_back({tensor->name, tile.ToShapeString(), first_row});
    // The trial asks with the needed and with the granted extent. Telling them apart by their rows
    // lets a test answer each differently, here with 4 rows needed and 6 granted.
    return tile.h <= need_rows ? flags : granted_flags;
  }
  struct Ask {
    std::string tensor;
    std::string extent;
    uint32_t row;
    bool operator==(const Ask&) const = default;
  };
  // As the cases below use them, the last three entries speak for H, W and C; below zero means too
  // small and above zero too large.
  std::array<int32_t, 4> flags{0, 0, 0, 0};
  std::array<int32_t, 4> granted_flags{0, 0, 0, 0};
  uint32_t need_rows = 4;
  // Mutable because the question is asked through a const method.
  mutable std::vector<Ask> asked;
};

TEST(Q7TryCompileTest, EachInstructionsTilingVerdictsAtTheNeededAndTheGrantedExtent) {
  struct Case {
    std::array<int32_t, 4> flags;
    std::array<int32_t, 4> granted_flags;
    Status status;
  };
  // The first bad entry decides, so too small in H wins over too large in W and C. A bad verdict
  // at the granted extent is reported as lack of SRAM whichever entry it is: an H entry of 1 there
  // gives OUT_OF_SRAM and not TOO_LARGE_H.
  const Case kCases[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}, LayerGroup::SUCCESS},      {{1, 0, 0, 0}, {0, 0, 0, 0}, LayerGroup::OUT_OF_SRAM},
      {{0, -1, 0, 0}, {0, 0, 0, 0}, LayerGroup::TOO_SMALL_H}, {{0, 2, 0, 0}, {0, 0, 0, 0}, LayerGroup::TOO_LARGE_H},
      {{0, 0, -1, 0}, {0, 0, 0, 0}, LayerGroup::TOO_SMALL_W}, {{0, 0, 1, 0}, {0, 0, 0, 0}, LayerGroup::TOO_LARGE_W},
      {{0, 0, 0, -1}, {0, 0, 0, 0}, LayerGroup::OUT_OF_SRAM}, {{0, 0, 0, 1}, {0, 0, 0, 0}, LayerGroup::TOO_LARGE_C},
      {{0, -1, 1, 1}, {0, 0, 0, 0}, LayerGroup::TOO_SMALL_H}, {{0, 0, 0, 0}, {0, 0, 0, -1}, LayerGroup::OUT_OF_SRAM},
      {{0, 0, 0, 0}, {0, 1, 0, 0}, LayerGroup::OUT_OF_SRAM},
  };
  for (const Case& c : kCases) {
    TrialModel model(kMarchQ7A);
    model.Feature("t0", {1, 16, 8, 32});
    model.Feature("t1", {1, 16, 8, 32});
    auto inst =
        std::make_shared<TilingFlagsInst>(ELEMENTWISE, "e", Tensors{model.Feature("t0")}, Tensors{model.Feature("t1")});
    inst->flags = c.flags;
    inst->granted_flags = c.granted_flags;
    model.Append(inst);
    auto group = model.Group(0, 0);
    // The allocator grants 6 rows where 4 are needed, t1's from row 96.
    model.recorder().assign = [&](RecordingAllocator&, const LayerGroup&, MinAllocatedDimMap& dims,
                                  const RoiHSpeedMap&) {
      TensorSramAllocationMap map;
      for (auto& [t, d] : dims) {
        // Writes through the reference, so the trial sees 6 rows granted instead of 4.
        d.h = 6;
        // Different offsets for the two tensors show that each question carries the first row of
        // its own tensor.
        map[t].sram_positions.emplace_back(3, t->name == "t1" ? 96 : 32);
      }
      return map;
    };
    const auto result = group->TryCompile(Choices({1, 4, 1, 1}), false);
    EXPECT_EQ(result.status_code, c.status) << StatusName(result.status_code);
    // The full list of questions is checked only for success, since a refusal can end the
    // questioning early.
    if (c.status != LayerGroup::SUCCESS) continue;
    // For each tensor the needed extent is asked about before the granted one, both from the same
    // first row.
    EXPECT_EQ(inst->asked,
              (std::vector<TilingFlagsInst::Ask>{
                  {"t0", "1x4x8x32", 32}, {"t0", "1x6x8x32", 32}, {"t1", "1x4x8x32", 96}, {"t1", "1x6x8x32", 96}}));
  }
}

TEST(Q7TryCompileTest, BrokenGroupsAndAllocationsAreInternalErrors) {
  {
    SpeedModel model;
    auto group = model.Group({{0, 16}});
    // Set on the finished group, because the caller is expected never to try a group with this
    // flag.
    group->flags_ |= kLgFlagMixedConcatSplit;
    EXPECT_DEATH(group->TryCompile(Choices({1, 1, 1, 1}), false),
                 "internal error: should filter out invalid layer groups in the caller");
  }
  {
    SpeedModel model;
    auto group = model.Group({{0, 16}});
    model.recorder().assign = [](RecordingAllocator&, const LayerGroup&, MinAllocatedDimMap& dims,
                                 const RoiHSpeedMap&) {
      TensorSramAllocationMap map;
      for (auto& [t, d] : dims) {
        // Takes back one row, so 15 are granted where the single tile needs 16.
        d.h -= 1;
        map[t].sram_positions.emplace_back(0, 0);
      }
      return map;
    };
    EXPECT_DEATH(group->TryCompile(Choices({1, 1, 1, 1}), false), "internal error: allocate less space");
  }
  {
    SpeedModel model;
    auto group = model.Group({{0, 16}});
    model.recorder().assign = [&](RecordingAllocator&, const LayerGroup&, MinAllocatedDimMap&, const RoiHSpeedMap&) {
      TensorSramAllocationMap map;
      // t1 gets no record here, and no earlier group has left it in SRAM, so nothing explains
      // where it should be.
      map[model.F("t0")].sram_positions.emplace_back(0, 0);
      return map;
    };
    EXPECT_DEATH(group->TryCompile(Choices({1, 1, 1, 1}), false),
                 "internal error: if it is not allocated in this layer group, it must have been kept in SRAM");
  }
}

// Sets "QXDK_DEBUG_LAYER" for its lifetime (null: unset), then unsets it.
struct DebugLayer {
  explicit DebugLayer(const char* value) {
    if (value != nullptr) setenv("QXDK_DEBUG_LAYER", value, 1);
  }
  ~DebugLayer() { unsetenv("QXDK_DEBUG_LAYER"); }
};

// Nine element-wise instructions in a row, each over 16 rows.
struct RowModel : TrialModel {
  // Each tensor between two instructions is the output of one and the input of the next, so any
  // cut between groups has a tensor crossing it.
  RowModel() : TrialModel(kMarchQ7A) {
    for (int i = 0; i < 9; ++i) {
      const std::string in = "t" + std::to_string(i);
      const std::string out = "t" + std::to_string(i + 1);
      Feature(in, {1, 16, 8, 32});
      Feature(out, {1, 16, 8, 32});
      testing::AddAnalysisInst(*this, ELEMENTWISE, "e" + std::to_string(i), {in}, {out});
    }
  }
};

// Searching backwards from position 0 can match only at the very start, so this tests for a
// prefix. A plain one-line text does not begin with the ruler and is told apart by it.
bool IsReport(const std::string& text) { return text.rfind(std::string(40, '=') + "\n", 0) == 0; }

TEST(Q7TryCompileTest, AGroupBeginsWithWhatThePreviousLeftInSram) {
  RowModel model;
  auto first = model.Group(0, 0);
  // Without this t1 would not remain in the state after the group, and the next group would find
  // nothing to read.
  first->SetKeepInSramTensor(model.F("t1"));
  auto kept = first->TryCompile(Choices({1, 4, 1, 1}), false);
  ASSERT_EQ(kept.status_code, LayerGroup::SUCCESS) << StatusName(kept.status_code);
  // Needed before the next group can start, since the trial itself leaves the snapshot null.
  LayerGroup::MakeSramStateAfter(kept);
  ASSERT_EQ(Placed(*kept.allocator_snapshot), std::set<std::string>{"t1"});

  // The next group reads t1 where it is, whole, and places only its output.
  auto reader = model.Group(1, 1, kept.allocator_snapshot);
  ScopedTrialTextLog log(~uint64_t{0});
  const auto read = reader->TryCompile(Choices({1, 4, 1, 1}), true);
  ASSERT_EQ(read.status_code, LayerGroup::SUCCESS) << StatusName(read.status_code);
  EXPECT_EQ(Peaks(read.peak_requirements),
            (std::map<std::string, std::string>{{"t1", "1x16x8x32"}, {"t2", "1x4x8x32"}}));
  // t1 already lies in SRAM, so this trial makes no allocation record for it, although it counts
  // among the peaks.
  EXPECT_EQ(read.allocations.count(model.F("t1")), 0u);
  // The log is shared by all groups of the model, so the last entry is the one for this trial.
  EXPECT_EQ(Speeds(model.log->speeds.back()), (std::map<std::string, int32_t>{{"t1", 0}, {"t2", 4}}));
  EXPECT_EQ(Placed(*read.allocator), (std::set<std::string>{"t1", "t2"}));
  ASSERT_EQ(log.texts.size(), 1u);
  EXPECT_NE(log.texts[0].find(model.F("t1")->GetKindAndId() + " needs 1x16x8x32, roi_h_speed = 0, sram_speed = 0\n"),
            std::string::npos);

  // A group that does not read it may free it first; otherwise it stays.
  auto keeping = model.Group(2, 2, kept.allocator_snapshot);
  EXPECT_EQ(Placed(*keeping->TryCompile(Choices({1, 4, 1, 1}), false).allocator),
            (std::set<std::string>{"t1", "t2", "t3"}));
  auto freeing = model.Group(2, 2, kept.allocator_snapshot);
  // The tensor to free has to be named before the trial, which then drops it from its own clone.
  freeing->SetPrefreeTensor(model.F("t1"));
  EXPECT_EQ(Placed(*freeing->TryCompile(Choices({1, 4, 1, 1}), false).allocator), (std::set<std::string>{"t2", "t3"}));
  // The snapshot that both groups began with is unchanged, since the trials work on clones of it.
  EXPECT_EQ(Placed(*kept.allocator_snapshot), std::set<std::string>{"t1"});
  // A tensor that merely stays in SRAM still counts among the peaks of a group that does not read
  // it. Once freed first, it no longer does.
  EXPECT_EQ(Peaks(keeping->TryCompile(Choices({1, 4, 1, 1}), false).peak_requirements).count("t1"), 1u);
  EXPECT_EQ(Peaks(freeing->TryCompile(Choices({1, 4, 1, 1}), false).peak_requirements).count("t1"), 0u);
}

TEST(Q7TryCompileTest, TheDebugGroupComposesItsReport) {
  // Lives for the whole test, so each trial below runs with the variable set.
  DebugLayer debug("3,7");
  RowModel model;
  auto debug_group = model.Group(3, 7);
  // Shares the last instruction with the named group but not the first, so it must not count as
  // the debug group.
  auto other = model.Group(2, 7);
  const layer_group_choices_t choices = Choices({1, 2, 1, 1});
  // Uses the same number as the fixed start time of the logs below, so the line composed here
  // equals the one a trial writes.
  const std::string line = FormatChoices(choices, ~uint64_t{0});
  {
    ScopedTrialTextLog log(~uint64_t{0});
    // A full report comes without asking for one, because the variable names this group.
    ASSERT_EQ(debug_group->TryCompile(choices, false).status_code, LayerGroup::SUCCESS);
    ASSERT_EQ(other->TryCompile(choices, false).status_code, LayerGroup::SUCCESS);
    // The last argument asks for a report, which any group then writes. Without it the call before
    // leaves a single line.
    ASSERT_EQ(other->TryCompile(choices, true).status_code, LayerGroup::SUCCESS);
    ASSERT_EQ(log.texts.size(), 3u);
    EXPECT_TRUE(IsReport(log.texts[0])) << log.texts[0];
    EXPECT_NE(log.texts[0].find(line + ", succeeded\n  Peak SRAM requirements are:\n"), std::string::npos);
    EXPECT_NE(log.texts[0].find("  Peak SRAM allocator status is:\n000~"), std::string::npos);
    EXPECT_EQ(log.texts[1], line + ", succeeded");
    EXPECT_TRUE(IsReport(log.texts[2])) << log.texts[2];
  }
  {
    // A failure of the allocation reports; one of the speed pass does not.
    ScopedTrialTextLog log(~uint64_t{0});
    // Both groups begin with this same allocator, so the one script makes both fail.
    model.recorder().assign = [](RecordingAllocator&, const LayerGroup&, MinAllocatedDimMap&, const RoiHSpeedMap&) {
      return TensorSramAllocationMap{};
    };
    EXPECT_EQ(debug_group->TryCompile(choices, false).status_code, LayerGroup::OUT_OF_SRAM);
    EXPECT_EQ(other->TryCompile(choices, false).status_code, LayerGroup::OUT_OF_SRAM);
    auto tiles = debug_group->tiles;
    debug_group->tiles = [tiles](const layer_group_choices_t& c, const T4<uint32_t>& tile) {
      TileRequirements r = tiles(c, tile);
      // The requirement pass reaches H tile 1 before any SRAM is asked for, so there is no
      // allocation to report on and even the debug group writes just the line.
      if (tile.h == 1) r.status = LayerGroup::NO_TILING_H;
      return r;
    };
    EXPECT_EQ(debug_group->TryCompile(choices, false).status_code, LayerGroup::NO_TILING_H);
    ASSERT_EQ(log.texts.size(), 3u);
    EXPECT_TRUE(IsReport(log.texts[0]));
    EXPECT_NE(log.texts[0].find(line + ", failed because of OUT_OF_SRAM\n"), std::string::npos);
    EXPECT_EQ(log.texts[1], line + ", failed because of OUT_OF_SRAM");
    EXPECT_EQ(log.texts[2], line + ", failed because of NO_TILING_H");
  }
}

TEST(Q7TryCompileTest, AMalformedDebugLayerEndsTheFirstTrialOfAnyGroup) {
  // Each text breaks the pair in its own way: wrong separator, one number, three numbers, a
  // letter, a number past 32 bits and a sign.
  const char* const kValues[] = {"3;7", "3", "1,2,3", "a,1", "4294967296,1", "-1,2"};
  for (const char* value : kValues) {
    RowModel model;
    // None of the values names this group, and the trial must still stop on them, so the value is
    // parsed whichever group is tried.
    auto group = model.Group(0, 1);
    EXPECT_EXIT(
        {
          setenv("QXDK_DEBUG_LAYER", value, 1);
          group->TryCompile(Choices({1, 1, 1, 1}), false);
        },
        ::testing::ExitedWithCode(2),
        std::string("^ERROR: Expect \"") + value + "\" to be two numbers separated by ,\n$")
        << value;
  }
}

// Everything a trial of the chain gives, with tensor labels replaced by names so that models
// made one after another (whose ids differ) compare.
std::string TrialFingerprint(uint32_t code, const T4<uint32_t>& sn) {
  ChainModel model(code);
  auto group = model.Group();
  // The fixed start time replaces the clock, whose reading would otherwise differ from run to run.
  ScopedTrialTextLog log(~uint64_t{0});
  auto result = group->TryCompile(Choices(sn), true);
  // The snapshot is dereferenced further down and would still be null without this call.
  LayerGroup::MakeSramStateAfter(result);
  std::ostringstream out;
  out << StatusName(result.status_code) << '\n';
  // Entries are written in the order the map yields them. If that order followed heap addresses,
  // the fingerprint would change with them, which is what its caller wants to catch.
  for (const auto& [t, d] : result.peak_requirements) out << t->name << ' ' << d.ToShapeString() << '\n';
  for (const auto& [t, a] : result.allocations) {
    out << t->name << ' ' << a.allocated_dim.ToShapeString() << ' ' << a.roi_h_speed << ' ' << a.first_h_offset;
    for (size_t i = 0; i < a.sram_positions.size(); ++i) {
      out << " [" << a.sram_positions[i].slice_id << ',' << a.sram_positions[i].slice_offset << ']';
    }
    out << '\n';
  }
  for (const std::string& text : log.texts) out << text;
  out << FormatAllocatorStatus(*result.allocator_snapshot);
  std::map<std::string, std::string> names;
  for (const auto& [name, tensor] : model.tensors) names[tensor->GetKindAndId()] = name;
  // Adds the operands of the instructions, which brings in the constants made without the model.
  for (const auto& inst : model.insts) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      names[inst->GetInputOutput(i)->GetKindAndId()] = inst->GetInputOutput(i)->name;
    }
  }
  const std::string text = out.str();
  std::string named;
  // Matches one capital letter followed by digits, the form of a tensor label, but other text can
  // look the same. What is not found among the names is therefore copied unchanged.
  const std::regex label("[A-Z][0-9]+");
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), label), end; it != end; ++it) {
    // Copies what lies between the previous label and this one. Match positions count from the
    // start of the whole text, so they can be added to its beginning each time.
    named.append(last, text.cbegin() + it->position());
    const auto found = names.find(it->str());
    named += found != names.end() ? "<" + found->second + ">" : it->str();
    last = text.cbegin() + it->position() + it->length();
  }
  // The text behind the last label, or all of it when no label was found.
  named.append(last, text.cend());
  return named;
}

// The chain's group, counting the tiles its trials walk.
class CountingTilesGroup : public Q7LayerGroup {
 public:
  explicit CountingTilesGroup(ChainModel& m)
      : Q7LayerGroup(m.march.get(), nullptr, m.allocator, m.run_info, nullptr, m.insts, 0, 2, "lg", true, 1, {}) {}
  TileRequirements CollectTileRequirements(const layer_group_choices_t& choices,
                                           const T4<uint32_t>& tile) const override {
    // Counts tiles that are really worked out. A tile the group has kept and hands out again does
    // not come through here.
    ++walked;
    return Q7LayerGroup::CollectTileRequirements(choices, tile);
  }
  mutable int walked = 0;
};

TEST(Q7TryCompileTest, AnOddSplitIsAnsweredFromTheShapesAsTheWalkedTrialAnswersIt) {
  struct Case {
    const char* name;
    T4<uint32_t> sn;
    Status want;
  };
  // An H split of 5 or 7 cuts 8 rows into tiles of 2, rounded up, so 4 tiles already cover them
  // and the rest would be empty.
  const Case kCases[] = {
      {"N 2 of a batch of 1", {2, 1, 1, 1}, LayerGroup::ODD_SPLITTING_NUMBER_N},
      {"H 5 of 8 output rows: tiles of 2 make 4", {1, 5, 1, 1}, LayerGroup::ODD_SPLITTING_NUMBER_H},
      {"H 7 of 8 output rows", {1, 7, 1, 1}, LayerGroup::ODD_SPLITTING_NUMBER_H},
      {"C 5 of 32", {1, 1, 1, 5}, LayerGroup::ODD_SPLITTING_NUMBER_C},
      {"four H tiles cut evenly", {1, 4, 1, 1}, LayerGroup::SUCCESS},
  };
  for (const Case& c : kCases) {
    ChainModel model(kMarchQ7);
    CountingTilesGroup group(model);
    const LayerGroup::TryAllocationResult answered = group.TryCompile(Choices(c.sn), false);
    EXPECT_EQ(answered.status_code, c.want) << c.name << ": " << StatusName(answered.status_code);
    EXPECT_EQ(answered.choices.sn, c.sn) << c.name;
    if (c.want != LayerGroup::SUCCESS) {
      EXPECT_EQ(group.walked, 0) << c.name << ": no tile is walked";
      EXPECT_EQ(answered.status_set, std::unordered_set<int>{c.want}) << c.name;
      // The answer comes before any allocation, so a result rejected this way carries no allocator
      // and must not be used as if it did.
      EXPECT_EQ(answered.allocator, nullptr) << c.name;
    } else {
      EXPECT_GT(group.walked, 0) << c.name;
    }
    // A trial that writes its texts walks its tiles, and fails as the shapes said.
    ChainModel walked_model(kMarchQ7);
    CountingTilesGroup walked(walked_model);
    // Having a log on this thread is enough to make the trial write its texts and so take the long
    // way.
    ScopedTrialTextLog log;
    const LayerGroup::TryAllocationResult trial = walked.TryCompile(Choices(c.sn), false);
    EXPECT_GT(walked.walked, 0) << c.name;
    EXPECT_EQ(trial.status_code, answered.status_code) << c.name;
    EXPECT_EQ(trial.status_set, answered.status_set) << c.name;
  }
}

// The chain's group asking for its tiles afresh every time, as a trial did before it kept them.
class UnkeptTilesGroup : public CountingTilesGroup {
 public:
  using CountingTilesGroup::CountingTilesGroup;
  const TileRequirements& TileRequirementsOf(const layer_group_choices_t& choices, const T4<uint32_t>& tile,
                                             TileRequirements& scratch) const override {
    // The tile is written to the caller's scratch and returned from there, so the reference holds
    // only until the caller uses that scratch again.
    scratch = CollectTileRequirements(choices, tile);
    return scratch;
  }
};

TEST(Q7TryCompileTest, ATrialWalksEachOfItsTilesOnceAndTheChosenCodeWalksThemAgain) {
  struct Case {
    const char* name;
    T4<uint32_t> sn;
    int tiles;
  };
  // The count is the product of the splitting numbers: 1 * 2 * 2 * 1 makes 4 tiles, just as four H
  // tiles do.
  const Case kCases[] = {
      {"one tile", {1, 1, 1, 1}, 1},
      {"four H tiles", {1, 4, 1, 1}, 4},
      {"two H tiles of two W tiles", {1, 2, 2, 1}, 4},
  };
  for (const Case& c : kCases) {
    ChainModel model(kMarchQ7);
    CountingTilesGroup group(model);
    const LayerGroup::TryAllocationResult kept = group.TryCompile(Choices(c.sn), false);
    ChainModel unkept_model(kMarchQ7);
    UnkeptTilesGroup unkept_group(unkept_model);
    const LayerGroup::TryAllocationResult unkept = unkept_group.TryCompile(Choices(c.sn), false);
    ASSERT_EQ(kept.status_code, LayerGroup::SUCCESS) << c.name << ": " << StatusName(kept.status_code);
    ASSERT_EQ(unkept.status_code, LayerGroup::SUCCESS) << c.name;
    // The requirement pass, the allocation and the code each ask for every tile.
    EXPECT_EQ(group.walked, c.tiles) << c.name;
    // A lower bound rather than an exact number. It shows that without kept tiles a trial needs
    // more than two full walks, so the count above really comes from keeping them.
    EXPECT_GT(unkept_group.walked, 2 * c.tiles) << c.name;
    EXPECT_EQ(Peaks(kept.peak_requirements), Peaks(unkept.peak_requirements)) << c.name;
    // Checked first, as the loop below indexes both lists with the same number.
    ASSERT_EQ(kept.trial_code.size(), unkept.trial_code.size()) << c.name;
    for (size_t i = 0; i < kept.trial_code.size(); ++i) {
      EXPECT_EQ(kept.trial_code[i]->name, unkept.trial_code[i]->name) << c.name << " " << i;
    }
    // The code of the chosen result, made after the trial, walks its tiles again.
    LayerGroup::TryAllocationResult chosen = kept;
    // Generation outside the trial does not take the kept tiles, which adds one more full walk and
    // doubles the count.
    group.GenerateCode(chosen, 1, false);
    EXPECT_EQ(group.walked, 2 * c.tiles) << c.name;
  }
}

// A tile of the first generation reads of the trial's choices only the splitting and the aligned
// split, and of the residency only the pre-freed tensors: a later trial of other choices, or with
// an output kept in SRAM, takes the tiles an earlier one walked, and answers as a group that walks
// every tile afresh does.
TEST(Q7TryCompileTest, ALaterTrialOfTheSameSplittingTakesTheTilesAnEarlierOneWalked) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(layer_group_choices_t&);
    bool keep_out;  ///< the pooling's output kept in SRAM for the later trial
    int new_tiles;  ///< tiles the later trial walks that the first did not
  };
  const auto none = [](layer_group_choices_t&) {};
  // Two H tiles instead of four cut other rows, so both are new. The aligned split keeps the
  // number of tiles but changes how they are cut, so all four are walked again.
  const Case kCases[] = {
      {"the same choices with the output kept", none, true, 0},
      {"the keep candidate stored", [](layer_group_choices_t& c) { c.store_ram = 1; }, true, 0},
      {"spare rows in the allocation", [](layer_group_choices_t& c) { c.spare_value = 2; }, false, 0},
      {"scheduled on two cores", [](layer_group_choices_t& c) { c.core_number = 2; }, false, 0},
      {"two H tiles instead of four", [](layer_group_choices_t& c) { c.sn.h = 2; }, false, 2},
      {"the aligned split", [](layer_group_choices_t& c) { c.aligned_split = 1; }, false, 4},
  };
  for (const Case& c : kCases) {
    ChainModel model(kMarchQ7);
    // Both trials run on this one group, since that is where the walked tiles are kept.
    CountingTilesGroup group(model);
    const layer_group_choices_t first = Choices({1, 4, 1, 1});
    ASSERT_EQ(group.TryCompile(first, false).status_code, LayerGroup::SUCCESS) << c.name;
    // The starting count. Without exactly 4 here the sum checked after the second trial would say
    // nothing about reuse.
    ASSERT_EQ(group.walked, 4) << c.name;
    layer_group_choices_t later = first;
    c.change(later);
    // Changed between the two trials, so the second has to give new answers about the kept output
    // from old tiles.
    if (c.keep_out) group.SetKeepInSramTensor(model.F("out"));
    const LayerGroup::TryAllocationResult kept = group.TryCompile(later, false);
    EXPECT_EQ(group.walked, 4 + c.new_tiles) << c.name;
    ChainModel fresh_model(kMarchQ7);
    // This group has run no earlier trial and asks for its tiles afresh, so its answer serves as
    // the measure for the reused ones.
    UnkeptTilesGroup fresh_group(fresh_model);
    if (c.keep_out) fresh_group.SetKeepInSramTensor(fresh_model.F("out"));
    const LayerGroup::TryAllocationResult fresh = fresh_group.TryCompile(later, false);
    ASSERT_EQ(kept.status_code, fresh.status_code) << c.name << ": " << StatusName(kept.status_code);
    EXPECT_EQ(kept.status_set, fresh.status_set) << c.name;
    EXPECT_EQ(Peaks(kept.peak_requirements), Peaks(fresh.peak_requirements)) << c.name;
    ASSERT_EQ(kept.trial_code.size(), fresh.trial_code.size()) << c.name;
    for (size_t i = 0; i < kept.trial_code.size(); ++i) {
      EXPECT_EQ(kept.trial_code[i]->name, fresh.trial_code[i]->name) << c.name << " " << i;
    }
  }
}

TEST(Q7TryCompileTest, ResultsDependNeitherOnHeapAddressesNorOnThreads) {
  for (uint32_t code : {kMarchQ7, kMarchQ7A}) {
    const std::string reference = TrialFingerprint(code, {1, 4, 1, 1});
    // Shows that labels were replaced and that the report is really in the text. Without this
    // check, fingerprints that are equal but empty of content would pass as well.
    ASSERT_NE(reference.find("<out> needs 1x8x4x32"), std::string::npos) << reference;
    // Blocks of many sizes taken and partly given back put the next model's objects elsewhere.
    for (size_t round = 1; round <= 4; ++round) {
      std::vector<std::unique_ptr<char[]>> blocks;
      // In the first round the sizes go from 16 to 16 + 48 * 6 = 304 bytes, and later rounds take
      // more and larger blocks.
      for (size_t i = 0; i < 64 * round; ++i) blocks.push_back(std::make_unique<char[]>(16 + 48 * (i % 7) * round));
      // Freeing every second block leaves holes between blocks that stay alive until the round
      // ends, and the next model's objects can fall into them.
      for (size_t i = 0; i < blocks.size(); i += 2) blocks[i].reset();
      EXPECT_EQ(TrialFingerprint(code, {1, 4, 1, 1}), reference) << round;
    }
    // Sized in advance, so each thread writes to its own element and the vector never moves while
    // they run.
    std::vector<std::string> fingerprints(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < fingerprints.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while the threads
      // start. Each thread makes its own model and its own log.
      threads.emplace_back([&, i] { fingerprints[i] = TrialFingerprint(code, {1, 4, 1, 1}); });
    }
    // All threads have to finish before the texts are read below.
    for (std::thread& t : threads) t.join();
    for (const std::string& fingerprint : fingerprints) EXPECT_EQ(fingerprint, reference);
  }
}

}  // namespace
}  // namespace qxdk
