// The second-generation trial carried through code generation: tile-and-allocate with the run
// info it hands on, the code of a chosen group (DDR groups included), the tile clones of both
// forms and the partial sums of a cut global pooling.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group_run_info.h"
#include "backend/layer_group/tests/layer_group_codegen_fixture.h"
#include "common/layout_helpers.h"
#include "common/tqf_base.h"
#include "inst/conv_insts.h"

namespace qxdk {
namespace {

using testing::Choices;
using testing::CodegenChain;
using testing::kEmptyInternalError;
using testing::LayOutForQ7;
using testing::LgModel;
using U4 = T4<uint32_t>;
using I4 = T4<int32_t>;

std::shared_ptr<V31LayerGroup> V31Chain(CodegenChain& model) {
  return std::make_shared<V31LayerGroup>(model.march.get(), nullptr, model.allocator, model.run_info, nullptr,
                                         model.insts, 0, 2, "lg", true, 1, LgTensorSet{});
}

TEST(V31TileAndAllocateTest, TheTrialGeneratesSchedulesAndHandsOnItsRunInfo) {
  CodegenChain model(kMarchV31);
  model.run_info->end_cycle = 300;
  model.run_info->ddr_bytes = 1000;
  const auto group = V31Chain(model);
  layer_group_choices_t choices = Choices({1, 1, 1, 1});
  choices.enable_evaluate_cycles = 1;
  const LayerGroup::TryAllocationResult result = group->TryCompile(choices, false);
  ASSERT_EQ(result.status_code, LayerGroup::SUCCESS) << StatusName(result.status_code);
  EXPECT_EQ(testing::InstNames(result.generated_insts),
            (std::vector<std::string>{"load_in_LG0_2", "load_w_LG0_2", "load_bias_LG0_2", "load_row_LG0_2",
                                      "load_kernel_LG0_2", "load_column_LG0_2", "conv_LG0_2", "eltwise_LG0_2",
                                      "pool_LG0_2", "store_out_LG0_2"}));
  const auto& conv = dynamic_cast<const ConvInst&>(*result.generated_insts[6]);
  EXPECT_EQ(conv.conv_selector, CONV_ANY);
  EXPECT_EQ(result.choices.start_from_end_cycle, 1);
  EXPECT_EQ(result.choices.allocate_with_schedule, 0);
  ASSERT_NE(result.cycles, LayerGroup::TryAllocationResult::kUnset);

  ASSERT_NE(result.run_info, nullptr);
  const LayerGroupRunInfo& after = *result.run_info;
  EXPECT_EQ(after.start_cycle, 300u);
  EXPECT_EQ(after.end_cycle, 300 + result.cycles);
  EXPECT_EQ(after.ddr_bytes,
            1000 + result.load_feature_ddr_bytes + result.load_other_ddr_bytes + result.store_ddr_bytes);
  EXPECT_EQ(after.flag, 0);
  const ResourceUnitInfo span{1, 300, static_cast<int64_t>(after.end_cycle)};
  for (const ResourceUnitInfo& entry : after.resource_infos) ASSERT_EQ(entry, span);
  for (const char* name : {"in", "a", "b", "out"}) {
    EXPECT_EQ(after.feature_end_cycles.at(model.F(name)), after.end_cycle) << name;
  }
  EXPECT_EQ(result.run_info_after.cycles, after.end_cycle);
  // The state after the group is made once the result is chosen, apart from the trial's own.
  EXPECT_EQ(result.allocator_snapshot, nullptr);
  LayerGroup::TryAllocationResult chosen = result;
  LayerGroup::MakeSramStateAfter(chosen);
  ASSERT_NE(chosen.allocator_snapshot, nullptr);
  EXPECT_NE(chosen.allocator_snapshot, result.allocator);
  // It marks every slice the group held, also those it gives up, for the next group's weights.
  for (uint32_t s = 0; s < model.march->slice_num; ++s) {
    EXPECT_EQ(chosen.allocator_snapshot->held_before[s], !result.allocator->IsSliceFree(s)) << "slice " << s;
    EXPECT_FALSE(result.allocator->held_before[s]) << "slice " << s;
  }
  EXPECT_NE(chosen.allocator_snapshot->held_before, result.allocator->held_before);

  // The chosen result is the group's code.
  EXPECT_EQ(group->GenerateCode(result, 1, false), result.generated_insts);
}

TEST(V31TileAndAllocateTest, TilesInHAreGeneratedOneAfterTheOther) {
  CodegenChain model(kMarchV31);
  const auto group = V31Chain(model);
  layer_group_choices_t choices = Choices({1, 2, 1, 1});
  choices.enable_evaluate_cycles = 1;
  const LayerGroup::TryAllocationResult result = group->TryCompile(choices, false);
  ASSERT_EQ(result.status_code, LayerGroup::SUCCESS) << StatusName(result.status_code);
  const std::vector<std::string> convs = testing::NamesStartingWith(result.generated_insts, "conv");
  EXPECT_EQ(convs, (std::vector<std::string>{"conv_LG0_2_H0/2", "conv_LG0_2_H1/2"}));
  const std::vector<std::string> stores = testing::NamesStartingWith(result.generated_insts, "store");
  EXPECT_EQ(stores, (std::vector<std::string>{"store_out_LG0_2_H0/2", "store_out_LG0_2_H1/2"}));
  ASSERT_NE(result.run_info, nullptr);
  EXPECT_EQ(result.run_info->end_cycle, result.cycles);
}

TEST(V31GenerateCodeDeathTest, AChosenResultMustHoldItsInstructions) {
  CodegenChain model(kMarchV31);
  const auto group = V31Chain(model);
  EXPECT_DEATH(group->GenerateCode(LayerGroup::TryAllocationResult{}, 1, false), "Expected result insts.");
}

TEST(V31GenerateCodeTest, ADdrGroupClonesItsInstructions) {
  LgModel model(kMarchV31);
  for (const char* name : {"b", "c"}) {
    auto view = testing::AddAnalysisInst(model, CONCAT_SPLIT, std::string("view_") + name, {"a"}, {name});
    view->view_mode = true;
    view->is_batched = true;
    model.Feature(name)->SetAsModelOutput();
  }
  const auto group = model.Group(0, 1);
  const LayerGroup::TryAllocationResult result = group->TryCompile(Choices({1, 1, 1, 1}), false);
  const std::vector<std::shared_ptr<Inst>> code = group->GenerateCode(result, 1, true);
  ASSERT_EQ(testing::InstNames(code), (std::vector<std::string>{"view_b", "view_c"}));
  for (size_t i = 0; i < code.size(); ++i) {
    EXPECT_NE(code[i], model.insts[i]);
    EXPECT_EQ(code[i]->original_inst, model.insts[i]);
    EXPECT_FALSE(code[i]->is_batched) << "the mark of generated instructions is cleared";
    // The segment's code takes only instructions placed on a core.
    EXPECT_EQ(code[i]->core_id, 0) << code[i]->name;
  }
  EXPECT_TRUE(group->is_debug_layer_);
}

// ---- Tile clones ----

// A chain of 1 x 16 x 1 x 32 features laid out as NHWC in blocks of 32 channels, with a result
// whose allocation gives every feature `copies` buffers of one slice group each.
struct CloneModel : CodegenChain {
  explicit CloneModel(const U4& dims = {1, 16, 1, 32}) : CodegenChain(kMarchV31, dims) { group = V31Chain(*this); }

