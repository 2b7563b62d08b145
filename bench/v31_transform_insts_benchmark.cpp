// Timing of V31Config::TransformInsts over 5,000 channel shuffles against a loop that makes the
// same slice fills directly, from a plan read off one lowering beforehand (the target: within 3
// times the direct loop).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "runtime/layout_table.h"

namespace qxdk {
namespace {

constexpr size_t kInsts = 5000;

using InstList = std::vector<std::shared_ptr<Inst>>;

std::shared_ptr<Tensor> Feature(const std::string& name, const T4<uint32_t>& dims) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->attributes->layout = LAYOUT_NHCW_256W;
  return t;
}

// Channel orders of 16 channels: four runs reversed, two halves swapped, every other pair.
const std::vector<int32_t> kOrders[] = {
    {12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3},
    {8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7},
    {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13},
};

// A chain of shuffles, each reading the previous one's output; every third writes only half of
// its output channels.
InstList MakeInsts() {
  InstList insts;
  insts.reserve(kInsts);
  const T4<uint32_t> dims(1, 8, 256, 16);
  std::shared_ptr<Tensor> prev = Feature("in", dims);
  for (size_t i = 0; i < kInsts; ++i) {
    const std::string id = std::to_string(i);
    auto out = Feature("t" + id, dims);
    auto shuffle = std::make_shared<ShuffleInst>("shuffle" + id, prev, out, kOrders[i % 3]);
    if (i % 3 == 2) shuffle->SetOutputWrittenRoi(Roi({0, 0, 0, 4}, {1, 8, 256, 8}));
    shuffle->core_id = 0;
    shuffle->segment_id = 0;
    insts.push_back(shuffle);
    prev = out;
  }
  return insts;
}

// One slice fill as the lowering made it.
struct PlannedFill {
  std::string name;
  std::vector<std::shared_ptr<Tensor>> inputs;
  std::shared_ptr<Tensor> output;
  T4<int32_t> begin, end, step, output_begin, output_end, output_step;
  int32_t work_mode = 0;
  Roi written;
  Roi reference;
  Inst* origin = nullptr;
};

std::vector<PlannedFill> PlanFrom(const InstList& lowered) {
  std::vector<PlannedFill> plan;
  plan.reserve(lowered.size());
  for (const auto& inst : lowered) {
    const auto& f = dynamic_cast<const SliceFillInst&>(*inst);
    PlannedFill p;
    p.name = f.name;
    p.inputs = f.inputs;
    p.output = f.outputs.at(0);
    p.begin = f.begin_;
    p.end = f.end_;
    p.step = f.step_;
    p.output_begin = f.output_begin_;
    p.output_end = f.output_end_;
    p.output_step = f.output_step_;
    p.work_mode = f.work_mode_;
    p.written = f.written_roi;
    p.reference =
        Roi(f.written_roi.coord + f.written_margin_begin,
            (f.written_roi.OuterEndCoord() - f.written_margin_end - f.written_roi.coord - f.written_margin_begin)
                .ToUnsigned());
    p.origin = f.original_inst.get();
    plan.push_back(std::move(p));
  }
  return plan;
}

InstList MakeDirectly(const std::vector<PlannedFill>& plan) {
  InstList result;
  result.reserve(plan.size());
  for (const PlannedFill& p : plan) {
    auto fill = MakeSliceFillInst(p.name, p.inputs, {p.output}, p.begin, p.end, p.step, p.output_begin, p.output_end,
                                  p.output_step);
    fill->work_mode_ = p.work_mode;
    fill->SetOutputWrittenRoi(p.written, p.reference);
    fill->SetOriginalInst(p.origin);
    result.push_back(std::move(fill));
  }
  return result;
}

const V31Config& Config() {
  static const V31Config config(kMarchV31);
  return config;
}

void BM_TransformInsts(benchmark::State& state) {
  const InstList insts = MakeInsts();
  for (auto _ : state) {
    InstList lowered = Config().TransformInsts(insts);
    benchmark::DoNotOptimize(lowered.data());
    // Releasing the lowered list is not lowering: it runs untimed, on both sides alike.
    state.PauseTiming();
    lowered.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TransformInsts)->Unit(benchmark::kMillisecond);

void BM_MakeSliceFillsDirectly(benchmark::State& state) {
  const InstList insts = MakeInsts();
  const std::vector<PlannedFill> plan = PlanFrom(Config().TransformInsts(insts));
  for (auto _ : state) {
    InstList made = MakeDirectly(plan);
    benchmark::DoNotOptimize(made.data());
    state.PauseTiming();
    made.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MakeSliceFillsDirectly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"V31 TransformInsts over 5000 shuffles vs the same slice fills made directly",
                                          "BM_TransformInsts", "BM_MakeSliceFillsDirectly", 3.0}});
}
