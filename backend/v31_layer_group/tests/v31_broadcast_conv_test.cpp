// The single broadcast convolution of the second generation: its split plans and copies, the
// special SRAM placements it relies on, and a whole broadcast trial with its operand loads.
#include "backend/v31_layer_group/v31_broadcast_conv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group_run_info.h"
#include "backend/layer_group/tests/layer_group_codegen_fixture.h"
#include "backend/phase2/v31_layer_group_trial.h"
#include "backend/slot_tracker/schedule_result.h"
#include "backend/sram/sram_extra_placements.h"
#include "inst/conv_insts.h"
#include "inst/sram_placement.h"
#include "inst/structure_insts.h"
#include "isa/assembler.h"
#include "isa/binst.h"

namespace qxdk {
namespace {

using testing::Choices;
using testing::LayOutForQ7;
using testing::LgModel;
using testing::MakeConstant;
using Plans = std::vector<BroadcastSplitPlan>;
using U4 = T4<uint32_t>;

TEST(BroadcastSplitPlanTest, PlansGrowByTheRatioThenHalveTheirLargestRanges) {
  EXPECT_EQ(MakeBroadcastSplitPlans(5, 3.0), (Plans{{1, 3, 1}, {1, 1, 2, 1}, {1, 1, 1, 1, 1}}));
  EXPECT_EQ(MakeBroadcastSplitPlans(5, 0.5), (Plans{{1, 1, 1, 1, 1}})) << "each step at least one unit";
  EXPECT_EQ(MakeBroadcastSplitPlans(1, 4.0), (Plans{{1}}));
  EXPECT_EQ(MakeBroadcastSplitPlans(7, 1.5), (Plans{{1, 2, 3, 1}, {1, 2, 1, 2, 1}, {1, 1, 1, 1, 1, 1, 1}}))
      << "a ratio above 1 grows by at least two units";
  EXPECT_EQ(AdjustBroadcastRatio(1.5, 40), 2.0);
  EXPECT_EQ(AdjustBroadcastRatio(1.5, 32), 1.5);
  EXPECT_EQ(AdjustBroadcastRatio(0.5, 40), 0.5);
  EXPECT_EQ(AdjustBroadcastRatio(3.0, 40), 3.0);
}

TEST(BroadcastSplitPlanTest, ALeastRangeSizeStartsTheFirstPlan) {
  // Ranges of at least `least` units, the last one what is left; the next plans halve the largest.
  struct Case {
    const char* name;
    uint32_t half;
    double ratio;
    uint32_t least;
    Plans want;
  };
  const Case kCases[] = {
      {"ranges of two units", 11, 0.85, 2, {{2, 2, 2, 2, 2, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}},
      {"ranges of three units", 11, 0.85, 3, {{3, 3, 3, 2}, {1, 2, 1, 2, 1, 2, 2}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}},
      {"no range above the units there are", 3, 0.5, 4, {{3}, {1, 2}, {1, 1, 1}}},
      {"a ratio above 1 grows from the least size", 7, 2.0, 2, {{2, 4, 1}, {2, 2, 2, 1}, {1, 1, 1, 1, 1, 1, 1}}},
      {"one unit, as without a least size", 5, 0.5, 1, {{1, 1, 1, 1, 1}}},
  };
  for (const Case& c : kCases) EXPECT_EQ(MakeBroadcastSplitPlans(c.half, c.ratio, c.least), c.want) << c.name;
}

TEST(BroadcastSplitPlanDeathTest, NoUnitsLeaveNoPlan) {
  EXPECT_DEATH(MakeBroadcastSplitPlans(0, 2.0), "invalid split plan.");
}

TEST(BroadcastSplitPlanTest, TheCopiesOfTheRanges) {
  // Four ranges of a one-range plan on each unit: A's at 0, B's at 1.
  EXPECT_EQ(BroadcastCopyIndex(0, 2, false), 0u);
  EXPECT_EQ(BroadcastCopyIndex(1, 2, false), 1u);
  // Several ranges: A's alternate 0 and 1, B's 2 and 3, by their range numbers.
  const uint32_t want[] = {0, 1, 0, 3, 2, 3};
  for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(BroadcastCopyIndex(k, 6, true), want[k]) << k;
}

// ---- Special SRAM placements ----

TEST(IsHalvedAllocationTest, TwoEqualHalvesOnASliceGroupBoundary) {
  LgModel model(kMarchV31);
  const uint32_t h = model.march->slice_height;
  const auto allocation = [&](uint32_t offset, uint32_t size, int32_t row) {
    TensorSramAllocation entry;
    entry.sram_ranges.emplace_back(4, h, 0, offset, size);
    entry.sram_positions.emplace_back(0, row);
    return entry;
  };
  EXPECT_TRUE(IsHalvedAllocation(*model.allocator, allocation(0, 2 * h, 0)));
  EXPECT_FALSE(IsHalvedAllocation(*model.allocator, allocation(0, 2 * h, 1))) << "the data starts a row later";
  EXPECT_FALSE(IsHalvedAllocation(*model.allocator, allocation(0, 3 * h, 0))) << "three slice-group rows";
  EXPECT_TRUE(IsHalvedAllocation(*model.allocator, allocation(h / 2, h, h / 2))) << "centred on a boundary";
}

TEST(IsHalvedAllocationDeathTest, OneRangeOnly) {
  LgModel model(kMarchV31);
  TensorSramAllocation two;
  two.sram_ranges.resize(2);
  two.sram_positions.resize(2);
  EXPECT_DEATH(IsHalvedAllocation(*model.allocator, two), "invalid allocate result size.");
}

TEST(GetWeightMaskInputTest, TheLastInputOfKindThree) {
  LgModel model(kMarchV31);
  auto mask1 = MakeConstant("mask1", kTensorPadded, {1, 1, 1, 8}, ELEMENT_TYPE_INT8);
  auto mask2 = MakeConstant("mask2", kTensorPadded, {1, 1, 1, 8}, ELEMENT_TYPE_INT8);
  auto with = testing::MakeTestInst(CONV, "with", {model.Feature("a"), mask1, mask2, model.Feature("b")}, {});
  EXPECT_EQ(GetWeightMaskInput(*with), mask2.get());
  auto without = testing::MakeTestInst(CONV, "without", {model.Feature("a")}, {});
  EXPECT_EQ(GetWeightMaskInput(*without), nullptr);
}

// ---- A whole broadcast trial ----

class CheckOnlyAssembler : public Assembler {
 public:
  std::shared_ptr<CheckInst> MakeCheck(const std::shared_ptr<Inst>& inst) const override {
    return std::make_shared<CheckInst>(inst->name + "_check", inst);
  }
  std::shared_ptr<BInst> MakeNop() const override { QXDK_NOT_IMPLEMENTED("test"); }
  std::shared_ptr<BInst> MakeReturn() const override { QXDK_NOT_IMPLEMENTED("test"); }
  BInstList AssembleInst(const MarchConfig&, const CompilerOptions&, const RegisterIndexMap&,
                         const Inst&) const override {
    QXDK_NOT_IMPLEMENTED("test");
  }
  BInstList AssembleInsts(const MarchConfig&, const BInstList&, const WorkaroundBuffers&,
                          const RegisterIndexMap&) const override {
    QXDK_NOT_IMPLEMENTED("test");
  }
  WorkaroundBuffers GetWorkaroundBuffers(const MarchConfig&, const CompilerOptions&) const override {
    QXDK_NOT_IMPLEMENTED("test");
  }
};

// One convolution in (1 x 8 x 8 x 32) -> out (1 x 8 x 8 x `channels`), laid out in blocks of 32
// channels, alone in its group.
struct BroadcastModel : LgModel {
  /// With `fused`, a 1 x 1 convolution of the output follows in the same group, a depthwise one
  /// with `depthwise_next`; `window` is the first convolution's (padded to keep the map's size).
  explicit BroadcastModel(uint32_t channels = 320, bool depthwise = false, bool fused = false,
                          bool depthwise_next = false, uint32_t window = 1)
      : LgModel(kMarchV31) {
    const uint32_t in_channels = depthwise ? channels : 32;
    auto conv = MakeConvInst(
        "conv", Feature("in", {1, 8, 8, in_channels}),
        MakeConstant("w", kTensorWeight, {channels, window, window, depthwise ? 1 : in_channels}, ELEMENT_TYPE_INT8),
        MakeConstant("bias", kTensorBias, {channels, 1, 1, 1}, ELEMENT_TYPE_INT32), nullptr,
        Feature("out", {1, 8, 8, channels}), {1, 1},
        {static_cast<int32_t>(window / 2), static_cast<int32_t>(window / 2)}, {1, 1}, depthwise ? channels : 1);
    if (depthwise) conv->conv_type = ConvKind::DEPTHWISE;
    Append(conv);
    if (fused) {
      // After a depthwise `conv`, or beside a depthwise `conv2` with `depthwise_next`.
      const bool grouped = depthwise || depthwise_next;
      auto next =
          MakeConvInst("conv2", Feature("out"),
                       MakeConstant("w2", kTensorWeight, {channels, 1, 1, grouped ? 1 : channels}, ELEMENT_TYPE_INT8),
                       MakeConstant("bias2", kTensorBias, {channels, 1, 1, 1}, ELEMENT_TYPE_INT32), nullptr,
                       Feature("out2", {1, 8, 8, channels}), {1, 1}, {0, 0}, {1, 1}, grouped ? channels : 1);
      if (grouped) next->conv_type = ConvKind::DEPTHWISE;
      Append(next);
    }
    LayOutForQ7(insts);
    // A bias holds one value per output channel along N, aligned to its layout's block.
    const std::shared_ptr<Tensor>& bias = conv->inputs[2];
    bias->SetAlignedDim(bias->GetRealDim().AlignCeil(bias->GetAlignmentDim()));
    // A depthwise weight of one channel per output is held in a whole channel block.
    if (depthwise) conv->inputs[1]->extra_alignment = {0, 0, 0, 31};
    Feature(fused ? "out2" : "out")->SetAsModelOutput();
    group = std::make_shared<V31LayerGroup>(march.get(), &context, allocator, run_info, nullptr, insts, 0,
                                            fused ? 1 : 0, "lg", true, 1, LgTensorSet{});
  }
  layer_group_choices_t BroadcastChoices(uint32_t c = 2) const {
    layer_group_choices_t choices = Choices({1, 1, 1, c});
    choices.slide_window = 1;
    choices.ping_pong_single_broadcast_conv = 1;
    choices.share_conv_fin = 1;
    return choices;
  }

  CheckOnlyAssembler assembler;
  SchedulingContext context{assembler};
  std::shared_ptr<V31LayerGroup> group;
};

// The allocation of the broadcast trial of `model` for `choices`, on a clone of its allocator.
struct Allocated {
  LayerGroup::TryAllocationResult result;
  MinAllocatedDimMap dims;
  RoiHSpeedMap speeds;
};

Allocated Allocate(BroadcastModel& model, const layer_group_choices_t& choices, bool four_buffers) {
  Allocated a;
  a.result.choices = choices;
  for (const Tensor* t : model.group->tensors_) {
    a.dims[t] = t->GetAlignedDim();
    if (t->IsFeature()) a.speeds[t] = -1;
  }
  a.result.allocator = model.allocator->Clone();
  a.result.peak_requirements = a.dims;
  a.result.allocations = a.result.allocator->AllocateSpecialTensors(*model.group, choices, a.result.peak_requirements,
                                                                    a.speeds, four_buffers, false);
  return a;
}

size_t Copies(const LayerGroup::TryAllocationResult& result, const Tensor* t) {
  const TensorSramAllocation& entry = result.allocations.at(t);
  EXPECT_EQ(entry.sram_ranges.size(), entry.sram_positions.size());
  return entry.sram_ranges.size();
}

TEST(V31AllocateSpecialTensorsTest, TwoOrFourBuffersByOperand) {
  for (const bool four : {false, true}) {
    BroadcastModel model(64);
    const Allocated a = Allocate(model, model.BroadcastChoices(), four);
    ASSERT_FALSE(a.result.allocations.empty()) << four;
    const size_t o = four ? 4 : 2;
    EXPECT_EQ(Copies(a.result, model.Feature("in").get()), 1u) << "a normal convolution's input is loaded once";
    EXPECT_EQ(Copies(a.result, model.insts[0]->inputs[1].get()), o) << "the weight";
    EXPECT_EQ(Copies(a.result, model.Feature("out").get()), o) << "the output";
    EXPECT_EQ(Copies(a.result, model.insts[0]->inputs[2].get()), 2u) << "a kept bias: one copy per unit";
  }
  // A depthwise convolution's input comes in buffers as its output does.
  BroadcastModel depthwise(64, true);
  const Allocated a = Allocate(depthwise, depthwise.BroadcastChoices(), true);
  ASSERT_FALSE(a.result.allocations.empty());
  EXPECT_EQ(Copies(a.result, depthwise.Feature("in").get()), 4u);
}

// A group at an even place of its chain fills SRAM from the bottom; the weight and the bias of a
// broadcast convolution keep off the slices the group before held while a run outside them fits;
// its input and output do not.
TEST(V31AllocateSpecialTensorsTest, WeightsKeepOffTheSlicesTheGroupBeforeHeld) {
  struct Case {
    const char* name;
    uint32_t held_eighths;  ///< the group before held the lowest eighths of the slices
    bool weights_above;     ///< the weight and the bias above them
  };
  const Case kCases[] = {
      {"nothing held", 0, false},
      {"the lower half held", 4, true},
      {"every slice held", 8, false},
  };
  for (const Case& c : kCases) {
    BroadcastModel model(64);
    const uint32_t held = model.march->slice_num / 8 * c.held_eighths;
    for (uint32_t s = 0; s < held; ++s) model.allocator->held_before[s] = true;
    const Allocated a = Allocate(model, model.BroadcastChoices(), false);
    ASSERT_FALSE(a.result.allocations.empty()) << c.name;
    const auto lowest = [&](const Tensor* t) {
      int32_t low = std::numeric_limits<int32_t>::max();
      for (const auto& position : a.result.allocations.at(t).sram_positions) low = std::min(low, position.GetSliceId());
      return low;
    };
    const int32_t bound = static_cast<int32_t>(held);
    EXPECT_EQ(lowest(model.insts[0]->inputs[1].get()) >= bound && held != 0, c.weights_above) << c.name << ", weight";
    EXPECT_EQ(lowest(model.insts[0]->inputs[2].get()) >= bound && held != 0, c.weights_above) << c.name << ", bias";
    // The features keep the plain search's places: the lowest free slices, held or not.
    EXPECT_EQ(lowest(model.Feature("in").get()), 0) << c.name << ", the input";
    if (held != 0) {
      EXPECT_LT(lowest(model.Feature("out").get()), bound) << c.name << ", the output";
    }
  }
}

TEST(V31AllocateSpecialTensorsDeathTest, OnlyOneConvolutionCutInC) {
  BroadcastModel model(64);
  EXPECT_DEATH(Allocate(model, model.BroadcastChoices(1), false), "invalid splitting number");
  layer_group_choices_t cut_in_h = model.BroadcastChoices(4);
  cut_in_h.sn.h = 2;
  EXPECT_DEATH(Allocate(model, cut_in_h, false), "invalid splitting number");
  layer_group_choices_t unshared = model.BroadcastChoices();
  unshared.share_conv_fin = 0;
  EXPECT_DEATH(Allocate(model, unshared, false), "invalid choice for this try");
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<Inst>>& insts) { return testing::InstNames(insts); }

TEST(V31BroadcastConvCodeTest, TheRangesOfAOneRangePlan) {
  BroadcastModel model(64);
  Allocated a = Allocate(model, model.BroadcastChoices(), false);
  ASSERT_FALSE(a.result.allocations.empty());
  a.result.choices.sn.c = 2;
  EXPECT_EQ(model.group->GenerateBroadcastConvCode(a.result, {1}, 32, 1, 0), 0u);
  const std::vector<std::shared_ptr<Inst>>& code = a.result.generated_insts;
  // The input is loaded once and whole; the kept bias once for each unit; the weight per range.
  EXPECT_EQ(Names(code),
            (std::vector<std::string>{"Load_in", "Load_w_C0/2", "Load_bias_C0/2", "Reload_bias_C0/2", "Load_w_C1/2",
                                      "bundle_conv_0C_and_1C", "store_out_C0/2", "store_out_C1/2"}));
  const auto& bundle = dynamic_cast<const BundleInst&>(*code[5]);
  EXPECT_EQ(bundle.bundle_mode_, 1);
  ASSERT_EQ(bundle.inner_insts.size(), 2u);
  const auto& conv_a = dynamic_cast<const ConvInst&>(*bundle.inner_insts[0]);
  const auto& conv_b = dynamic_cast<const ConvInst&>(*bundle.inner_insts[1]);
  EXPECT_EQ(conv_a.conv_selector, CONV_A);
  EXPECT_EQ(conv_b.conv_selector, CONV_B);
  EXPECT_EQ(conv_a.name, "conv_C0/2");
  EXPECT_EQ(conv_b.name, "conv_C1/2");
  // Output copies: 0 for A, 1 for B.
  const TensorSramAllocation& out = a.result.allocations.at(model.Feature("out").get());
  EXPECT_EQ(conv_a.outputs[0]->sram_range, out.sram_ranges[0]);
  EXPECT_EQ(conv_b.outputs[0]->sram_range, out.sram_ranges[1]);
  EXPECT_EQ(conv_b.outputs[0]->root_offset.c, 32);
  EXPECT_NE(conv_a.inputs[0], conv_b.inputs[0]) << "B reads a copy of A's input";
}

TEST(V31BroadcastConvCodeTest, AnOddUnitRunsAloneOnEitherUnit) {
  BroadcastModel model(96);
  Allocated a = Allocate(model, model.BroadcastChoices(3), false);
  ASSERT_FALSE(a.result.allocations.empty());
  model.group->GenerateBroadcastConvCode(a.result, {1}, 32, 1, 1);
  const std::vector<std::string> names = Names(a.result.generated_insts);
  EXPECT_EQ(names, (std::vector<std::string>{"Load_in", "Load_w_C0/3", "Load_bias_C0/3", "Reload_bias_C0/3",
                                             "Load_w_C2/3", "bundle_conv_0C_and_2C", "store_out_C0/3", "store_out_C2/3",
                                             "Load_w_C1/3", "conv_C1/3", "store_out_C1/3"}));
  const auto& middle = dynamic_cast<const ConvInst&>(*a.result.generated_insts[9]);
  EXPECT_EQ(middle.conv_selector, CONV_ANY);
}

TEST(V31BroadcastConvCodeTest, ADepthwiseInputIsLoadedPerRange) {
  BroadcastModel model(64, true);
  Allocated a = Allocate(model, model.BroadcastChoices(), false);
  ASSERT_FALSE(a.result.allocations.empty());
  model.group->GenerateBroadcastConvCode(a.result, {1}, 32, 1, 0);
  const std::vector<std::string> names = Names(a.result.generated_insts);
  for (const char* load : {"Load_in_C0/2", "Load_in_C1/2"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), load), names.end()) << load;
  }
  const auto& bundle =
      dynamic_cast<const BundleInst&>(**std::find_if(a.result.generated_insts.begin(), a.result.generated_insts.end(),
                                                     [](const auto& inst) { return inst->GetType() == BUNDLE; }));
  EXPECT_EQ(bundle.bundle_mode_, 0) << "a depthwise bundle";
  const TensorSramAllocation& in = a.result.allocations.at(model.Feature("in").get());
  EXPECT_EQ(bundle.inner_insts[0]->inputs[0]->sram_range, in.sram_ranges[0]);
  EXPECT_EQ(bundle.inner_insts[1]->inputs[0]->sram_range, in.sram_ranges[1]);
}

TEST(V31BroadcastConvTest, TheTrialRefusesCutsOutsideC) {
  struct Case {
    U4 sn;
    LayerGroup::status_t want;
  };
  const Case kCases[] = {{{2, 1, 1, 2}, LayerGroup::NO_TILING_N},
                         {{1, 2, 1, 2}, LayerGroup::NO_TILING_H},
                         {{1, 1, 2, 2}, LayerGroup::NO_TILING_W},
                         {{1, 1, 1, 1}, LayerGroup::TOO_LARGE_C}};
  for (const Case& c : kCases) {
    BroadcastModel model(64);
    layer_group_choices_t choices = model.BroadcastChoices();
    choices.sn = c.sn;
    const LayerGroup::TryAllocationResult result = model.group->TryCompile(choices, false);
    EXPECT_EQ(result.status_code, c.want) << c.sn.ToShapeString();
    EXPECT_EQ(result.status_set.count(c.want), 1u);
  }
}

// ---- Shared-convolution dual addressing ----

// Places every operand of `model`'s convolution: in one copy of one slice-group row (no halves),
// the others in one copy of two rows (two halves); `dual` operands get two copies.
LayerGroup::TryAllocationResult SharedConvPlaces(BroadcastModel& model, const std::set<const Tensor*>& dual,
                                                 bool halvable_input = false) {
  LayerGroup::TryAllocationResult result;
  result.choices.share_conv_fin = 1;
  const uint32_t h = model.march->slice_height;
  uint32_t slice = 0;
  const Inst& conv = *model.insts[0];
  for (uint32_t i = 0; i < conv.GetInputOutputNumber(); ++i) {
    const Tensor* t = conv.GetInputOutput(i);
    const uint32_t w = TensorBlockUnits(*t, *model.march);
    const uint32_t rows = i == 0 && !halvable_input ? h : 2 * h;
    TensorSramAllocation& entry = result.allocations[t];
    for (uint32_t copy = 0; copy < (dual.count(t) != 0 ? 2u : 1u); ++copy) {
      entry.sram_ranges.emplace_back(w, h, slice, 0, rows);
      entry.sram_positions.emplace_back(static_cast<int32_t>(slice), 0);
      slice += 8;
    }
  }
  return result;
}

TEST(PlaceInstOperandsTest, ASharedConvolutionBecomesABundleOfTwoHalves) {
  BroadcastModel model(64);
  LayerGroup::TryAllocationResult result = SharedConvPlaces(model, {});
  TileTensorMap kept;
  const auto placed = PlaceInstOperands(*model.group, model.insts[0]->Clone(), result, kept);
  ASSERT_EQ(placed.size(), 1u);
  const auto& bundle = dynamic_cast<const BundleInst&>(*placed[0]);
  EXPECT_EQ(bundle.name, "bundle_conv");
  EXPECT_EQ(bundle.bundle_mode_, 1);
  EXPECT_EQ(bundle.original_inst, model.insts[0]);
  ASSERT_EQ(bundle.inner_insts.size(), 2u);
  const auto& a = dynamic_cast<const ConvInst&>(*bundle.inner_insts[0]);
  const auto& b = dynamic_cast<const ConvInst&>(*bundle.inner_insts[1]);
  EXPECT_EQ(a.conv_selector, CONV_A);
  EXPECT_EQ(b.conv_selector, CONV_B);
  EXPECT_EQ(a.GetOutputWrittenRoi().size.c + b.GetOutputWrittenRoi().size.c, 64u);
  EXPECT_EQ(a.outputs[0]->sram_range, result.allocations.at(model.Feature("out").get()).sram_ranges[0]);
}

// The second of two H tiles of the convolution, whose output range (6 slice-group rows: no power of
// two, in two halves) holds one tile of 4 of its 8 rows: a tile's views of it start at the range's
// start rather than 4 rows on. Both halves of the shared convolution write the output where its
// bound view, the one the tile's store reads, lies; B's view once stayed rolled on by the tile's
// rows, which for channel blocks laid outside the rows moved its channels onto others.
TEST(PlaceInstOperandsTest, BothHalvesOfASharedTileWriteWhereItsBoundOutputLies) {
  BroadcastModel model(64);
  LayerGroup::TryAllocationResult result = SharedConvPlaces(model, {});
  result.choices.sn = {1, 2, 1, 1};
  const std::shared_ptr<Tensor>& out = model.Feature("out");
  ASSERT_NE(out->attributes->stage_dim_a.h, 0u);
  TensorSramAllocation& place = result.allocations.at(out.get());
  const uint32_t h = model.march->slice_height;
  place.sram_ranges[0] = SramRange(place.sram_ranges[0].slice_width, h, place.sram_ranges[0].slice_id, 0, 6 * h);
  T4<uint32_t> tile_rows = out->GetAlignedDim();
  tile_rows.h = 4;
  result.peak_requirements[out.get()] = tile_rows;
  const auto second_tile = [&] {
    std::shared_ptr<Inst> conv = model.insts[0]->Clone();
    conv->inputs[0] = model.Feature("in")->CreateChild(Roi({0, 4, 0, 0}, {1, 4, 8, 32}));
    conv->outputs[0] = out->CreateChild(Roi({0, 4, 0, 0}, {1, 4, 8, 64}));
    conv->SetOutputWrittenRoi(Roi({0, 4, 0, 0}, {1, 4, 8, 64}));
    return conv;
  };

  LayerGroup::TryAllocationResult bound_only = result;
  bound_only.choices.share_conv_fin = 0;
  TileTensorMap kept;
  const auto bound = PlaceInstOperands(*model.group, second_tile(), bound_only, kept);
  ASSERT_EQ(bound.size(), 1u);
  const SramPosition want = bound[0]->outputs[0]->sram_position;
  Tensor rolled = *bound[0]->outputs[0];
  PlaceTensorInSramRange(*model.march, rolled, place.sram_ranges[0], place.sram_positions[0]);
  ASSERT_FALSE(rolled.sram_position == want) << "the tile's bound view is not at the range's start";

  const auto placed = PlaceInstOperands(*model.group, second_tile(), result, kept);
  ASSERT_EQ(placed.size(), 1u);
  const auto& bundle = dynamic_cast<const BundleInst&>(*placed[0]);
  ASSERT_EQ(bundle.inner_insts.size(), 2u);
  for (const auto& half : bundle.inner_insts) {
    EXPECT_EQ(half->outputs[0]->sram_range, place.sram_ranges[0]) << half->name;
    EXPECT_TRUE(half->outputs[0]->sram_position == want) << half->name;
  }
}

// A convolution whose weights have two copies, one per half: in a group that fuses it with other
// ungrouped convolutions both modules run it at once as one bundle when every other operand of one
// half lies apart from the other half's (the one input is read by both together), else it stays
// two convolutions over the copies, which the scheduler runs one after the other as both read the
// one input. Where the trial schedules its instructions it stays two as well beside a depthwise
// convolution, alone in its group or with a 1 x 1 window; a trial in program order (-O0), or one
// whose choices bundle the halves wherever they lie apart, bundles it there too, but never the two
// halves of a depthwise convolution.
TEST(PlaceInstOperandsTest, ADualWeightMakesABundleWhereTheHalvesLieApart) {
  struct Case {
    const char* name;
    bool depthwise;
    bool fused;
    bool depthwise_next;
    uint32_t window;
    bool second_copy_on_output;  // the weights' second copy moved onto the output's first half
    bool in_program_order;       // the trial schedules no instructions
    bool bundle_everywhere;      // the choices bundle the halves wherever they lie apart
    bool bundle;
  };
  const Case kCases[] = {
      {"fused, apart", false, true, false, 3, false, false, false, true},
      {"fused, second copy on the first half's output", false, true, false, 3, true, false, false, false},
      {"alone in its group", false, false, false, 3, false, false, false, false},
      {"fused beside a depthwise convolution", false, true, true, 3, false, false, false, false},
      {"fused, a 1 x 1 window", false, true, false, 1, false, false, false, false},
      {"depthwise, fused", true, true, false, 3, false, false, false, false},
      {"in program order, alone in its group", false, false, false, 3, false, true, false, true},
      {"in program order, a 1 x 1 window alone", false, false, false, 1, false, true, false, true},
      {"in program order, fused beside a depthwise convolution", false, true, true, 3, false, true, false, true},
      {"in program order, second copy on the first half's output", false, false, false, 3, true, true, false, false},
      {"in program order, depthwise", true, false, false, 3, false, true, false, false},
      {"bundled wherever apart, alone in its group", false, false, false, 3, false, false, true, true},
      {"bundled wherever apart, a 1 x 1 window", false, true, false, 1, false, false, true, true},
      {"bundled wherever apart, beside a depthwise convolution", false, true, true, 3, false, false, true, true},
      {"bundled wherever apart, second copy on the first half's output", false, false, false, 3, true, false, true,
       false},
      {"bundled wherever apart, depthwise", true, false, false, 3, false, false, true, false},
  };
  for (const Case& c : kCases) {
    BroadcastModel model(64, c.depthwise, c.fused, c.depthwise_next, c.window);
    const Tensor* weight = model.insts[0]->inputs[1].get();
    LayerGroup::TryAllocationResult result = SharedConvPlaces(model, {weight}, c.depthwise);
    result.choices.enable_inst_sched = c.in_program_order ? 0 : 1;
    result.choices.bundle_dual_halves = c.bundle_everywhere ? 1 : 0;
    TensorSramAllocation& copies = result.allocations.at(weight);
    if (c.second_copy_on_output) {
      const SramRange& out = result.allocations.at(model.Feature("out").get()).sram_ranges[0];
      const SramRange& second = copies.sram_ranges[1];
      copies.sram_ranges[1] = SramRange(second.slice_width, second.slice_height, out.slice_id, 0, second.size);
      copies.sram_positions[1] = SramPosition(static_cast<int32_t>(out.slice_id), 0);
    }
    std::shared_ptr<Inst> conv = model.insts[0]->Clone();
    conv->core_id = 0;
    TileTensorMap kept;
    const auto placed = PlaceInstOperands(*model.group, conv, result, kept);
    std::vector<std::shared_ptr<Inst>> halves = placed;
    if (c.bundle) {
      ASSERT_EQ(placed.size(), 1u) << c.name;
      ASSERT_EQ(placed[0]->GetType(), BUNDLE) << c.name;
      const auto& bundle = dynamic_cast<const BundleInst&>(*placed[0]);
      EXPECT_EQ(bundle.bundle_mode_, 1) << c.name;
      EXPECT_EQ(bundle.core_id, 0) << c.name << ": the bundle runs on its convolution's core";
      halves = bundle.inner_insts;
      ASSERT_EQ(halves.size(), 2u) << c.name;
      EXPECT_EQ(dynamic_cast<const ConvInst&>(*halves[0]).conv_selector, CONV_A) << c.name;
      EXPECT_EQ(dynamic_cast<const ConvInst&>(*halves[1]).conv_selector, CONV_B) << c.name;
    } else {
      ASSERT_EQ(placed.size(), 2u) << c.name;
      for (const auto& half : placed) EXPECT_EQ(half->GetType(), CONV) << c.name;
    }
    EXPECT_EQ(halves[0]->inputs[1]->sram_range, copies.sram_ranges[0]) << c.name;
    EXPECT_EQ(halves[1]->inputs[1]->sram_range, copies.sram_ranges[1]) << c.name;
    EXPECT_EQ(halves[0]->GetOutputWrittenRoi().size.c + halves[1]->GetOutputWrittenRoi().size.c, 64u) << c.name;
  }
}

TEST(PlaceInstOperandsTest, ADepthwiseConvolutionSharesOnlyAHalvableInput) {
  for (const bool halvable : {false, true}) {
    BroadcastModel model(64, true);
    LayerGroup::TryAllocationResult result = SharedConvPlaces(model, {}, halvable);
    TileTensorMap kept;
    const auto placed = PlaceInstOperands(*model.group, model.insts[0]->Clone(), result, kept);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0]->GetType() == BUNDLE, halvable) << halvable;
    if (halvable) {
      EXPECT_EQ(dynamic_cast<const BundleInst&>(*placed[0]).bundle_mode_, 0);
    }
  }
}

