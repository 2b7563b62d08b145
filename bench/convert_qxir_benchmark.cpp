// Layer conversion: ConvertQxirModel per layer on a 1,000- and a 100,000-layer chain of
// convolutions each followed by a ReLU (the target: at most 1.75 times the cost per layer at the
// larger size), and ConvertTensor of a 64 MB int8 weight against one memcpy of the same bytes
// (within 3 times).
//
// The conversion keeps its tensors and their consumers in ordered maps (in a profile, counting
// instructions, their look-ups and inserts are 25% and 18% of ConvertQxirModel, malloc and free
// about 40%): a look-up in a map of 100,000 entries goes deeper than in one of 1,000, and the
// model, the maps and the new instructions no longer stay in the caches. The profile counts
// 30,360 instructions a layer at 1,000 layers and 31,826 at 100,000 (5% more); the rest of the
// growth is the memory's: measured 1.45 to 1.61.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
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
BENCHMARK(BM_ConvertTensorWeight)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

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
BENCHMARK(BM_MemcpyWeight)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The 64 MB buffers of both weight benchmarks come from the heap and go back to it. Left to
  // itself the allocator maps a buffer that size afresh, paying its page faults, unless the heap
  // has that much free, as it has after the 100,000-layer model: which side paid them followed
  // the benchmarks' random order, and one program measured the conversion from 0.14 to 8.25 times
  // the copy. Kept in the heap, both sides time their bytes.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // The repetitions of the two model sizes run interleaved, so that a change of machine load
  // during the run reaches both sides of the ratio.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  return qxdk::bench::RunAndPrintRatios(static_cast<int>(args.size()), args.data(),
                                        {{"ConvertQxirModel per layer, 100,000 against 1,000 layers",
                                          "BM_ConvertQxirModel/100000/min_time:1.000/repeats:5",
                                          "BM_ConvertQxirModel/1000/min_time:1.000/repeats:5", 1.75, 100000, 1000},
                                         {"ConvertTensor of a 64 MB int8 weight against one memcpy",
                                          "BM_ConvertTensorWeight/repeats:5", "BM_MemcpyWeight/repeats:5", 3}});
}
