// Timing of a second-generation trial (V31LayerGroup::TryCompile) of a chain of 16 convolutions,
// tiled, allocated, generated and scheduled, against the work it cannot avoid, measured in the
// same run on the same tensors and instructions: one position assignment of its peaks and one
// schedule of its generated instructions (the target: within 3 times their sum).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/slot_tracker/schedule_result.h"
#include "backend/slot_tracker/slice_group_width.h"
#include "backend/sram_allocator.h"
#include "bench/ratio_main.h"
#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "isa/assembler.h"
#include "isa/binst.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk {
namespace {

constexpr uint32_t kConvolutions = 16;

std::shared_ptr<Tensor> MakeTensor(const std::string& name, int32_t kind, const T4<uint32_t>& dims,
                                   uint32_t element_type = ELEMENT_TYPE_INT8) {
  auto t = Tensor::Create(name, kind, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->attributes->layout = element_type == ELEMENT_TYPE_INT32 ? LAYOUT_NCHW_8C : LAYOUT_NHWC_32C;
  const T4<uint32_t> block = GetLayoutBlockShape(t->attributes->layout);
  t->attributes->min_loadstore_alignment = block;
  t->attributes->min_sram_layout_alignment = block;
  t->attributes->stage_dim_a = block;
  return t;
}

// An assembler that makes no check instructions and assembles nothing: the schedule alone.
class CheckOnlyAssembler : public Assembler {
 public:
  std::shared_ptr<CheckInst> MakeCheck(const std::shared_ptr<Inst>&) const override { return nullptr; }
  std::shared_ptr<BInst> MakeNop() const override { QXDK_NOT_IMPLEMENTED("benchmark"); }
  std::shared_ptr<BInst> MakeReturn() const override { QXDK_NOT_IMPLEMENTED("benchmark"); }
  BInstList AssembleInst(const MarchConfig&, const CompilerOptions&, const RegisterIndexMap&,
                         const Inst&) const override {
    QXDK_NOT_IMPLEMENTED("benchmark");
  }
  BInstList AssembleInsts(const MarchConfig&, const BInstList&, const WorkaroundBuffers&,
                          const RegisterIndexMap&) const override {
    QXDK_NOT_IMPLEMENTED("benchmark");
  }
  WorkaroundBuffers GetWorkaroundBuffers(const MarchConfig&, const CompilerOptions&) const override {
    QXDK_NOT_IMPLEMENTED("benchmark");
  }
};

// f0 -> conv -> f1 -> ... -> f16 over 1x16x8x32 features, each convolution 1x1 with its own
// weight and bias, f16 the model output.
struct Trial {
  Trial() : march(testing::MakeTestMarch(kMarchV31)), allocator(MakeSramAllocator(march.get())) {
    const T4<uint32_t> dims{1, 16, 8, 32};
    std::shared_ptr<Tensor> in = MakeTensor("f0", kTensorFeature, dims);
    for (uint32_t i = 0; i < kConvolutions; ++i) {
      const std::string n = std::to_string(i + 1);
      std::shared_ptr<Tensor> out = MakeTensor("f" + n, kTensorFeature, dims);
      insts.push_back(MakeConvInst("conv" + n, in, MakeTensor("w" + n, kTensorWeight, {32, 1, 1, 32}),
                                   MakeTensor("b" + n, kTensorBias, {1, 1, 1, 32}, ELEMENT_TYPE_INT32), nullptr, out,
                                   {1, 1}, {0, 0}, {1, 1}, 1));
      in = out;
    }
    in->SetAsModelOutput();
    for (const auto& inst : insts) inst->pe_number = 1;
    group = MakeLayerGroup(march.get(), &context, allocator, std::make_shared<LayerGroupRunInfo>(), nullptr, insts, 0,
                           kConvolutions - 1, "lg", true, 1, {});
    choices.sn = {1, 1, 1, 1};
    choices.enable_evaluate_cycles = 1;
    choices.enable_inst_sched = 1;
  }

  std::unique_ptr<MarchConfig> march;
  std::shared_ptr<SramAllocator> allocator;
  CheckOnlyAssembler assembler;
  SchedulingContext context{assembler};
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
  for (auto _ : state) {
    LayerGroup::TryAllocationResult result = t.group->TryCompile(t.choices, false);
    if (result.status_code != LayerGroup::SUCCESS) state.SkipWithError("the trial failed");
    benchmark::DoNotOptimize(result.cycles);
  }
}
BENCHMARK(BM_TryCompile)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The reference: one position assignment of the trial's peaks on a clone of the begin allocation
// and one schedule of the trial's generated instructions (clone, copies and clones of the list
// outside the time).
void BM_AssignPositionsAndOneSchedule(benchmark::State& state) {
  Trial& t = TheTrial();
  const LayerGroup::TryAllocationResult trial = t.group->TryCompile(t.choices, false);
  if (trial.status_code != LayerGroup::SUCCESS) state.SkipWithError("the trial failed");
  RoiHSpeedMap speeds;
  for (const auto& [tensor, allocation] : trial.allocations) speeds[tensor] = allocation.roi_h_speed;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<SramAllocator> allocator = t.allocator->Clone();
    LgPeakMap peaks = trial.peak_requirements;
    std::vector<std::shared_ptr<Inst>> insts;
    for (const auto& inst : trial.generated_insts) insts.push_back(inst->Clone());
    state.ResumeTiming();
    TensorSramAllocationMap allocations = allocator->AssignPositions(*t.group, t.choices, peaks, speeds, false);
    if (allocations.empty()) state.SkipWithError("nothing was placed");
    ScheduleResult scheduled;
    ComputeSliceGroupWidth(scheduled, *t.march, t.context, std::move(insts));
    benchmark::DoNotOptimize(scheduled.cycles);
  }
}
BENCHMARK(BM_AssignPositionsAndOneSchedule)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"V31LayerGroup::TryCompile of 16 convolutions vs one AssignPositions and one schedule of its code",
        "BM_TryCompile/repeats:5", "BM_AssignPositionsAndOneSchedule/repeats:5", 3.0}});
}
