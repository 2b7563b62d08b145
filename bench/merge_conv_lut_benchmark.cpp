// Timing of PassMergeConvAndLut over 10,000 pairs of a 16-bit convolution and the lookup table
// that reads its result, against one CollectUniqueTensors walk of the same list measured in the
// same run (the target: within 10 walks). The merge looks the producing convolution up instead of
// searching the list built so far, which would make the pass quadratic.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "bench/tensor_walk.h"
#include "common/lut_attr.h"
#include "inst/conv_insts.h"
#include "inst/lut_insts.h"
#include "march/v31_config.h"
#include "pass/passes.h"

namespace qxdk {
namespace {

constexpr int kPairs = 10000;

std::shared_ptr<Tensor> Feature(uint32_t element_type) {
  auto t = Tensor::CreateFeature("t", element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 8, 32, 16});
  t->SetShift(2);
  return t;
}

std::vector<std::shared_ptr<Inst>> MakePairs() {
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({16, 1, 1, 16});
  auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({1, 1, 1, 16});
  auto table = Tensor::CreateLiteral("table", ELEMENT_TYPE_INT16);
  table->SetChannelDimVectorMapper();
  table->SetRealDimVector({64});
  table->SetEncoded();
  std::vector<std::shared_ptr<Inst>> insts;
  auto prev = Feature(ELEMENT_TYPE_INT8);
  for (int i = 0; i < kPairs; ++i) {
    auto conv_out = Feature(ELEMENT_TYPE_INT16);
    insts.push_back(MakeConvInst("conv", prev, weight, bias, nullptr, conv_out, {1, 1}, {0, 0}, {1, 1}, 1));
    auto lut_out = Feature(ELEMENT_TYPE_INT8);
    auto lut = std::make_shared<LutInst>("lut", conv_out, lut_out, lut::LutAttrV31ConvLut::Create());
    lut->inputs.push_back(table);
    insts.push_back(lut);
    prev = lut_out;
  }
  return insts;
}

const std::vector<std::shared_ptr<Inst>>& Pairs() {
  static const std::vector<std::shared_ptr<Inst>> insts = MakePairs();
  return insts;
}

void BM_CollectUniqueTensors(benchmark::State& state) { bench::TimeTensorWalk(state, Pairs()); }
BENCHMARK(BM_CollectUniqueTensors)->Unit(benchmark::kMillisecond);

// The pass only adds clones; the source list itself is never edited, so every run starts from it.
void BM_MergeConvAndLut(benchmark::State& state) {
  V31Config march(kMarchV31);
  CompilerOptions options;
  pass::PassManager pm(&march, &options, {}, nullptr);
  pass::PassMergeConvAndLut merge;
  for (auto _ : state) {
    pm.insts_ = Pairs();
    pm.num_changes_ = 0;
    merge.Run(pm);
    if (pm.num_changes_ != kPairs) state.SkipWithError("not every pair was merged");
    benchmark::DoNotOptimize(pm.insts_.data());
  }
}
BENCHMARK(BM_MergeConvAndLut)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv, {{"conv and LUT merge vs one tensor walk", "BM_MergeConvAndLut", "BM_CollectUniqueTensors", 10.0}});
}
