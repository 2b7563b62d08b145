// Layer conversion: ConvertQxirModel per layer on a 1,000- and a 100,000-layer chain of
// convolutions each followed by a ReLU, and ConvertTensor of a 64 MB int8 weight against one
// memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compiler/convert/convert_qxir.h"
#include "qxir/all_layers.h"

namespace {

namespace qxir = qxdk::qxir;

using Layers = std::vector<std::shared_ptr<qxir::Layer>>;

std::shared_ptr<qxir::Tensor> Feature(const std::string& name) {
  auto t = std::make_shared<qxir::Tensor>(name, std::vector<uint32_t>{1, 8, 8, 8}, qxir::Tensor::INT8);
  t->shift = {3};
  return t;
}

// Convolution, ReLU, convolution, ReLU ...: every ReLU is its convolution's only consumer, so the
// search offers a fused candidate at every convolution.
Layers ConvReluChain(int64_t layer_count) {
  Layers layers;
  auto previous = Feature("t0");
  for (int64_t i = 0; i < layer_count; ++i) {
    const std::string id = std::to_string(i);
    auto next = Feature("t" + std::to_string(i + 1));
    if (i % 2 == 0) {
      auto weight = std::make_shared<qxir::Tensor>("w" + id, std::vector<uint32_t>{8, 1, 1, 8}, qxir::Tensor::INT8);
      weight->data.assign(64, 1);
      weight->shift = {2};
      auto conv = std::make_shared<qxir::ConvolutionLayer>();
      conv->name = "conv" + id;
      conv->input_tensors = {previous, weight, nullptr, nullptr};
      conv->output_tensors = {next};
      conv->stride = {1, 1};
      conv->padding = {0, 0};
      layers.push_back(conv);
    } else {
      auto relu = std::make_shared<qxir::ReluLayer>();
      relu->name = "relu" + id;
      relu->input_tensors = {previous};
      relu->output_tensors = {next};
      layers.push_back(relu);
    }
    previous = next;
  }
  return layers;
}

void BM_ConvertQxirModel(benchmark::State& state) {
  const Layers layers = ConvReluChain(state.range(0));
  for (auto _ : state) {
    auto insts = qxdk::ConvertQxirModel(layers);
    benchmark::DoNotOptimize(insts.data());
    // Freeing the result is the caller's work, not the conversion's.
    state.PauseTiming();
    insts.clear();
    state.ResumeTiming();
  }
  state.counters["per_layer"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Several repetitions, compared by their medians: one slow repetition of either size on a busy
// machine does not decide the ratio.
BENCHMARK(BM_ConvertQxirModel)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

constexpr size_t kWeightBytes = size_t{64} << 20;

std::shared_ptr<qxir::Tensor> BigWeight() {
  auto weight = std::make_shared<qxir::Tensor>("w", std::vector<uint32_t>{1024, 8, 8, 1024}, qxir::Tensor::INT8);
  weight->data.resize(kWeightBytes);
  for (size_t i = 0; i < kWeightBytes; ++i) weight->data[i] = static_cast<int8_t>(i * 7);
  weight->shift = {2};
  return weight;
}

void BM_ConvertTensorWeight(benchmark::State& state) {
  const auto weight = BigWeight();
  const Layers none;
  for (auto _ : state) {
    // A fresh converter each time, so that the tensor cache never answers.
    qxdk::ConvertQXIR converter(none);
    auto tensor = qxdk::ConvertTensor(converter, weight, qxdk::WEIGHT, {});
    benchmark::DoNotOptimize(tensor.get());
  }
}
BENCHMARK(BM_ConvertTensorWeight)->Unit(benchmark::kMillisecond);

// The reference: the weight's bytes copied once into a buffer allocated for the copy, as the
// converted tensor's storage is.
void BM_MemcpyWeight(benchmark::State& state) {
  const auto weight = BigWeight();
  for (auto _ : state) {
    std::unique_ptr<int8_t[]> copy(new int8_t[kWeightBytes]);
    std::memcpy(copy.get(), weight->data.data(), kWeightBytes);
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyWeight)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Single runs and the medians of repeated ones count.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // Keyed by function and argument, without the minimum-time and repetition suffixes.
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
      times[key] = run.GetAdjustedRealTime();
      const auto it = run.counters.find("per_layer");
      if (it != run.counters.end()) per_layer[key] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> per_layer;
};

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of the two model sizes run interleaved, so that a change of machine load
  // during the run reaches both sides of the ratio.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto small = reporter.per_layer.find("BM_ConvertQxirModel/1000");
  const auto large = reporter.per_layer.find("BM_ConvertQxirModel/100000");
  if (small != reporter.per_layer.end() && large != reporter.per_layer.end() && small->second > 0) {
    const double ratio = large->second / small->second;
    std::printf("ConvertQxirModel per layer, 100000 against 1000: %.3f (at most 1.5): %s\n", ratio,
                ratio <= 1.5 ? "met" : "NOT met");
  }
  const auto convert = reporter.times.find("BM_ConvertTensorWeight");
  const auto memcpy = reporter.times.find("BM_MemcpyWeight");
  if (convert != reporter.times.end() && memcpy != reporter.times.end() && memcpy->second > 0) {
    const double ratio = convert->second / memcpy->second;
    std::printf("ConvertTensor of a 64 MB int8 weight against one memcpy: %.3f (at most 3): %s\n", ratio,
                ratio <= 3.0 ? "met" : "NOT met");
  }
  benchmark::Shutdown();
  return 0;
}
