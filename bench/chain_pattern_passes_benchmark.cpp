// Timing of the change-view and transpose chain recognition and of the V31 transpose folding over
// 20,000 instructions holding 2,000 matching chains, each against one CollectUniqueTensors walk
// of the same graph measured in the same run (the target: within 60 walks).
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
#include "pass/lowering/inst_factories.h"
#include "pass/passes.h"

namespace qxdk {
namespace {

constexpr size_t kInsts = 20000;
constexpr size_t kChains = 2000;

using bench::StepInst;

std::shared_ptr<Tensor> Feature(const std::vector<uint32_t>& dims) {
  auto t = Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector(dims);
  return t;
}

std::shared_ptr<TransposeInst> Transpose(const std::shared_ptr<Tensor>& in, const std::vector<uint32_t>& perm,
                                         const std::vector<uint32_t>& out_dims) {
  auto t = MakeTransposeInst("transpose", in, Feature(out_dims));
  t->SetPerm(perm);
  return t;
}

// Blocks of ten: steps, then a chain. `fold` false: the three-instruction chain (0,3,1,2), a
// regrouping view, (0,1,3,2) that the recognition rewrites into two views; `fold` true: two
// transposes (0,2,3,1) and (0,3,1,2) that fold into one identity and become a move.
std::vector<std::shared_ptr<Inst>> MakeGraph(bool fold) {
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(kInsts);
  std::shared_ptr<Tensor> prev = Feature({1, 4, 6, 8});
  prev->SetFeatureType(kFeatureModelInput);
  const size_t chain = fold ? 2 : 3;
  while (insts.size() < kInsts) {
    for (size_t i = 0; i < 10 - chain; ++i) {
      auto out = Feature({1, 4, 6, 8});
      insts.push_back(std::make_shared<StepInst>(prev, out));
      prev = out;
    }
    if (fold) {
      insts.push_back(Transpose(prev, {0, 2, 3, 1}, {1, 6, 8, 4}));
      insts.push_back(Transpose(insts.back()->outputs[0], {0, 3, 1, 2}, {1, 4, 6, 8}));
    } else {
      insts.push_back(Transpose(prev, {0, 3, 1, 2}, {1, 8, 4, 6}));
      auto regrouped = Feature({1, 2, 4, 24});
      insts.push_back(MakeChangeViewInst("view", insts.back()->outputs[0], regrouped, 7));
      insts.push_back(Transpose(regrouped, {0, 1, 3, 2}, {1, 2, 24, 4}));
    }
    prev = insts.back()->outputs[0];
  }
  return insts;
}

void BM_CollectUniqueTensors(benchmark::State& state) { bench::TimeTensorWalk(state, MakeGraph(state.range(0) != 0)); }
BENCHMARK(BM_CollectUniqueTensors)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

template <typename PassClass>
void RunPassOnFreshGraphs(benchmark::State& state, bool fold) {
  V31Config march(kMarchV31);
  CompilerOptions options;
  PassClass pass;
  for (auto _ : state) {
    state.PauseTiming();
    pass::PassManager pm(&march, &options, MakeGraph(fold), nullptr);
    state.ResumeTiming();
    pass.Run(pm);
    if (pm.insts_.size() != kInsts - kChains || pm.num_changes_ < kChains) {
      state.SkipWithError("the pass did not rewrite every chain");
    }
    benchmark::DoNotOptimize(pm.insts_.data());
  }
}

void BM_RecognizeChangviewTransposePattern(benchmark::State& state) {
  RunPassOnFreshGraphs<pass::PassRecognizeChangviewTransposePattern>(state, false);
}
BENCHMARK(BM_RecognizeChangviewTransposePattern)->Unit(benchmark::kMillisecond);

void BM_MergeTransposeAndChangeView(benchmark::State& state) {
  RunPassOnFreshGraphs<pass::MergeTransposeAndChangeView>(state, true);
}
BENCHMARK(BM_MergeTransposeAndChangeView)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"chain pattern recognition vs one tensor walk",
                                          "BM_RecognizeChangviewTransposePattern", "BM_CollectUniqueTensors/0", 60.0},
                                         {"V31 transpose folding vs one tensor walk", "BM_MergeTransposeAndChangeView",
                                          "BM_CollectUniqueTensors/1", 60.0}});
}