TEST(PlaceInstOperandsTest, WithoutSharedConvolutionsOperandsAreOnlyBound) {
  BroadcastModel model(64);
  LayerGroup::TryAllocationResult result = SharedConvPlaces(model, {});
  result.choices.share_conv_fin = 0;
  TileTensorMap kept;
  const std::shared_ptr<Inst> conv = model.insts[0]->Clone();
  const auto placed = PlaceInstOperands(*model.group, conv, result, kept);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0], conv);
  EXPECT_EQ(conv->inputs[0]->sram_range, result.allocations.at(model.Feature("in").get()).sram_ranges[0]);
}

TEST(PlaceInstOperandsTest, ALargeGlobalPoolingAddressesItsOwnOperands) {
  // A tile's copy of a pooling over the convolution's output that writes the partial sum: both
  // operands are bound to their roots' places, and the pooling alone is returned.
  BroadcastModel model(64);
  LayerGroup::TryAllocationResult result = SharedConvPlaces(model, {});
  const std::shared_ptr<Tensor> out = model.Feature("out");
  auto pooled = model.Feature("pooled", {1, 1, 1, 64});
  pooled->attributes->layout = out->attributes->layout;
  pooled->attributes->min_sram_layout_alignment = out->attributes->min_sram_layout_alignment;
  auto pooling = std::make_shared<testing::TileInst>(POOLING, "gp_H0/2", std::vector{out}, std::vector{pooled});
  pooling->large_global_pooling = true;
  TensorSramAllocation& place = result.allocations[pooled.get()];
  place.sram_ranges.emplace_back(2, model.march->slice_height, 40, 0, model.march->slice_height);
  place.sram_positions.emplace_back(40, 0);
  TileTensorMap kept;
  const auto placed = PlaceInstOperands(*model.group, pooling, result, kept);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0], pooling);
  EXPECT_EQ(pooling->inputs[0]->sram_range, result.allocations.at(out.get()).sram_ranges[0]);
  EXPECT_EQ(pooling->outputs[0]->sram_range, place.sram_ranges[0]);
}

