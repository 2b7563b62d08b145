// Timing of a quiet sweep of PassPreProcessElementwise over an already lowered graph of 20,000
// instructions (convolutions, and elementwise additions and multiplications whose operands are
// broadcast), against one CollectUniqueTensors walk of the same list measured in the same run
// (the target: within 50 walks).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "bench/tensor_walk.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "march/v31_config.h"
#include "pass/passes.h"

namespace qxdk {
namespace {

std::shared_ptr<Tensor> Feature(const T4<uint32_t>& dims) {
  auto t = Tensor::CreateFeature("t", ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->SetShift(2);
  return t;
}

std::shared_ptr<Tensor> EncodedShifts() {
  auto t = Tensor::CreateLiteral("e_encoded_shift", ELEMENT_TYPE_INT32);
  t->SetChannelDimVectorMapper();
  t->SetRealDimVector({16});
  t->SetData(std::vector<int32_t>(16, 0));
  t->SetEncoded();
  return t;
}

// Per group of four: a convolution, a row widened along w and h for an addition, the addition,
// and a multiplication by a per-channel row that the hardware repeats.
std::vector<std::shared_ptr<Inst>> MakeLoweredGraph() {
  constexpr int kGroups = 5000;
  auto prev = Feature({1, 8, 32, 16});
  prev->SetFeatureType(kFeatureModelInput);
  auto weight = Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({16, 1, 1, 16});
  auto bias = Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({1, 1, 1, 16});
  std::vector<std::shared_ptr<Inst>> insts;
  for (int g = 0; g < kGroups; ++g) {
    auto conv_out = Feature({1, 8, 32, 16});
    insts.push_back(MakeConvInst("conv", prev, weight, bias, nullptr, conv_out, {1, 1}, {0, 0}, {1, 1}, 1));
    auto row = Feature({1, 1, 1, 16});
    auto widened = Feature({1, 2, 16, 16});
    widened->attributes->broadcast_flags = {0, 1, 1, 0};
    insts.push_back(MakeElementwiseInst("widen", ElementwiseInst::ABS_WITH_SHIFTS, {row, EncodedShifts()}, widened));
    auto sum = Feature({1, 8, 32, 16});
    insts.push_back(
        MakeElementwiseInst("add", ElementwiseInst::ADD_WITH_SHIFTS, {conv_out, widened, EncodedShifts()}, sum));
    auto product = Feature({1, 8, 32, 16});
    insts.push_back(MakeElementwiseInst("mul", ElementwiseInst::MUL_WITH_SHIFTS, {sum, row, EncodedShifts()}, product));
    prev = product;
  }
  prev->SetAsModelOutput();
  return insts;
}

const std::vector<std::shared_ptr<Inst>>& Graph() {
  static const std::vector<std::shared_ptr<Inst>> insts = MakeLoweredGraph();
  return insts;
}

void BM_CollectUniqueTensors(benchmark::State& state) { bench::TimeTensorWalk(state, Graph()); }
BENCHMARK(BM_CollectUniqueTensors)->Unit(benchmark::kMillisecond);

void BM_QuietElementwiseSweep(benchmark::State& state) {
  std::vector<std::shared_ptr<Inst>> copy = Graph();
  V31Config march(kMarchV31);
  CompilerOptions options;
  pass::PassManager pm(&march, &options, std::move(copy), nullptr);
  pass::PassPreProcessElementwise lowering;
  for (auto _ : state) {
    pm.num_changes_ = 0;
    lowering.Run(pm);
    if (pm.num_changes_ != 0) state.SkipWithError("the lowered graph changed");
    benchmark::DoNotOptimize(pm.insts_.data());
  }
}
BENCHMARK(BM_QuietElementwiseSweep)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"quiet elementwise sweep vs one tensor walk", "BM_QuietElementwiseSweep", "BM_CollectUniqueTensors", 50.0}});
}