  // Places `tensor` in `copies` buffers of one group of slices each, the first at slice 0.
  TensorSramAllocation& Place(const Tensor* tensor, uint32_t copies, bool group_tensor) {
    TensorSramAllocation& entry = result.allocations[tensor];
    const uint32_t width = TensorBlockUnits(*tensor, *march);
    for (uint32_t i = 0; i < copies; ++i) {
      entry.sram_ranges.emplace_back(width, march->slice_height, i * width * 4, 0, march->slice_height);
      entry.sram_positions.emplace_back(static_cast<int32_t>(i * width * 4), 0);
    }
    entry.is_group_tensor = group_tensor;
    entry.roi_h_speed = -1;
    result.peak_requirements[tensor] = tensor->GetAlignedDim();
    return entry;
  }
  std::shared_ptr<Tensor> Clone(const Tensor* tensor, const Roi& roi, const U4& tile = {0, 0, 0, 0}) {
    return group->CloneForTile(result, tensor, roi, tile, "_t", nullptr, false, false, 0, 0);
  }

  std::shared_ptr<V31LayerGroup> group;
  LayerGroup::TryAllocationResult result;
};

Roi Rows(int32_t begin, uint32_t count, uint32_t channels = 32) {
  return Roi(I4(0, begin, 0, 0), U4(1, count, 1, channels));
}

TEST(V31CloneForTileTest, TheBufferOfEachTile) {
  // Large enough for two buffers.
  CloneModel model({1, 16, 64, 32});
  const Tensor* in = model.F("in");
  model.Place(in, 2, true);
  model.result.choices = Choices({1, 2, 2, 1});
  model.result.choices.pp_input = 1;
  ASSERT_TRUE(model.group->UsePingPong(in, model.result.choices));
  const uint32_t want[2][2] = {{0, 1}, {1, 0}};
  for (uint32_t h = 0; h < 2; ++h) {
    for (uint32_t w = 0; w < 2; ++w) {
      const auto clone = model.Clone(in, Roi(I4(0, 8 * h, 32 * w, 0), U4(1, 8, 32, 32)), {0, h, w, 0});
      EXPECT_EQ(clone->sram_range, model.result.allocations.at(in).sram_ranges[want[h][w]]) << h << "," << w;
      EXPECT_EQ(clone->name, "in_t");
    }
  }
  // An input of a group cut only in C always uses its first buffer.
  model.result.choices.sn = {1, 1, 1, 4};
  for (uint32_t c = 0; c < 4; ++c) {
    const auto clone = model.Clone(in, Roi(I4(0, 0, 0, 0), U4(1, 16, 64, 32)), {0, 0, 0, c});
    EXPECT_EQ(clone->sram_range, model.result.allocations.at(in).sram_ranges[0]) << c;
  }
  // A weight of three buffers uses the one of its C tile.
  const Tensor* weight = model.insts[0]->inputs[1].get();
  TensorSramAllocation& w = model.Place(weight, 3, true);
  w.roi_h_speed = 0;
  model.result.choices.sn = {1, 1, 1, 6};
  for (uint32_t c = 0; c < 6; ++c) {
    const auto clone = model.Clone(weight, Roi(I4(0, 0, 0, 0), weight->GetRealDim()), {0, 0, 0, c});
    EXPECT_EQ(clone->sram_range, w.sram_ranges[c % 3]) << c;
  }
}

TEST(V31CloneForTileTest, ARollingFeatureOfOneBlockAcrossIsWidenedToItsWholeHeight) {
  CloneModel model;
  const Tensor* b = model.F("b");
  model.Place(b, 1, false);
  const auto widened = model.Clone(b, Rows(4, 4));
  EXPECT_EQ(widened->root_offset, I4(0, 0, 0, 0));
  EXPECT_EQ(widened->GetRealDim(), U4(1, 16, 1, 32));
  // A group tensor keeps the tile's rows, placed at their row.
  model.result.allocations.at(b).is_group_tensor = true;
  const auto rows = model.Clone(b, Rows(4, 4));
  EXPECT_EQ(rows->root_offset, I4(0, 4, 0, 0));
  EXPECT_EQ(rows->GetRealDim(), U4(1, 4, 1, 32));
  // The sliding window never widens a tensor whose layout has W inside H.
  model.result.allocations.at(b).is_group_tensor = false;
  TileTensorMap none;
  const auto window = model.group->PrepareSlidingWindow(model.result, b, Rows(4, 4), "_w", none, false, nullptr);
  EXPECT_EQ(window->root_offset, I4(0, 4, 0, 0));
  EXPECT_EQ(window->name, "b_w");
  // Phase 2 asks for its views before anything is placed: no allocation is read.
  model.result.allocations.clear();
  const auto unplaced = model.group->PrepareSlidingWindow(model.result, b, Rows(4, 4), "_p", none, false, nullptr);
  EXPECT_EQ(unplaced->root_offset, I4(0, 4, 0, 0));
  EXPECT_EQ(unplaced->name, "b_p");
}

// A clone widened to the whole H rolls its rows through an allocation of a tile's rows. Where
// W or C lies outside H in several blocks of the tile, each block holds its own run of rows laid at
// the clone's H extent: widened, the clone would step from run to run by the root's rows and walk
// round its allocation more than once, so it keeps the tile's rows in both forms (the sliding
// window's from the tile's first row on, as many as are allocated).
TEST(V31CloneForTileTest, BlocksOutsideTheRowsKeepTheTilesRows) {
  struct Case {
    const char* name;
    uint32_t layout;
    U4 aligned;
    U4 unit;
    U4 tile;  // the extent of the tile's region, from row 4
    bool sliding_window;
    int32_t first_row;
    uint32_t rows;
  };
  const U4 nchw{1, 16, 256, 32};
  const U4 nwch{1, 16, 256, 128};
  const Case kCases[] = {
      {"one C plane outside H: widened", LAYOUT_NCHW_256W, nchw, {1, 1, 256, 1}, {1, 4, 256, 1}, false, 0, 16},
      {"32 C planes outside H", LAYOUT_NCHW_256W, nchw, {1, 1, 256, 1}, {1, 4, 256, 32}, false, 4, 4},
      {"H innermost, one column: widened", LAYOUT_NWCH_128C, nwch, {1, 1, 1, 128}, {1, 4, 1, 32}, false, 0, 16},
      {"H innermost, two columns", LAYOUT_NWCH_128C, nwch, {1, 1, 1, 128}, {1, 4, 2, 32}, false, 4, 4},
      {"sliding window, H innermost, one column: widened",
       LAYOUT_NWCH_128C,
       nwch,
       {1, 1, 1, 128},
       {1, 4, 1, 32},
       true,
       0,
       16},
      {"sliding window, H innermost, two columns", LAYOUT_NWCH_128C, nwch, {1, 1, 1, 128}, {1, 4, 2, 32}, true, 4, 12},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CloneModel model({1, 16, 256, 32});
    Tensor* b = model.Feature("b").get();
    b->attributes->layout = c.layout;
    testing::SetUnits(*b, c.unit, GetLayoutBlockShape(c.layout));
    b->SetAlignedDim(c.aligned);
    model.Place(b, 1, false);
    const Roi roi(I4(0, 4, 0, 0), c.tile);
    TileTensorMap none;
    const auto clone = c.sliding_window
                           ? model.group->PrepareSlidingWindow(model.result, b, roi, "_w", none, false, nullptr)
                           : model.Clone(b, roi);
    EXPECT_EQ(clone->root_offset.h, c.first_row);
    EXPECT_EQ(clone->GetRealDim().h, c.rows);
  }
}

TEST(V31CloneForTileDeathTest, PositionsBuffersAndConsecutiveRuns) {
  CloneModel model;
  const Tensor* b = model.F("b");
  model.Place(b, 1, false).roi_h_speed = 0;
  model.result.peak_requirements[b].h = 8;  // rows fit: the tile's region is used as given
  EXPECT_DEATH(model.group->CloneForTile(model.result, b, Rows(4, 4), {0, 0, 0, 0}, "_t", nullptr, true, false, 0, 0),
               "use load or store buffer but not enable slide window\\?");
  model.result.choices.slide_window = 1;
  EXPECT_DEATH(model.group->CloneForTile(model.result, b, Rows(4, 4), {0, 0, 0, 0}, "_t", nullptr, true, false, 0, 0),
               "use load or store buffer but not enable load/store buffer\\?");
  model.result.choices.load_store_buffer = 1;
  EXPECT_DEATH(model.group->CloneForTile(model.result, b, Rows(4, 4), {0, 0, 0, 0}, "_t", nullptr, true, true, 0, 0),
               "a tensor uses load and store buffer simulltaneously\\?");
  EXPECT_DEATH(model.group->CloneForTile(model.result, model.Clone(b, Rows(4, 4)).get(), Rows(4, 4), {0, 0, 0, 0}, "_t",
                                         nullptr, false, false, 0, 0),
               "must be root tensor here");
}

TEST(V31CloneForTileDeathTest, AConsecutiveTensorTakesOneContiguousRun) {
  CloneModel model;
  // A constant held consecutively whose W the group aligns to 4: the tile's rows must then cover
  // all of W and C, while a single row needs only all of C.
  const Tensor* kernel = model.insts[1]->inputs[2].get();
  model.Place(kernel, 1, true).roi_h_speed = 0;
  model.group->consecutive_tensors_.insert(kernel);
  model.group->complete_in_sram_.erase(kernel);  // a tile of it, not the whole constant
  model.group->extra_alignments_[kernel] = {1, 1, 4, 32};
  const auto one_row = model.Clone(kernel, Roi(I4(0, 0, 0, 0), U4(1, 1, 3, 4)));
  EXPECT_EQ(one_row->GetAlignedDim(), U4(1, 1, 4, 32));
  EXPECT_DEATH(model.Clone(kernel, Roi(I4(0, 0, 0, 0), U4(1, 4, 3, 4))), "consecutive sram requirement fails");
}

TEST(V31NextSlidingWindowTileTest, TheNextTileContinuesThePreviousClone) {
  CloneModel model;
  const Tensor* b = model.F("b");
  TensorSramAllocation& entry = model.Place(b, 1, true);
  entry.roi_h_speed = 4;
  model.result.peak_requirements[b].h = 8;  // the window holds 8 rows
  TileTensorMap tiles;
  tiles[b] = model.group->NextSlidingWindowTile(model.result, b, Rows(0, 4), "_0", tiles, false);
  EXPECT_EQ(tiles[b]->GetRealDim().h, 8u) << "a new clone takes the window's rows";
  // Inside the previous clone: the same clone, unless a new one is asked for.
  EXPECT_EQ(model.group->NextSlidingWindowTile(model.result, b, Rows(4, 4), "_1", tiles, false), tiles[b]);
  const auto fresh = model.group->NextSlidingWindowTile(model.result, b, Rows(4, 4), "_1", tiles, true);
  EXPECT_NE(fresh, tiles[b]);
  EXPECT_EQ(fresh->root_offset.h, 4);
  // Below it: only the rows the previous clone does not hold, which end at the last row.
  const auto next = model.group->NextSlidingWindowTile(model.result, b, Rows(8, 8), "_2", tiles, false);
  EXPECT_EQ(next->root_offset.h, 8);
  EXPECT_EQ(next->GetRealDim().h, 8u);
  // Near the last row a whole window continues the previous one, although the window from the
  // region's start would be cut by the tensor's end.
  tiles[b] = const_cast<Tensor*>(b)->CreateChild(Rows(4, 8));
  const auto near_end = model.group->NextSlidingWindowTile(model.result, b, Rows(12, 2), "_3", tiles, false);
  EXPECT_EQ(near_end->root_offset.h, 6);
  EXPECT_EQ(near_end->GetRealDim().h, 8u);
}

TEST(V31NextSlidingWindowTileDeathTest, CloneRegionsThatDoNotContinue) {
  CloneModel model;
  const Tensor* b = model.F("b");
  model.Place(b, 1, true).roi_h_speed = 4;
  model.result.peak_requirements[b].h = 8;
  TileTensorMap tiles;
  // A previous clone of four rows that a region of four rows from row 2 continues: the new clone
  // would hold rows 4 to 5, fewer than the window and not up to the last row.
  tiles[b] = const_cast<Tensor*>(b)->CreateChild(Rows(0, 4));
  EXPECT_DEATH(model.group->NextSlidingWindowTile(model.result, b, Rows(2, 4), "_1", tiles, false),
               "invaild clone roi");
  EXPECT_DEATH(model.group->NextSlidingWindowTile(model.result, b, Rows(6, 4, 16), "_1", tiles, false),
               "not adjacant exactly\\?");
}

// ---- Partial sums ----

struct PartialSumModel : LgModel {
  PartialSumModel() : LgModel(kMarchV31) {
    Feature("x", {1, 8, 8, 8});
    Feature("y", {1, 1, 1, 8});
    pooling = testing::AddTileInst(*this, POOLING, "lg_H0/gap", {"x"}, {"y"});
    pooling->global_pooling = true;
    y = tensors["y"];
    partial = Feature("y_partial_sum", {1, 1, 1, 8});
    y->LinkTempTensor(partial);
    y->sram_position = SramPosition(0, 0);
    partial->sram_position = SramPosition(8, 0);
    group = Group(0, 0);
  }
  // The tile's copy of the pooling after the transform of tile (h, w).
  std::shared_ptr<Inst> Transform(const U4& sn, uint32_t h, uint32_t w, const U4& reverse = {0, 0, 0, 0}) {
    std::shared_ptr<Inst> copy = pooling->Clone();
    copy->outputs[0] = y->CreateChild(Roi(I4(0, 0, 0, 0), y->GetRealDim()));
    group->TransformBeforeCodegen(copy, nullptr, sn, {0, h, w, 0}, reverse);
    return copy;
  }

