// The sparse-kernel split of a 3x3 int8 convolution of 512 output channels at the largest
// input-channel count the march splits, against one pass counting the weight's non-zero bytes
// per 8-byte block.
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "common/tqf_base.h"
#include "compiler/compiler.h"
#include "inst/conv_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_code.h"
#include "march/v31_config.h"

namespace {

constexpr uint32_t kChannels = 512;
constexpr uint32_t kKernel = 3;

// The second-generation march with sparse kernels switched on, every padding accepted and every
// convolution estimated at a fixed cycle count.
class SparseMarch : public qxdk::V31Config {
 public:
  SparseMarch() : V31Config(qxdk::kMarchV31) {
    conv_config.conv_switches[0] = true;
    conv_config.sparse_max_input_channels = kChannels;
  }
  std::set<int32_t> GetConvKernelAlignment(qxdk::ConvKind, int32_t, uint32_t, bool) const override {
    std::set<int32_t> all;
    for (int32_t p = -16; p <= 16; ++p) all.insert(p);
    return all;
  }
  std::shared_ptr<qxdk::TQFBase> EvaluateInstPerformance(const qxdk::Inst&) const override {
    auto record = std::make_shared<qxdk::TQFBase>();
    record->cost = 100000000;
    return record;
  }
};

std::shared_ptr<qxdk::Tensor> Feature(const std::string& name, uint32_t c) {
  auto t = qxdk::Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 16, 16, c});
  t->SetShift(0);
  return t;
}

// Two non-zero bytes in every block of the edge positions, six in the centre.
std::vector<int8_t> Weights() {
  std::vector<int8_t> taps(size_t{kChannels} * kKernel * kKernel * kChannels, 0);
  for (uint32_t n = 0; n < kChannels; ++n) {
    for (uint32_t p = 0; p < kKernel * kKernel; ++p) {
      const uint32_t count = p == 4 ? 6 : 2;
      for (uint32_t b = 0; b < kChannels; b += 8) {
        for (uint32_t i = 0; i < count; ++i) {
          taps[(size_t{n} * kKernel * kKernel + p) * kChannels + b + (i + n) % 8] = static_cast<int8_t>(i + 1);
        }
      }
    }
  }
  return taps;
}

struct SplitInput {
  std::unique_ptr<qxdk::Compiler> compiler;
  std::shared_ptr<qxdk::ConvInst> conv;
  SplitInput() {
    auto weight = qxdk::Tensor::CreateWeight("w", ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({kChannels, kKernel, kKernel, kChannels});
    weight->SetData(Weights());
    weight->SetShifts(std::vector<int8_t>(kChannels, 0));
    auto bias = qxdk::Tensor::CreateBias("b", ELEMENT_TYPE_INT32);
    bias->SetChannelDimVectorMapper();
    bias->SetRealDimVector({kChannels});
    bias->SetData(std::vector<int32_t>(kChannels, 1));
    conv = qxdk::MakeInst<qxdk::ConvInst>("conv", Feature("x", kChannels), weight, bias, nullptr,
                                          Feature("y", kChannels), qxdk::HwPair<uint32_t>{kKernel, kKernel},
                                          qxdk::HwPair<int32_t>{1, 1}, qxdk::HwPair<uint32_t>{1, 1}, 1);
    conv->conv_type = qxdk::NORMAL;
    qxdk::CompilerOptions options;
    options.parsed = 1;
    options.march = qxdk::kMarchV31;
    options.march_copy = qxdk::kMarchV31;
    options.output_dir = "./";
    options.pe_num = 1;
    qxdk::CompileSteps steps = qxdk::ProductionCompileSteps();
    steps.collect_layer_summary = [](qxdk::Compiler&, const std::string&) {};
    compiler = std::make_unique<qxdk::Compiler>(std::move(options), std::vector<std::shared_ptr<qxdk::Inst>>{conv},
                                                std::move(steps));
    compiler->march_config = std::make_unique<SparseMarch>();
  }
};

SplitInput& Input() {
  static SplitInput input;
  return input;
}

void BM_SparseKernelSplit(benchmark::State& state) {
  SplitInput& input = Input();
  for (auto _ : state) {
    // The split leaves the convolution as it was; each run starts from it again.
    input.compiler->insts = {input.conv};
    input.compiler->BundleConvolutions(false);
    if (input.compiler->insts.size() != 2) state.SkipWithError("the kernel was not split");
    benchmark::DoNotOptimize(input.compiler->insts.data());
  }
}
BENCHMARK(BM_SparseKernelSplit)->Unit(benchmark::kMillisecond);

// The reference: one pass over the weight counting the non-zero bytes of every 8-byte block.
void BM_CountNonZeroPerBlock(benchmark::State& state) {
  const std::vector<int8_t>& data = Input().conv->GetWeightInputStrict()->GetData<int8_t>();
  std::vector<uint8_t> counts(data.size() / 8);
  for (auto _ : state) {
    for (size_t b = 0; b < counts.size(); ++b) {
      uint8_t count = 0;
      for (size_t i = 0; i < 8; ++i) count += data[b * 8 + i] != 0;
      counts[b] = count;
    }
    benchmark::DoNotOptimize(counts.data());
  }
}
BENCHMARK(BM_CountNonZeroPerBlock)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"sparse split of a 3x3 512x512 int8 kernel against one counting pass",
                                          "BM_SparseKernelSplit", "BM_CountNonZeroPerBlock", 3.0}});
}
