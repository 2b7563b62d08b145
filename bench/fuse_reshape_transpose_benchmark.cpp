// Timing of the fusion of transpose and change-view chains over 20,000 instructions holding 2,000
// fusable chains (a transpose and its inverse), against one CollectUniqueTensors walk of the same
// graph measured in the same run (the target: within 40 walks).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "bench/step_inst.h"
#include "bench/tensor_walk.h"
#include "inst/shape_insts.h"
#include "march/v31_config.h"
#include "pass/passes.h"

namespace qxdk {
namespace {

constexpr int kInsts = 20000;
constexpr int kChains = 2000;

using bench::StepInst;

std::shared_ptr<Tensor> Feature() {
  auto t = Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 8, 4, 16});
  return t;
}

std::shared_ptr<Tensor> Swapped() {
  auto t = Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 4, 8, 16});
  return t;
}

// Steps, with every tenth pair of Insts a transpose swapping H and W and the transpose back.
std::vector<std::shared_ptr<Inst>> MakeGraph() {
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(kInsts);
  std::shared_ptr<Tensor> prev = Feature();
  prev->SetFeatureType(kFeatureModelInput);
  while (insts.size() < kInsts) {
    if (insts.size() % (kInsts / kChains) == 8) {
      auto mid = Swapped();
      auto out = Feature();
      auto there = MakeTransposeInst("there", prev, mid);
      there->SetPermVector({0, 2, 1, 3}, false);
      auto back = MakeTransposeInst("back", mid, out);
      back->SetPermVector({0, 2, 1, 3}, false);
      insts.push_back(there);
      insts.push_back(back);
      prev = out;
      continue;
    }
    auto out = Feature();
    insts.push_back(std::make_shared<StepInst>(prev, out));
    prev = out;
  }
  return insts;
}

void BM_CollectUniqueTensors(benchmark::State& state) { bench::TimeTensorWalk(state, MakeGraph()); }
BENCHMARK(BM_CollectUniqueTensors)->Unit(benchmark::kMillisecond);

void BM_FuseReshapeAndTranspose(benchmark::State& state) {
  V31Config march(kMarchV31);
  CompilerOptions options;
  pass::PassFuseReshapeAndTransposeToAReshape pass;
  for (auto _ : state) {
    state.PauseTiming();
    pass::PassManager pm(&march, &options, MakeGraph(), nullptr);
    state.ResumeTiming();
    pass.Run(pm);
    if (pm.insts_.size() != kInsts - kChains) state.SkipWithError("the pass did not fuse every chain");
    benchmark::DoNotOptimize(pm.insts_.data());
  }
}
BENCHMARK(BM_FuseReshapeAndTranspose)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"reshape and transpose fusion vs one tensor walk",
                                          "BM_FuseReshapeAndTranspose", "BM_CollectUniqueTensors", 40.0}});
}