  std::shared_ptr<testing::TileInst> pooling;
  std::shared_ptr<Tensor> y;
  std::shared_ptr<Tensor> partial;
  std::shared_ptr<LayerGroup> group;
};

TEST(V31TransformBeforeCodegenTest, TilesAlternateBetweenTheTwoPlaces) {
  struct Case {
    const char* name;
    U4 sn;
    uint32_t h;
    U4 reverse;
    bool writes_partial;  // the copy writes the partial-sum child instead of its output
    int32_t slice;        // where the copy's output is placed: 0 the output's place, 8 the partial sum's
  };
  const Case kCases[] = {
      {"two H tiles upward, the first", {1, 2, 1, 1}, 0, {0, 0, 0, 0}, true, 8},
      {"two H tiles upward, the last", {1, 2, 1, 1}, 1, {0, 0, 0, 0}, false, 0},
      {"three H tiles downward, the first", {1, 3, 1, 1}, 2, {0, 1, 0, 0}, true, 0},
      {"three H tiles downward, the middle", {1, 3, 1, 1}, 1, {0, 1, 0, 0}, true, 8},
      {"three H tiles downward, the last", {1, 3, 1, 1}, 0, {0, 1, 0, 0}, false, 0},
      {"four H tiles upward, the last", {1, 4, 1, 1}, 3, {0, 0, 0, 0}, false, 0},
      {"two H by two W tiles, the second", {1, 2, 2, 1}, 1, {0, 0, 0, 0}, true, 0},
  };
  for (const Case& c : kCases) {
    PartialSumModel model;
    const std::shared_ptr<Inst> copy = model.Transform(c.sn, c.h, 0, c.reverse);
    const Tensor* written = copy->outputs[0].get();
    EXPECT_EQ(written->GetParentOrSelf() == model.partial.get(), c.writes_partial) << c.name;
    EXPECT_EQ(written->sram_position.slice_id, c.slice) << c.name;
    EXPECT_EQ(copy->name, "lg_H" + std::to_string(c.h) + "/gap") << c.name;
    if (c.writes_partial) {
      EXPECT_EQ(written->name, copy->name + "_partial_sum_output") << c.name;
    }
  }
}

TEST(V31TransformBeforeCodegenTest, AGroupCutOnlyInCLeavesThePoolingAlone) {
  PartialSumModel model;
  const std::shared_ptr<Inst> copy = model.Transform({1, 1, 1, 4}, 0, 0);
  EXPECT_EQ(copy->name, "lg_H0/gap");
  EXPECT_EQ(copy->outputs[0]->GetParentOrSelf(), model.y.get());
}

}  // namespace
}  // namespace qxdk
