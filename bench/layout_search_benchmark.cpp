// The second-generation layout search on chains of 2,000 and 4,000 Insts with six layout
// combinations each, and the first-generation layout selection on chains of 1,000 and 2,000 moves
// (the rule of a move passes its sets from one side to the other): the cost per Inst must not grow
// with the chain.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/ratio_main.h"
#include "common/tqf_base.h"
#include "compiler/layout/first_generation_layouts.h"
#include "compiler/layout/layout_search.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_code.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"

namespace qxdk {
namespace {

// Every Inst of the chain (six combinations) reads in 3, 4 or 5 and writes in 3 or 4; a direct reorder between any
// two of 3, 4 and 5 costs 5, more than any difference of Inst cycles, so the chain needs none.
class ChainMarch : public V31Config {
 public:
  ChainMarch() : V31Config(kMarchV31) {}

  // Every layout of 3 to 5 (4 to 5 for a chain output) is a candidate; the pseudo reorder of
  // the cost table may turn any of 3, 4 and 5 into another.
  TensorLayoutMap GetCandidateLayouts(const Inst& inst, uint8_t, const TensorLayoutMap&,
                                      const std::vector<std::shared_ptr<Inst>>&) const override {
    TensorLayoutMap map;
    map[inst.inputs[0].get()] = {3, 4, 5};
    map[inst.outputs[0].get()] = inst.name == "reorder" ? std::set<uint32_t>{3, 4, 5} : std::set<uint32_t>{3, 4};
    return map;
  }
  TensorLayoutMap GetConditionalLayouts(const Inst&, const TensorLayoutMap&) const override { return {}; }
  ReorderCostCallback QueryReorderMap(uint32_t, uint32_t, uint32_t) const override {
    return [](const T4<uint32_t>&) { return uint64_t{5}; };
  }
  std::shared_ptr<TQFBase> EvaluateInstPerformance(const Inst& inst) const override {
    auto record = std::make_shared<TQFBase>();
    record->cost = 1 + (inst.inputs[0]->GetLayout() * 2 + inst.outputs[0]->GetLayout()) % 3;
    return record;
  }
  std::set<std::vector<uint32_t>, LCCompare> GetValidOrderCombinations(const Inst&) const override { return {}; }
  uint32_t GetFeatureLayoutSeries(uint32_t layout) const override { return layout; }
  uint32_t GetLayoutBySeries(uint32_t series, uint32_t) const override { return series; }
  std::set<uint32_t> DetermineModelIOLayouts(const Tensor& tensor, const CompilerOptions&,
                                             const std::vector<std::shared_ptr<Inst>>&) const override {
    if (tensor.IsModelInput()) return {3, 4, 5};
    return {};
  }
};

std::shared_ptr<Tensor> Feature(const std::string& name) {
  std::shared_ptr<Tensor> t = Tensor::CreateDefaultFeature(name);
  t->SetDefaultDimVectorMapper(true);
  t->SetRealDim({1, 8, 8, 16});
  return t;
}

std::vector<std::shared_ptr<Inst>> Chain(int64_t length) {
  std::vector<std::shared_ptr<Inst>> insts;
  std::shared_ptr<Tensor> previous = Feature("in");
  previous->attributes->region = kFeatureModelInput;
  for (int64_t i = 0; i < length; ++i) {
    std::shared_ptr<Tensor> next = Feature("t" + std::to_string(i));
    insts.push_back(MakeMoveTensorInst("i" + std::to_string(i), previous, next));
    previous = next;
  }
  return insts;
}

void BM_SearchDataLayouts(benchmark::State& state) {
  const ChainMarch march;
  const CompilerOptions options;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::shared_ptr<Inst>> insts = Chain(state.range(0));
    state.ResumeTiming();
    SearchDataLayouts(march, options, insts);
    benchmark::DoNotOptimize(insts.data());
    state.PauseTiming();
    if (insts.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("the chain got reorders");
    insts.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SearchDataLayouts)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

// Every move reads in 3, 4 or 5 and writes in 3 or 4; the march's own rule for moves narrows the
// chain from both ends, and the open sets are fixed one by one at the end.
class FirstGenerationChainMarch : public Q7Q7AConfig {
 public:
  FirstGenerationChainMarch() : Q7Q7AConfig(false) {}

  TensorLayoutMap GetCandidateLayouts(const Inst& inst, uint8_t, const TensorLayoutMap&,
                                      const std::vector<std::shared_ptr<Inst>>&) const override {
    TensorLayoutMap map;
    map[inst.inputs[0].get()] = {3, 4, 5};
    map[inst.outputs[0].get()] = {3, 4};
    return map;
  }
  std::set<uint32_t> DetermineModelIOLayouts(const Tensor& tensor, const CompilerOptions&,
                                             const std::vector<std::shared_ptr<Inst>>&) const override {
    if (tensor.IsModelInput()) return {3, 4, 5};
    return {};
  }
};

void BM_SelectFirstGenerationLayouts(benchmark::State& state) {
  const FirstGenerationChainMarch march;
  const CompilerOptions options;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::shared_ptr<Inst>> insts = Chain(state.range(0));
    state.ResumeTiming();
    SelectFirstGenerationLayouts(march, options, insts);
    benchmark::DoNotOptimize(insts.data());
    state.PauseTiming();
    if (insts.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("the chain got conversions");
    insts.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SelectFirstGenerationLayouts)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"4,000-Inst chain vs 2,000-Inst chain", "BM_SearchDataLayouts/4000", "BM_SearchDataLayouts/2000", 2.5},
       {"first generation: 2,000-move chain vs 1,000-move chain", "BM_SelectFirstGenerationLayouts/2000",
        "BM_SelectFirstGenerationLayouts/1000", 2.5}});
}
