// Timing of a first-generation trial (Q7LayerGroup::TryCompile) of a convolution, element-wise and
// pooling group cut into 1x8x2x2 tiles, against the work it cannot avoid, measured in the same
// run: the requirements of the 40 tiles it asks for and one position assignment of its peaks.
//
// The target is 9 times that. Each trial times a group that has answered none yet (a group
// remembers its answers, and a repeated trial only looks its answer up). Besides the tile
// requirements the trial generates every tile's code to see that it fits its rings and frees it
// again: in a profile of 1.3 ms a trial, instruction destructors (LoadInst, ConvInst,
// ElementwiseInst) take about 11%, LayerGroup::GenerateCode and TileCodeFitsItsRings 9%, the
// ROI inference and alignment of the generated code (Roi::Intersect, Inst::AlignTouchingRois,
// Roi::AlignOutward, ComputeLayoutSteps) most of the rest, and malloc and free 13%. A trial that
// answered from the group's shapes without making the tiles' instructions would come near the
// reference; measured 7.5 to 7.7.
//
// Besides: what the search pays for each successful probe it compares, the trial and the
// figures of its single-core code (LayerGroup::ScheduleInstructions, costs summed), against the
// trial alone in the same run. The scheduling measures the code the trial generated to check its
// rings rather than generating the list again: measured 1.04 (processor time 1.14), against 1.70
// (1.44) when it generated its own. The target is 1.3.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/layer_group/layer_group_tiling.h"
#include "backend/sram_allocator.h"
#include "bench/ratio_main.h"
#include "common/layout_helpers.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

const T4<uint32_t> kSn{1, 8, 2, 2};

std::shared_ptr<Tensor> MakeTensor(const std::string& name, int32_t kind, const T4<uint32_t>& dims,
                                   uint32_t element_type = ELEMENT_TYPE_INT8) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  // As the first generation keeps them: NHWC in blocks of 32 channels, int32 in blocks of 8.
  t->attributes->layout = element_type == ELEMENT_TYPE_INT32 ? LAYOUT_NCHW_8C : LAYOUT_NHWC_32C;
  const T4<uint32_t> block = GetLayoutBlockShape(t->attributes->layout);
  t->attributes->min_loadstore_alignment = block;
  t->attributes->min_sram_layout_alignment = block;
  t->attributes->stage_dim_a = block;
  return t;
}

// A 1x1 convolution, an element-wise operation with its per-channel constants and a 2x2 pooling
// over 1x64x32x64 features, and an instruction after them that reads the pooling's output.
struct Trial {
  Trial() : march(true), allocator(MakeSramAllocator(&march)) {
    const T4<uint32_t> dims{1, 64, 32, 64};
    auto in = MakeTensor("in", kTensorFeature, dims);
    auto a = MakeTensor("a", kTensorFeature, dims);
    auto b = MakeTensor("b", kTensorFeature, dims);
    auto out = MakeTensor("out", kTensorFeature, {1, 32, 16, 64});
    insts.push_back(MakeConvInst("conv", in, MakeTensor("w", kTensorWeight, {64, 1, 1, 64}),
                                 MakeTensor("bias", kTensorBias, {1, 1, 1, 64}, ELEMENT_TYPE_INT32), nullptr, a, {1, 1},
                                 {0, 0}, {1, 1}, 1));
    // A plain convolution, as the lowering leaves it: the trial measures the code of its tiles.
    static_cast<ConvInst&>(*insts.back()).conv_type = NORMAL;
    insts.push_back(MakeElementwiseInst(
        "eltwise", 8,
        {a, MakeTensor("row", kTensorLiteral, {1, 1, 1, 64}), MakeTensor("kernel", kTensorLiteral, {1, 36, 8, 4}),
         MakeTensor("column", kTensorLiteral, {64, 1, 1, 1})},
        b));
    insts.push_back(std::make_shared<PoolingInst>("pool", b, out, HwPair<uint32_t>{2, 2}, HwPair<int32_t>{0, 0},
                                                  HwPair<uint32_t>{2, 2}, 0));
    insts.push_back(MakeElementwiseInst("after", ElementwiseInst::ADD, {out, out},
                                        MakeTensor("next", kTensorFeature, {1, 32, 16, 64})));
    group = MakeGroup();
    choices.sn = kSn;
  }
  /// A group of the four that has answered no trial yet: a group remembers its trials' answers, and
  /// a repeated trial would time the look-up.
  std::shared_ptr<LayerGroup> MakeGroup() {
    return MakeLayerGroup(&march, nullptr, allocator, std::make_shared<LayerGroupRunInfo>(), nullptr, insts, 0, 2, "lg",
                          true, 1, {});
  }

