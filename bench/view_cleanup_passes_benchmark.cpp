// Timing of common-subexpression elimination and of the removal of useless views over 20,000
// instructions (one in ten a twin of the instruction before it, or a removable view), each
// against one CollectUniqueTensors walk of the same graph measured in the same run (the target:
// within 40 walks).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "bench/step_inst.h"
#include "bench/tensor_walk.h"
#include "march/v31_config.h"
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"

namespace qxdk {
namespace {

constexpr int kInsts = 20000;

using bench::StepInst;

std::shared_ptr<Tensor> Feature() {
  auto t = Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 8, 8, 16});
  return t;
}

// A chain of steps; every tenth Inst is a twin of the step before it (`views` false) or a mode-7
// view that changes no dimension (`views` true).
std::vector<std::shared_ptr<Inst>> MakeGraph(bool views) {
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(kInsts);
  std::shared_ptr<Tensor> prev = Feature();
  prev->SetFeatureType(kFeatureModelInput);
  while (insts.size() < kInsts) {
    if (insts.size() % 10 == 9) {
      if (views) {
        auto out = Feature();
        insts.push_back(MakeChangeViewInst("view", prev, out, 7));
        prev = out;
      } else {
        insts.push_back(std::make_shared<StepInst>(insts.back()->inputs[0], Feature()));
      }
      continue;
    }
    auto out = Feature();
    insts.push_back(std::make_shared<StepInst>(prev, out));
    prev = out;
  }
  return insts;
}

void BM_CollectUniqueTensors(benchmark::State& state) { bench::TimeTensorWalk(state, MakeGraph(state.range(0) != 0)); }
BENCHMARK(BM_CollectUniqueTensors)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

template <typename PassClass>
void RunPassOnFreshGraphs(benchmark::State& state, bool views, size_t want_size) {
  V31Config march(kMarchV31);
  CompilerOptions options;
  PassClass pass;
  // The graph is built, and the previous one freed, outside the timed part: only the pass counts.
  std::unique_ptr<pass::PassManager> pm;
  for (auto _ : state) {
    state.PauseTiming();
    pm.reset();
    pm = std::make_unique<pass::PassManager>(&march, &options, MakeGraph(views), nullptr);
    state.ResumeTiming();
    pass.Run(*pm);
    if (pm->insts_.size() != want_size) state.SkipWithError("the pass did not remove one Inst in ten");
    benchmark::DoNotOptimize(pm->insts_.data());
  }
}

void BM_CommonSubExpElimination(benchmark::State& state) {
  RunPassOnFreshGraphs<pass::PassCommonSubExpElimination>(state, false, kInsts - kInsts / 10);
}
BENCHMARK(BM_CommonSubExpElimination)->Unit(benchmark::kMillisecond);

void BM_RemoveUselessViewInst(benchmark::State& state) {
  RunPassOnFreshGraphs<pass::PassRemoveUselessViewInst>(state, true, kInsts - kInsts / 10);
}
BENCHMARK(BM_RemoveUselessViewInst)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"common-subexpression elimination vs one tensor walk", "BM_CommonSubExpElimination",
        "BM_CollectUniqueTensors/0", 40.0},
       {"useless-view removal vs one tensor walk", "BM_RemoveUselessViewInst", "BM_CollectUniqueTensors/1", 40.0}});
}