TEST(PlaceInstOperandsDeathTest, UnplacedTensorsAndUnsharedDualCopies) {
  BroadcastModel model(64);
  LayerGroup::TryAllocationResult result = SharedConvPlaces(model, {});
  result.choices.share_conv_fin = 0;
  result.allocations.erase(model.Feature("in").get());
  TileTensorMap kept;
  EXPECT_DEATH(PlaceInstOperands(*model.group, model.insts[0]->Clone(), result, kept), "Invalid sram address.");
}

TEST(V31BroadcastConvTest, TheWholeTrialSchedulesEveryPlan) {
  // Normal and depthwise convolutions whose C-offset halves run on both units: the trial allocates,
  // generates and schedules; a convolution alone leaves it on either unit, a bundle's halves on
  // their own.
  struct Case {
    uint32_t channels;
    uint32_t c;
    bool depthwise;
  };
  for (const Case& c : {Case{64, 2, false}, Case{96, 3, false}, Case{320, 4, false}, Case{96, 2, true}}) {
    BroadcastModel model(c.channels, c.depthwise);
    const LayerGroup::TryAllocationResult result = model.group->TryCompile(model.BroadcastChoices(c.c), false);
    const std::string name = std::to_string(c.channels) + (c.depthwise ? " depthwise" : "");
    ASSERT_EQ(result.status_code, LayerGroup::SUCCESS) << name;
    EXPECT_NE(result.cycles, LayerGroup::TryAllocationResult::kUnset) << name;
    EXPECT_NE(result.run_info, nullptr) << name;
    size_t convs = 0;
    for (const auto& inst : result.generated_insts) {
      const auto selector = [](const Inst& conv) { return static_cast<const ConvInst&>(conv).conv_selector; };
      if (inst->GetType() == CONV) {
        ++convs;
        EXPECT_EQ(selector(*inst), CONV_ANY) << name << " " << inst->name;
        // A range alone is assembled as it stands: its views hold the groups it declares.
        EXPECT_TRUE(static_cast<const ConvInst&>(*inst).ChannelsHoldGroupNumber()) << name << " " << inst->name;
      }
      if (inst->GetType() == BUNDLE) {
        // A bundle's halves stay on their units.
        ASSERT_EQ(inst->inner_insts.size(), 2u) << name;
        convs += 2;
        EXPECT_EQ(selector(*inst->inner_insts[0]), CONV_A) << name << " " << inst->name;
        EXPECT_EQ(selector(*inst->inner_insts[1]), CONV_B) << name << " " << inst->name;
      }
    }
    EXPECT_GE(convs, 2u) << name;
  }
}

