// Cost per combination of the valid layout combinations of an int8 concatenation with 16 inputs
// (2^17 combinations) against one with 8 inputs (2^9) in the same run (the target: at most twice).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/ratio_main.h"
#include "inst/view_insts.h"
#include "march/q7q7a_config.h"

namespace qxdk {
namespace {

std::shared_ptr<Inst> Int8Concat(uint32_t inputs) {
  std::vector<std::shared_ptr<Tensor>> ins;
  for (uint32_t i = 0; i < inputs; ++i) {
    auto t = Tensor::CreateFeature("in", ELEMENT_TYPE_INT8);
    t->SetDefaultDimVectorMapper(false);
    t->SetRealDimVector({1, 8, 8, 8});
    ins.push_back(t);
  }
  return std::make_shared<ConcatSplitInst>("concat", 3, ins);
}

void BM_ConcatCombinations(benchmark::State& state) {
  const Q7Q7AConfig velna(false);
  const std::shared_ptr<Inst> concat = Int8Concat(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    const auto combinations = velna.GetValidLayoutCombinations(*concat, {});
    if (combinations.size() != 2) state.SkipWithError("a concatenation keeps its two all-equal combinations");
    benchmark::DoNotOptimize(combinations.size());
  }
}
BENCHMARK(BM_ConcatCombinations)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  // Per combination: 2^17 for 16 inputs and the output, 2^9 for 8.
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"per combination, 16 inputs vs 8", "BM_ConcatCombinations/16",
                                          "BM_ConcatCombinations/8", 2.0, 131072.0, 512.0}});
}