  Q7Q7AConfig march;
  std::shared_ptr<SramAllocator> allocator;
  std::vector<std::shared_ptr<Inst>> insts;
  std::shared_ptr<LayerGroup> group;
  layer_group_choices_t choices;
};

Trial& TheTrial() {
  static Trial trial;
  return trial;
}

void BM_TryCompile(benchmark::State& state) {
  Trial& t = TheTrial();
  std::shared_ptr<LayerGroup> group;
  for (auto _ : state) {
    state.PauseTiming();
    group = t.MakeGroup();  // the last iteration's group goes here, outside the time
    state.ResumeTiming();
    LayerGroup::TryAllocationResult result = group->TryCompile(t.choices, false);
    if (result.status_code != LayerGroup::SUCCESS) state.SkipWithError("the trial failed");
    benchmark::DoNotOptimize(result.allocations.size());
  }
}
BENCHMARK(BM_TryCompile)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A successful probe as the search compares it: the trial, then its figures on one core.
void BM_TryCompileAndSchedule(benchmark::State& state) {
  Trial& t = TheTrial();
  std::shared_ptr<LayerGroup> group;
  for (auto _ : state) {
    state.PauseTiming();
    group = t.MakeGroup();
    state.ResumeTiming();
    LayerGroup::TryAllocationResult result = group->TryCompile(t.choices, false);
    if (result.status_code != LayerGroup::SUCCESS) state.SkipWithError("the trial failed");
    group->ScheduleInstructions(result, true, 1, false, false);
    benchmark::DoNotOptimize(result.cycles);
  }
}
BENCHMARK(BM_TryCompileAndSchedule)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The tiles the trial asks for: the H tiles of the first W column, then every tile.
std::vector<T4<uint32_t>> TrialTiles() {
  std::vector<T4<uint32_t>> tiles;
  for (uint32_t h = 0; h < kSn.h; ++h) tiles.push_back({0, h, 0, 0});
  for (uint32_t n = 0; n < kSn.n; ++n) {
    for (uint32_t c = 0; c < kSn.c; ++c) {
      for (uint32_t w = 0; w < kSn.w; ++w) {
        for (uint32_t h = 0; h < kSn.h; ++h) tiles.push_back({n, h, w, c});
      }
    }
  }
  return tiles;
}

// The reference: the same tile requirements one after another, then one position assignment of
// the trial's peaks and speeds on a clone of the begin allocation (the clone and the copy of the
// peaks outside the time).
void BM_TileRequirementsAndOneAssignment(benchmark::State& state) {
  Trial& t = TheTrial();
  const LayerGroup::TryAllocationResult trial = t.group->TryCompile(t.choices, false);
  if (trial.status_code != LayerGroup::SUCCESS) state.SkipWithError("the trial failed");
  RoiHSpeedMap speeds;
  for (const auto& [tensor, allocation] : trial.allocations) speeds[tensor] = allocation.roi_h_speed;
  const std::vector<T4<uint32_t>> tiles = TrialTiles();
  for (auto _ : state) {
    for (const T4<uint32_t>& tile : tiles) {
      TileRequirements requirements = t.group->CollectTileRequirements(t.choices, tile);
      benchmark::DoNotOptimize(requirements.sram_dims.size());
    }
    state.PauseTiming();
    std::shared_ptr<SramAllocator> allocator = t.allocator->Clone();
    LgPeakMap peaks = trial.peak_requirements;
    state.ResumeTiming();
    TensorSramAllocationMap allocations = allocator->AssignPositions(*t.group, t.choices, peaks, speeds, false);
    if (allocations.empty()) state.SkipWithError("nothing was placed");
    benchmark::DoNotOptimize(allocations.size());
  }
}
BENCHMARK(BM_TileRequirementsAndOneAssignment)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"Q7LayerGroup::TryCompile at 1x8x2x2 vs its 40 tile requirements and one AssignPositions",
        "BM_TryCompile/repeats:5", "BM_TileRequirementsAndOneAssignment/repeats:5", 9.0},
       {"TryCompile and its single-core figures vs TryCompile alone", "BM_TryCompileAndSchedule/repeats:5",
        "BM_TryCompile/repeats:5", 1.3}});
}