TEST(V31BroadcastConvTest, TheUnitsOfAnOutputKeptInSramStartInTheirOwnHalves) {
  // An output kept whole in SRAM sits in one range whose halves lie in distinct slice groups, and
  // unit A's ranges write the first half while unit B's write the second. Where the first of unit
  // B's channels lies in the first half (here, where the layout puts channel blocks side by side
  // in rows, whatever the count), a trial that runs would start both units on one slice: it must
  // take another plan or refuse.
  for (const uint32_t channels : {64u, 104u, 128u, 160u, 192u, 256u, 320u}) {
    for (const uint32_t c : {2u, 3u}) {
      BroadcastModel model(channels);
      model.group->contained_tensors_.insert(model.Feature("out").get());
      const LayerGroup::TryAllocationResult result = model.group->TryCompile(model.BroadcastChoices(c), false);
      const std::string name = std::to_string(channels) + " channels, " + std::to_string(c) + " ranges";
      if (result.status_code != LayerGroup::SUCCESS) continue;
      const TensorSramAllocation& out = result.allocations.at(model.Feature("out").get());
      ASSERT_EQ(out.sram_ranges.size(), 1u) << name;
      const SramRange& range = out.sram_ranges[0];
      const int64_t boundary = int64_t{range.slice_offset} + range.size / 2;
      const auto row_of = [&](const Inst& conv) {
        const SramPosition& p = conv.outputs[0]->sram_position;
        return (int64_t{p.slice_id} - range.slice_id) / range.slice_width * range.slice_height + p.slice_offset;
      };
      for (const auto& inst : result.generated_insts) {
        if (inst->GetType() != BUNDLE) continue;
        ASSERT_EQ(inst->inner_insts.size(), 2u) << name;
        EXPECT_LT(row_of(*inst->inner_insts[0]), boundary) << name << " " << inst->name;
        EXPECT_GE(row_of(*inst->inner_insts[1]), boundary) << name << " " << inst->name;
      }
    }
  }
}

