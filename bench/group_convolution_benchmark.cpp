// Timing of PassModifyGroupConvolution over chains of 200 and 2,000 grouped convolutions of six
// channels per group (each intermediate feature is padded, the first convolution merged): the
// time per convolution of the long chain against the short one's, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "inst/conv_insts.h"
#include "march/v31_config.h"
#include "pass/passes.h"

namespace qxdk {
namespace {

// Alignments of eight for every grouped convolution, whatever the kernel.
class AlignedByEight : public V31Config {
 public:
  AlignedByEight() : V31Config(kMarchV31) {}
  uint32_t GetGroupConvInputChannelAlignment(const Inst&) const override { return 8; }
  uint32_t GetGroupConvOutputChannelAlignment(const Inst&) const override { return 8; }
};

std::shared_ptr<Tensor> Make(std::shared_ptr<Tensor> t, const std::vector<uint32_t>& dims) {
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector(dims);
  return t;
}

std::vector<std::shared_ptr<Inst>> MakeChain(size_t convs) {
  std::vector<std::shared_ptr<Inst>> insts;
  std::shared_ptr<Tensor> prev = Make(Tensor::CreateFeature("x", ELEMENT_TYPE_INT8), {1, 4, 4, 12});
  prev->SetFeatureType(kFeatureModelInput);
  for (size_t i = 0; i < convs; ++i) {
    const std::string name = "conv" + std::to_string(i);
    auto weight = Make(Tensor::CreateWeight(name + "_w", ELEMENT_TYPE_INT8), {12, 1, 1, 6});
    weight->SetData(std::vector<int8_t>(72, 1));
    auto bias = Make(Tensor::CreateBias(name + "_b", ELEMENT_TYPE_INT32), {12, 1, 1, 1});
    bias->SetData(std::vector<int32_t>(12, 0));
    auto out = Make(Tensor::CreateFeature(name + "_out", ELEMENT_TYPE_INT8), {1, 4, 4, 12});
    if (i + 1 == convs) out->SetAsModelOutput();
    insts.push_back(std::make_shared<ConvInst>(name, prev, weight, bias, nullptr, out, HwPair<uint32_t>{1, 1},
                                               HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 2));
    prev = out;
  }
  return insts;
}

void BM_ModifyGroupConvolution(benchmark::State& state) {
  const size_t convs = static_cast<size_t>(state.range(0));
  AlignedByEight march;
  CompilerOptions options;
  pass::PassModifyGroupConvolution pass;
  for (auto _ : state) {
    state.PauseTiming();
    pass::PassManager pm(&march, &options, MakeChain(convs), nullptr);
    state.ResumeTiming();
    pass.Run(pm);
    // Every feature between two convolutions is padded.
    if (pm.num_changes_ < convs - 1) state.SkipWithError("the pass did not pad every feature");
    benchmark::DoNotOptimize(pm.insts_.data());
  }
}
BENCHMARK(BM_ModifyGroupConvolution)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"time per convolution, 2,000 chain vs 200 chain", "BM_ModifyGroupConvolution/2000",
        "BM_ModifyGroupConvolution/200", 2.0, 2000, 200}});
}
