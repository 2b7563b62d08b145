// The peak SRAM dims of phase 2 by living H blocks.
#include "backend/phase2/phase2_peak_dims.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group_trial_answers.h"
#include "backend/layer_group/tests/layer_group_tiling_fixture.h"
#include "backend/sram_allocator.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"

namespace qxdk {
namespace {

using testing::AddTileInst;
using testing::LgModel;
using testing::SetUnits;
using Lives = std::vector<Phase2BlockLife>;

TEST(CountLivingBlocksTest, WidestRunAliveAtOnce) {
  // Blocks 0 and 1 defined by instructions 0 and 1, both read by instruction 2: two at once.
  EXPECT_EQ(CountLivingBlocks(Lives{{0, 2}, {1, 2}}, 3), 2u);
  // Each block read before the next is defined: one at a time.
  EXPECT_EQ(CountLivingBlocks(Lives{{0, 1}, {2, 3}}, 4), 1u);
  // Nothing alive, or no instruction.
  EXPECT_EQ(CountLivingBlocks(Lives{{}, {}}, 3), 0u);
  EXPECT_EQ(CountLivingBlocks(Lives{{0, 2}}, 0), 0u);
  // A tensor resident from the group's start, every block defined at 0 and used to the end.
  EXPECT_EQ(CountLivingBlocks(Lives{{0, 5}, {0, 5}, {0, 5}}, 6), 3u);
}

TEST(CountLivingBlocksTest, RestartedCycleMeasuresFromTheNewFirstBlock) {
  // Blocks 0 to 3 each alive alone at 0 to 3; then block 1 again at 4 while block 3 was the
  // highest seen: a new cycle from block 1 up to 3 is a run of 3.
  const Lives lives{{0, 0}, {4, 4}, {2, 2}, {3, 3}};
  EXPECT_EQ(CountLivingBlocks(lives, 5), 3u);
}

// The count by its definition: at each instruction the lowest and highest block alive.
uint32_t LivingBlocksByDefinition(const Lives& blocks, uint32_t count) {
  uint32_t window = 0;
  uint32_t first0 = 0;
  uint32_t top = 0;
  for (uint32_t i = 0; i < count; ++i) {
    bool any = false;
    uint32_t first = 0;
    uint32_t last = 0;
    for (uint32_t b = 0; b < blocks.size(); ++b) {
      if (blocks[b].defined == Phase2BlockLife{}.defined || blocks[b].defined > i || i > blocks[b].last_use) continue;
      if (!any) first = b;
      last = b;
      any = true;
    }
    if (!any) continue;
    top = std::max(top, last);
    window = std::max(window, first < first0 ? top - first + 1 : last - first + 1);
    first0 = first;
  }
  return window;
}

TEST(CountLivingBlocksTest, AgreesWithItsDefinitionOnMixedLives) {
  // Lives of every kind at once: blocks never defined, defined after their last use or past the
  // last instruction, used past it, defined out of order, alive over gaps, restarted cycles.
  uint32_t state = 12345;
  const auto next = [&state](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  for (int round = 0; round < 2000; ++round) {
    const uint32_t count = next(24);
    Lives lives(next(12));
    for (Phase2BlockLife& life : lives) {
      if (next(8) == 0) continue;  // never defined
      life.defined = next(count + 3);
      life.last_use = next(8) == 0 ? next(count + 3) : life.defined + next(6);
    }
    ASSERT_EQ(CountLivingBlocks(lives, count), LivingBlocksByDefinition(lives, count)) << "round " << round;
  }
}

// A global average pooling of a V31 group whose output has a partial-sum root.
struct Gap {
  explicit Gap(uint32_t output_type) : model(kMarchV31) {
    model.Feature("in", {1, 8, 8, 32});
    auto out = model.Feature("out", {1, 1, 1, 32});
    out->attributes->element_type = output_type;
    out->attributes->layout = output_type == ELEMENT_TYPE_INT8 ? 209 : 210;
    auto partial = Tensor::Create("partial", kTensorFeature, ELEMENT_TYPE_INT32);
    partial->SetDefaultDimVectorMapper(false);
    partial->SetRealDimVector({1, 1, 1, 8});
    partial->attributes->layout = 214;
    out->attributes->temp_tensor = partial;
    model.tensors["partial"] = partial;
    gap = AddTileInst(model, POOLING, "gap", {"in"}, {"out"});
    gap->global_pooling = true;
    SetUnits(model, {1, 8, 1, 1});
    group = std::make_unique<testing::UnpreparedGroup>(model, 0, 0);
    model.march->skip_reduction_transform = false;
    peak[model.tensors["partial"].get()] = {1, 1, 1, 8};
    peak[out.get()] = {1, 1, 1, 8};
  }
  LgModel model;
  std::shared_ptr<testing::TileInst> gap;
  std::unique_ptr<testing::UnpreparedGroup> group;
  LgPeakMap peak;
};

TEST(FinishPhase2PeakDimsTest, GlobalPoolingOutputFollowsItsPartialSum) {
  {
    Gap g(ELEMENT_TYPE_INT8);
    ASSERT_EQ(FinishPhase2PeakDims(*g.group, g.peak, testing::Choices({1, 1, 1, 1})), LayerGroup::SUCCESS);
    EXPECT_EQ(g.peak.at(g.model.tensors["out"].get()).c, 32u);
  }
  {
    Gap g(ELEMENT_TYPE_INT16);
    ASSERT_EQ(FinishPhase2PeakDims(*g.group, g.peak, testing::Choices({1, 1, 1, 1})), LayerGroup::SUCCESS);
    EXPECT_EQ(g.peak.at(g.model.tensors["out"].get()).c, 16u);
  }
  {
    Gap g(ELEMENT_TYPE_INT8);
    g.model.tensors["partial"]->attributes->layout = 136;
    EXPECT_DEATH(FinishPhase2PeakDims(*g.group, g.peak, testing::Choices({1, 1, 1, 1})),
                 "internal error: invalid global average pooling partial sum type");
  }
  {
    Gap g(ELEMENT_TYPE_INT8);
    g.model.tensors["out"]->attributes->temp_tensor.reset();
    EXPECT_DEATH(FinishPhase2PeakDims(*g.group, g.peak, testing::Choices({1, 1, 1, 1})),
                 "internal error: temporary partial sum root tensor should be initialized firstly");
  }
}

TEST(FinishPhase2PeakDimsTest, BufferPlaceholdersEndEmpty) {
  Gap g(ELEMENT_TYPE_INT8);
  g.gap->global_pooling = false;
  g.gap->kernel = {1, 1};
  g.group->load_buffer_tensor_ = g.model.Feature("buffer");
  g.peak[g.model.tensors["in"].get()] = {1, 8, 8, 32};
  g.peak[g.model.tensors["buffer"].get()] = {1, 8, 8, 32};
  layer_group_choices_t choices = testing::Choices({1, 1, 1, 1});
  choices.load_store_buffer = 1;
  ASSERT_EQ(FinishPhase2PeakDims(*g.group, g.peak, choices), LayerGroup::SUCCESS);
  EXPECT_EQ(g.peak.at(g.model.tensors["buffer"].get()), (T4<uint32_t>(0, 0, 0, 0)));
}

// x -> a -> y over 24 rows in H tiles of 8, generated a tile at a time: one block of each alive.
TEST(ComputePhase2PeakDimsTest, ColumnOfThreeTiles) {
  LgModel model(kMarchV31);
  model.Feature("x", {1, 24, 8, 16});
  model.Feature("y", {1, 24, 8, 16});
  AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
  SetUnits(model, {1, 8, 1, 1});
  model.tensors["y"]->SetAsModelOutput();
  auto group = model.Group(0, 0);
  layer_group_choices_t choices = testing::Choices({1, 3, 1, 1});
  choices.slide_window = 1;
  LgPeakMap peak;
  ASSERT_EQ(ComputePhase2PeakDims(*group, peak, choices), LayerGroup::SUCCESS);
  EXPECT_EQ(peak.at(model.tensors["x"].get()), (T4<uint32_t>(1, 8, 8, 16)));
  EXPECT_EQ(peak.at(model.tensors["y"].get()), (T4<uint32_t>(1, 8, 8, 16)));
  // Peaks only grow.
  peak[model.tensors["x"].get()].h = 16;
  ASSERT_EQ(ComputePhase2PeakDims(*group, peak, choices), LayerGroup::SUCCESS);
  EXPECT_EQ(peak.at(model.tensors["x"].get()).h, 16u);
}

// A chain of 40 tensors over 24 rows in H tiles of 8, a tile at a time: each tensor has one block
// alive at once, found for each of more tensors than a column keeps at hand, whichever order
// their ids come in.
TEST(ComputePhase2PeakDimsTest, EachOfManyTensorsOfAChainHasItsOwnBlocks) {
  constexpr int kTensors = 40;
  for (const bool ids_downwards : {false, true}) {
    LgModel model(kMarchV31);
    for (int i = 0; i < kTensors; ++i) {
      const int k = ids_downwards ? kTensors - 1 - i : i;
      model.Feature("t" + std::to_string(k), {1, 24, 8, 16});
    }
    for (int i = 0; i + 1 < kTensors; ++i) {
      AddTileInst(model, ELEMENTWISE, "a" + std::to_string(i), {"t" + std::to_string(i)},
                  {"t" + std::to_string(i + 1)});
    }
    SetUnits(model, {1, 8, 1, 1});
    model.tensors["t" + std::to_string(kTensors - 1)]->SetAsModelOutput();
    auto group = model.Group(0, kTensors - 2);
    layer_group_choices_t choices = testing::Choices({1, 3, 1, 1});
    choices.slide_window = 1;
    LgPeakMap recorded;
    LgPeakMap made;
    ASSERT_EQ(ComputePhase2PeakDims(*group, recorded, choices), LayerGroup::SUCCESS) << ids_downwards;
    ASSERT_EQ(ComputePhase2PeakDimsFromInstructions(*group, made, choices), LayerGroup::SUCCESS) << ids_downwards;
    EXPECT_EQ(recorded, made) << ids_downwards;
    for (int i = 0; i < kTensors; ++i) {
      const Tensor* t = model.tensors["t" + std::to_string(i)].get();
      ASSERT_EQ(recorded.count(t), 1u) << t->name << " " << ids_downwards;
      EXPECT_EQ(recorded.at(t), (T4<uint32_t>(1, 8, 8, 16))) << t->name << " " << ids_downwards;
    }
  }
}

// The peak dims found from the columns' records are those found from the instructions the
// columns make.
TEST(ComputePhase2PeakDimsTest, RecordsGiveTheAnswerOfTheMadeInstructions) {
  struct Case {
    const char* name;
    T4<uint32_t> sn;
    T4<uint32_t> unit;
    bool filter_output;
  };
  const Case kCases[] = {
      {"three H tiles", {1, 3, 1, 1}, {1, 8, 1, 1}, false},
      {"one H tile", {1, 1, 1, 1}, {1, 8, 1, 1}, false},
      {"unstored filter output", {1, 3, 1, 1}, {1, 8, 1, 1}, true},
  };
  for (const Case& c : kCases) {
    LgModel model(kMarchV31);
    model.Feature("x", {1, 24, 8, 16});
    model.Feature("y", {1, 24, 8, 16});
    AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
    SetUnits(model, c.unit);
    model.tensors["y"]->SetAsModelOutput();
    model.tensors["y"]->attributes->is_filter_output = c.filter_output;
    auto group = model.Group(0, 0);
    layer_group_choices_t choices = testing::Choices(c.sn);
    choices.slide_window = 1;
    LgPeakMap recorded;
    LgPeakMap made;
    const LayerGroup::status_t status = ComputePhase2PeakDims(*group, recorded, choices);
    ASSERT_EQ(ComputePhase2PeakDimsFromInstructions(*group, made, choices), status) << c.name;
    EXPECT_EQ(status, LayerGroup::SUCCESS) << c.name;
    EXPECT_EQ(recorded, made) << c.name;
    EXPECT_FALSE(recorded.empty()) << c.name;
  }
}

// The first column's answer from its shapes is the walk's wherever it fails, over splittings of
// every axis, some of which the tensors' units cannot give (40 channels or columns in units of 8
// cut in 4 make 3 tiles of 16), with H cut and whole.
TEST(Phase2FirstColumnStatusTest, AFailureIsTheWalksAnswer) {
  struct Case {
    const char* name;
    T4<uint32_t> sn;
    LayerGroup::status_t first;
  };
  const Case kCases[] = {
      {"three H tiles", {1, 3, 1, 1}, LayerGroup::SUCCESS},
      {"whole", {1, 1, 1, 1}, LayerGroup::SUCCESS},
      {"two C tiles of 24", {1, 1, 1, 2}, LayerGroup::SUCCESS},
      {"five C tiles of 8", {1, 3, 1, 5}, LayerGroup::SUCCESS},
      {"four C tiles asked, three made", {1, 1, 1, 4}, LayerGroup::ODD_SPLITTING_NUMBER_C},
      {"the same cut along H", {1, 3, 1, 4}, LayerGroup::ODD_SPLITTING_NUMBER_C},
      {"four W tiles asked, three made", {1, 2, 4, 1}, LayerGroup::ODD_SPLITTING_NUMBER_W},
  };
  for (const Case& c : kCases) {
    LgModel model(kMarchV31);
    model.Feature("x", {1, 24, 40, 40});
    model.Feature("y", {1, 24, 40, 40});
    AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
    SetUnits(model, {1, 8, 8, 8});
    model.tensors["y"]->SetAsModelOutput();
    auto group = model.Group(0, 0);
    layer_group_choices_t choices = testing::Choices(c.sn);
    choices.slide_window = 1;
    const LayerGroup::status_t first = Phase2FirstColumnStatus(*group, choices);
    EXPECT_EQ(first, c.first) << c.name << ": " << StatusName(first);
    LgPeakMap peak;
    const LayerGroup::status_t walked = ComputePhase2PeakDims(*group, peak, choices);
    if (first != LayerGroup::SUCCESS) {
      EXPECT_EQ(walked, first) << c.name << ": " << StatusName(walked);
    }
  }
}

// Two maps of 4 rows (x made into p, y into q) joined along H and rectified, of which rows 6 and 7
// alone are kept: the tile reads rows of q alone. In one H tile the walk computes the joined map
// in one piece of 8 rows, p among them, at an extent the tile's regions do not give (p and x are
// read by none of it): no SRAM is sized for them, and the trial cannot run. In two H tiles of
// 4 rows the piece that holds the kept rows is q's alone.
TEST(ComputePhase2PeakDimsTest, TensorsTheTileReadsNoneOfButTheWalkComputes) {
  struct Case {
    const char* name;
    T4<uint32_t> sn;
    LayerGroup::status_t want;
  };
  const Case kCases[] = {
      {"one H tile", {1, 1, 1, 1}, LayerGroup::CANNOT_RUN},
      {"two H tiles", {1, 2, 1, 1}, LayerGroup::SUCCESS},
  };
  for (const Case& c : kCases) {
    LgModel model(kMarchV31);
    for (const char* name : {"x", "y", "p", "q"}) model.Feature(name, {1, 4, 16, 8});
    model.Feature("t", {1, 8, 16, 8});
    model.Feature("r", {1, 8, 16, 8});
    model.Feature("s", {1, 2, 16, 8});
    AddTileInst(model, ELEMENTWISE, "make_p", {"x"}, {"p"});
    AddTileInst(model, ELEMENTWISE, "make_q", {"y"}, {"q"});
    model.Append(MakeConcatSplitInst("join", 1, {model.tensors["p"], model.tensors["q"]}, {model.tensors["t"]}, {4}));
    AddTileInst(model, ELEMENTWISE, "relu", {"t"}, {"r"});
    model.Append(MakeSliceFillInst("rows", {model.tensors["r"]}, {model.tensors["s"]}, {0, 6, 0, 0}, {1, 8, 16, 8},
                                   {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 2, 16, 8}, {1, 1, 1, 1}));
    for (auto& entry : model.tensors) entry.second->attributes->layout = LAYOUT_NHCW_2H16W8C;
    SetUnits(model, {1, 2, 16, 8}, {1, 2, 16, 8});
    model.tensors["s"]->SetAsModelOutput();
    auto group = model.Group(0, 4);
    layer_group_choices_t choices = testing::Choices(c.sn);
    choices.slide_window = 1;
    LgPeakMap recorded;
    LgPeakMap made;
    const LayerGroup::status_t status = ComputePhase2PeakDims(*group, recorded, choices);
    EXPECT_EQ(status, c.want) << c.name << ": " << StatusName(status);
    EXPECT_EQ(ComputePhase2PeakDimsFromInstructions(*group, made, choices), status) << c.name;
  }
}

// A map a (made from x) joined along C before a map r, the join rectified, in two C tiles: the
// first tile reads channels of a alone. When r is left in SRAM by an earlier group it is alive
// from the group's start in that tile too, but neither loaded nor computed there, and the trial
// runs (r sized by the tile that reads it); pre-freed or not resident, r is loaded only by the
// tile that reads it.
TEST(ComputePhase2PeakDimsTest, TensorsTheTileReadsNoneOfAndTheWalkNeitherLoadsNorComputes) {
  struct Case {
    const char* name;
    bool resident;
    bool pre_freed;
  };
  const Case kCases[] = {
      {"resident", true, false},
      {"resident and pre-freed", true, true},
      {"loaded", false, false},
  };
  for (const Case& c : kCases) {
    LgModel model(kMarchV31);
    for (const char* name : {"x", "a", "r"}) model.Feature(name, {1, 8, 16, 16});
    model.Feature("t", {1, 8, 16, 32});
    model.Feature("u", {1, 8, 16, 32});
    AddTileInst(model, ELEMENTWISE, "make_a", {"x"}, {"a"});
    model.Append(MakeConcatSplitInst("join", 3, {model.tensors["a"], model.tensors["r"]}, {model.tensors["t"]}, {16}));
    AddTileInst(model, ELEMENTWISE, "relu", {"t"}, {"u"});
    for (auto& entry : model.tensors) entry.second->attributes->layout = LAYOUT_NHCW_2H16W8C;
    SetUnits(model, {1, 2, 16, 8}, {1, 2, 16, 8});
    model.tensors["u"]->SetAsModelOutput();
    auto group = model.Group(0, 2);
    const Tensor* r = model.tensors["r"].get();
    if (c.resident) {
      auto allocator = MakeSramAllocator(group->march_config_);
      SramGroupPlacement& held =
          allocator->placements.emplace_back(group->march_config_, SramTensorList{r}, T4<uint32_t>{1, 8, 16, 16});
      held.start_slice = 0;
      held.slice_offset = 0;
      held.first_slice = 0;
      held.size = 64;
      held.circular = false;
      group->begin_allocation_ = allocator;
    }
    if (c.pre_freed) group->prefree_tensors_ = {r};
    layer_group_choices_t choices = testing::Choices({1, 1, 1, 2});
    choices.slide_window = 1;
    LgPeakMap recorded;
    LgPeakMap made;
    const LayerGroup::status_t status = ComputePhase2PeakDims(*group, recorded, choices);
    EXPECT_EQ(status, LayerGroup::SUCCESS) << c.name << ": " << StatusName(status);
    ASSERT_EQ(ComputePhase2PeakDimsFromInstructions(*group, made, choices), status) << c.name;
    EXPECT_EQ(recorded, made) << c.name;
    ASSERT_EQ(recorded.count(r), 1u) << c.name;
    EXPECT_EQ(recorded.at(r), (T4<uint32_t>(1, 8, 16, 16))) << c.name;
  }
}

// A later channel tile's column takes the first channel tile's living blocks only where every
// region it reads is the first's shifted along C by whole alignments, in a group of kinds that
// cut rows apart from channels; elsewhere it walks its own. Every answer is the one each column
// walked alone and the made instructions give (the cross-check compares all three).
TEST(ComputePhase2PeakDimsTest, ChannelTilesShareTheFirstColumnsBlocksOnlyWhereTheirReadsAreShifted) {
  struct Case {
    const char* name;
    uint32_t channels;
    T4<uint32_t> sn;
    int32_t kind;              ///< of the chain's second instruction
    bool join;                 ///< the chain's input joined along C from two maps of half the channels
    uint32_t extra_alignment;  ///< of the output's channels, when not 0
    uint64_t shared;           ///< columns that take another's blocks
  };
  const Case kCases[] = {
      {"four C tiles of 8, three H tiles", 32, {1, 3, 1, 4}, ELEMENTWISE, false, 0, 3},
      {"four C tiles in each of two W tiles", 32, {1, 3, 2, 4}, ELEMENTWISE, false, 0, 6},
      {"H whole", 32, {1, 1, 1, 4}, ELEMENTWISE, false, 0, 3},
      {"one C tile", 32, {1, 3, 1, 1}, ELEMENTWISE, false, 0, 0},
      {"the last C tile narrower", 40, {1, 3, 1, 3}, ELEMENTWISE, false, 0, 1},
      {"a kind the rule does not name", 32, {1, 3, 1, 4}, SCALE_RELU, false, 0, 0},
      {"tiles of 8 channels aligned to 16", 32, {1, 3, 1, 4}, ELEMENTWISE, false, 16, 0},
      {"a join whose later tiles read its other map", 32, {1, 3, 1, 4}, ELEMENTWISE, true, 0, 1},
  };
  for (const Case& c : kCases) {
    LgModel model(kMarchV31);
    model.Feature("x", {1, 24, 32, c.channels});
    model.Feature("y", {1, 24, 32, c.channels});
    model.Feature("z", {1, 24, 32, c.channels});
    if (c.join) {
      model.Feature("p", {1, 24, 32, c.channels / 2});
      model.Feature("q", {1, 24, 32, c.channels / 2});
      model.Append(MakeConcatSplitInst("join", 3, {model.tensors["p"], model.tensors["q"]}, {model.tensors["x"]},
                                       {static_cast<int>(c.channels / 2)}));
    }
    AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
    AddTileInst(model, c.kind, "b", {"y"}, {"z"});
    for (auto& entry : model.tensors) entry.second->attributes->layout = LAYOUT_NHCW_2H16W8C;
    SetUnits(model, {1, 8, 16, 8}, {1, 2, 16, 8});
    model.tensors["z"]->SetAsModelOutput();
    auto group = model.Group(0, c.join ? 2 : 1);
    if (c.extra_alignment != 0) group->extra_alignments_[model.tensors["z"].get()] = {1, 2, 16, c.extra_alignment};
    layer_group_choices_t choices = testing::Choices(c.sn);
    choices.slide_window = 1;
    const uint64_t shared = Phase2PeakDimsSharedColumns();
    SetPhase2PeakDimsCrossCheck(true);
    LgPeakMap peak;
    const LayerGroup::status_t status = ComputePhase2PeakDims(*group, peak, choices);
    SetPhase2PeakDimsCrossCheck(false);
    EXPECT_EQ(status, LayerGroup::SUCCESS) << c.name << ": " << StatusName(status);
    EXPECT_EQ(Phase2PeakDimsSharedColumns() - shared, c.shared) << c.name;
    LgPeakMap made;
    ASSERT_EQ(ComputePhase2PeakDimsFromInstructions(*group, made, choices), status) << c.name;
    EXPECT_EQ(peak, made) << c.name;
  }
}

// With the cross-check on, each answer is compared once.
TEST(ComputePhase2PeakDimsTest, CrossCheckComparesEveryAnswer) {
  LgModel model(kMarchV31);
  model.Feature("x", {1, 24, 8, 16});
  model.Feature("y", {1, 24, 8, 16});
  AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
  SetUnits(model, {1, 8, 1, 1});
  model.tensors["y"]->SetAsModelOutput();
  auto group = model.Group(0, 0);
  layer_group_choices_t choices = testing::Choices({1, 3, 1, 1});
  choices.slide_window = 1;
  const uint64_t before = Phase2PeakDimsCrossChecks();
  SetPhase2PeakDimsCrossCheck(true);
  LgPeakMap peak;
  const LayerGroup::status_t first = ComputePhase2PeakDims(*group, peak, choices);
  const LayerGroup::status_t second = ComputePhase2PeakDims(*group, peak, choices);
  SetPhase2PeakDimsCrossCheck(false);
  EXPECT_EQ(first, LayerGroup::SUCCESS);
  EXPECT_EQ(second, LayerGroup::SUCCESS);
  EXPECT_EQ(Phase2PeakDimsCrossChecks(), before + 2);
  ASSERT_EQ(ComputePhase2PeakDims(*group, peak, choices), LayerGroup::SUCCESS);
  EXPECT_EQ(Phase2PeakDimsCrossChecks(), before + 2);
}

// Trials that differ in what the walk does not read take the first walk's answer; a splitting or a
// buffer choice of their own is walked anew; the cross-check walks every time and stops at an
// answer that is not the walk's.
TEST(RememberedPhase2PeakDimsTest, TrialsOfOtherSchedulingChoicesTakeTheFirstWalksAnswer) {
  LgModel model(kMarchV31);
  model.Feature("x", {1, 24, 8, 16});
  model.Feature("y", {1, 24, 8, 16});
  AddTileInst(model, ELEMENTWISE, "a", {"x"}, {"y"});
  SetUnits(model, {1, 8, 1, 1});
  model.tensors["y"]->SetAsModelOutput();
  auto group = model.Group(0, 0);
  const std::string key = TileRequirementsGroupKey(*group);
  struct Case {
    const char* name;
    void (*change)(layer_group_choices_t&);
    size_t remembered;  ///< walks remembered after the case
  };
  const Case kCases[] = {
      {"the first walk", [](layer_group_choices_t&) {}, 1},
      {"shared slices, shared convolution units, stored in RAM",
       [](layer_group_choices_t& c) {
         c.shared = 1;
         c.share_conv_fin = 1;
         c.store_ram = 1;
       },
       1},
      {"one H tile", [](layer_group_choices_t& c) { c.sn.h = 1; }, 2},
      {"load-store buffers", [](layer_group_choices_t& c) { c.load_store_buffer = 1; }, 3},
      {"aligned split", [](layer_group_choices_t& c) { c.aligned_split = 1; }, 4},
  };
  for (const Case& c : kCases) {
    layer_group_choices_t choices = testing::Choices({1, 3, 1, 1});
    choices.slide_window = 1;
    c.change(choices);
    LgPeakMap walked;
    const LayerGroup::status_t expected = ComputePhase2PeakDims(*group, walked, choices);
    LgPeakMap peak;
    EXPECT_EQ(RememberedPhase2PeakDims(*group, peak, choices, key), expected) << c.name;
    EXPECT_EQ(peak, walked) << c.name;
    ASSERT_NE(group->trial_answers_, nullptr);
    EXPECT_EQ(group->trial_answers_->peak_count(), c.remembered) << c.name;
  }

  layer_group_choices_t choices = testing::Choices({1, 3, 1, 1});
  choices.slide_window = 1;
  LgPeakMap partial{{model.tensors["x"].get(), {1, 1, 1, 1}}};
  EXPECT_DEATH(RememberedPhase2PeakDims(*group, partial, choices, key),
               "internal error: a remembered peak analysis starts from no peak dims");
  // An alignment the key given does not name: the remembered answer is no longer the walk's.
  group->extra_alignments_[model.tensors["x"].get()] = {1, 16, 1, 1};
  SetPhase2PeakDimsCrossCheck(true);
  LgPeakMap peak;
  EXPECT_DEATH(RememberedPhase2PeakDims(*group, peak, choices, key), "the remembered peak dims of layer group");
  SetPhase2PeakDimsCrossCheck(false);
}

}  // namespace
}  // namespace qxdk
