// The Python module's native costs against their floors: InitParam("rand") of 25 million weights
// against a loop drawing the same samples, and Model collection plus SerializeToFile of 10,000
// layers against SaveQxirModelFile of the same layers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "python/conv_builders.h"
#include "python/init_param.h"
#include "python/model.h"
#include "python/model_context.h"
#include "python/tensor_data.h"
#include "qxir/elementwise_layers.h"
#include "qxir/layer_archive.h"

namespace {

namespace qxir = qxdk::qxir;
using qxir_helper::Model;

// 625 filters of 5 x 5 over 1600 channels: 25,000,000 int8 weights.
constexpr int kFilters = 625;
constexpr int kChannels = 1600;
constexpr std::size_t kWeights = std::size_t{kFilters} * 5 * 5 * kChannels;

// The model is created on the first call and never deleted, so the returned reference stays valid
// until the process ends.
Model& ConvModel() {
  static Model* model = [] {
    // Runs once, inside the static's initialiser. BM_InitParamRand is registered ahead of the
    // chain benchmarks, so this happens before ChainOutput registers its tensors.
    qxir_helper::CleanUpContext();
    qxir_helper::CreateTensor("x", {1, 8, 8, kChannels}, "int8", {}, {}, {});
    const std::string out =
        qxir_helper::CreateConvolutionLayer("x", "conv", kFilters, {5, 5}, {1, 1}, {2, 2}, {1, 1}, 1, true, false,
                                            "null", "int8", "out", "int8", "w", {}, "b", {}, false);
    return new Model({out});
  }();
  return *model;
}

void BM_InitParamRand(benchmark::State& state) {
  Model& model = ConvModel();
  for (auto _ : state) model.InitParam("doraq", "rand");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWeights));
}

// The floor: the same number of samples, truncated and clamped into int8 values.
void BM_SampleLoop(benchmark::State& state) {
  std::vector<std::int8_t> values(kWeights);
  for (auto _ : state) {
    for (auto& v : values) {
      double s = qxir_helper::NormalSample(0, 8.0);
      // Compares before converting, so the value always fits int8; the cast drops the fraction,
      // turning -3.7 into -3.
      v = static_cast<std::int8_t>(s > 127 ? 127 : s < -128 ? -128 : static_cast<int>(s));
    }
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWeights));
}

constexpr int kLayers = 10000;

// Registers the chain once and returns the name of its last tensor, chain.9999. t carries the
// latest output name, so each ReLU reads what the one before it wrote.
std::string ChainOutput() {
  static const std::string out = [] {
    std::string t = qxir_helper::CreateTensor("chain.in", {1, 4, 4, 8}, "int8", {}, {}, {});
    for (int i = 0; i < kLayers; ++i) {
      auto in = qxir_helper::LookupTensorByName(t);
      auto out = qxir_helper::GetOrCreateTensor("chain." + std::to_string(i), in->shape, in->element_type);
      qxir_helper::RegisterLayerInContext(
          std::make_shared<qxir::ReluLayer>("relu." + std::to_string(i), std::vector<std::shared_ptr<qxir::Tensor>>{in},
                                            std::vector<std::shared_ptr<qxir::Tensor>>{out}));
      t = out->name;
    }
    return t;
  }();
  return out;
}

// Uses TMPDIR when it is set and /tmp otherwise. Both file benchmarks write to this one path and
// remove it when their loops end.
std::string BenchFile() {
  return std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/qxdk_py_bench.qxir";
}

void BM_ModelSerializeToFile(benchmark::State& state) {
  const std::string out = ChainOutput();
  for (auto _ : state) {
    // Built anew in each iteration because collecting the layers from the output name is part of
    // the measured cost.
    Model model({out});
    model.SerializeToFile(BenchFile(), false);
  }
  std::remove(BenchFile().c_str());
}

void BM_SaveQxirModelFile(benchmark::State& state) {
  // The call is needed for its effect: the relu names looked up below exist only once the chain is
  // registered.
  const std::string out = ChainOutput();
  std::vector<std::shared_ptr<qxir::Layer>> layers;
  // Looking up the layers stays outside the timed loop, which leaves the file writing alone as the
  // floor.
  for (int i = 0; i < kLayers; ++i) layers.push_back(qxir_helper::LookupLayerByName("relu." + std::to_string(i)));
  for (auto _ : state) qxir::SaveQxirModelFile(BenchFile(), layers);
  std::remove(BenchFile().c_str());
}

// Repetitions(3) adds /repeats:3 to the benchmark's name, so the strings in main change with this
// count.
BENCHMARK(BM_InitParamRand)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_SampleLoop)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_ModelSerializeToFile)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_SaveQxirModelFile)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"InitParam rand / the same samples", "BM_InitParamRand/repeats:3", "BM_SampleLoop/repeats:3", 1.3},
       {"Model + SerializeToFile / SaveQxirModelFile", "BM_ModelSerializeToFile/repeats:3",
        "BM_SaveQxirModelFile/repeats:3", 1.5}});
}