TEST(V31BroadcastConvTest, LoadBoundRangesTakeSeveralUnits) {
  // A 1 x 1 convolution over 8 x 8 computes a unit of 32 filters in less time than the weights of
  // it load, each load with its fixed start: the trial cuts the ten units into fewer ranges, the
  // weights of each one load, and the group's schedule ends sooner than in ranges of one unit.
  BroadcastModel model(320);
  const LayerGroup::TryAllocationResult result = model.group->TryCompile(model.BroadcastChoices(4), false);
  ASSERT_EQ(result.status_code, LayerGroup::SUCCESS);
  size_t weight_loads = 0;
  for (const auto& inst : result.generated_insts) {
    if (inst->GetType() == LOAD && inst->name.rfind("Load_w_", 0) == 0) ++weight_loads;
  }
  EXPECT_LT(result.choices.sn.c, 10u) << "a range of each unit of 32 filters";
  EXPECT_EQ(weight_loads, result.choices.sn.c) << "one weight load per range";

  BroadcastModel alike(320);
  Allocated ones = Allocate(alike, alike.BroadcastChoices(10), true);
  ASSERT_FALSE(ones.result.allocations.empty());
  ones.result.choices.sn.c = 10;
  alike.group->ScheduleBroadcastConv(ones.result,
                                     alike.group->GenerateBroadcastConvCode(ones.result, {1, 1, 1, 1, 1}, 32, 5, 0));
  ASSERT_NE(ones.result.cycles, LayerGroup::TryAllocationResult::kUnset);
  EXPECT_LT(result.cycles, ones.result.cycles);
}

}  // namespace
}  // namespace qxdk
