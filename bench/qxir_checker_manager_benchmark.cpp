// The march-independent model check on a long Relu chain beside its reference measured in the
// same run: one walk over the layers that fills the three graph tables the check keeps.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/ratio_main.h"
#include "checker/checker_manager.h"
#include "qxir/elementwise_layers.h"

namespace {

using qxdk::checker::LayerList;
using qxdk::qxir::Layer;
using qxdk::qxir::Tensor;

// The ratio label in main spells this count out as text, so the two must change together.
constexpr int kLayers = 20000;

// Each layer reads the tensor the one before it wrote: Chain(2) gives input, relu0, t0, relu1, t1.
LayerList Chain(int layers) {
  LayerList model;
  auto current = std::make_shared<Tensor>("input", std::vector<std::uint32_t>{1, 32, 32, 16});
  for (int i = 0; i < layers; ++i) {
    auto next = std::make_shared<Tensor>("t" + std::to_string(i), std::vector<std::uint32_t>{1, 32, 32, 16});
    next->shift = {3};
    model.push_back(std::make_shared<qxdk::qxir::ReluLayer>("relu" + std::to_string(i),
                                                            std::vector<std::shared_ptr<Tensor>>{current},
                                                            std::vector<std::shared_ptr<Tensor>>{next}));
    current = next;
  }
  return model;
}

void BM_QxirCheck(benchmark::State& state) {
  // Built before the loop, so building the layers stays out of the measured time.
  const LayerList model = Chain(kLayers);
  for (auto _ : state) {
    // A new manager per iteration keeps results of one check from reaching the next; its
    // construction and destruction are timed too.
    qxdk::checker::QxirCheckerManager manager;
    benchmark::DoNotOptimize(manager.Check(model));
  }
}
BENCHMARK(BM_QxirCheck)->Unit(benchmark::kMillisecond);

// The reference: the producer, consumer and successor tables filled in one walk.
void BM_GraphTables(benchmark::State& state) {
  const LayerList model = Chain(kLayers);
  for (auto _ : state) {
    // The raw pointer keys stay valid because the model owns the layers for the whole run.
    std::unordered_map<const Tensor*, std::shared_ptr<Layer>> producer;
    std::unordered_map<const Tensor*, std::vector<std::shared_ptr<Layer>>> consumers;
    std::unordered_map<const Layer*, std::vector<std::shared_ptr<Layer>>> successors;
    for (const auto& layer : model) {
      for (const auto& output : layer->output_tensors) producer[output.get()] = layer;
      for (const auto& input : layer->input_tensors) {
        consumers[input.get()].push_back(layer);
        // This finds only producers already walked, so it relies on the model's order. The first
        // layer's input has none, and find adds no empty entry for it.
        const auto p = producer.find(input.get());
        if (p != producer.end()) successors[p->second.get()].push_back(layer);
      }
    }
    // For 20,000 layers this is 19,999 + 20,000: the last layer has no successor, and its output
    // has no consumer.
    benchmark::DoNotOptimize(successors.size() + consumers.size());
  }
}
BENCHMARK(BM_GraphTables)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Both names must match the registered benchmarks, or the ratio is silently left out.
  return qxdk::bench::RunAndPrintRatios(argc, argv,
                                        {{"march-independent check of 20,000 layers / one walk filling its tables",
                                          "BM_QxirCheck", "BM_GraphTables", 4.0}});
}
