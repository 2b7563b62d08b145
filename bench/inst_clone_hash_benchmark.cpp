// Cloning a chain of instructions through one tensor map, per instruction at 100 and at 10,000
// instructions; hashing 10,000 instructions against hashing their tensor lists alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inst/all_insts.h"

namespace {

using qxdk::Inst;
using qxdk::Tensor;

std::shared_ptr<Tensor> Feature(const std::string& name) {
  auto t = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 16, 16, 32});
  return t;
}

// A chain of tensor moves, each reading the previous one's output.
std::vector<std::shared_ptr<Inst>> Chain(int64_t count) {
  std::vector<std::shared_ptr<Inst>> insts;
  auto previous = Feature("t0");
  for (int64_t i = 0; i < count; ++i) {
    auto next = Feature("t" + std::to_string(i + 1));
    insts.push_back(qxdk::MakeMoveTensorInst("r" + std::to_string(i), previous, next));
    previous = next;
  }
  return insts;
}

void BM_CloneWithTensorMap(benchmark::State& state) {
  const auto insts = Chain(state.range(0));
  for (auto _ : state) {
    Inst::TensorMap map;
    // Every instruction of the chain brings one new tensor besides the first.
    map.reserve(insts.size() + 1);
    std::vector<std::shared_ptr<Inst>> copies;
    copies.reserve(insts.size());
    for (const auto& inst : insts) copies.push_back(Inst::CloneWithTensorMap(*inst, map));
    benchmark::DoNotOptimize(copies.data());
    // Releasing the copies is not cloning: it runs untimed, at both sizes alike.
    state.PauseTiming();
    copies.clear();
    map.clear();
    state.ResumeTiming();
  }
  state.counters["per_inst"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CloneWithTensorMap)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Hash(benchmark::State& state) {
  const auto insts = Chain(10000);
  for (auto _ : state) {
    uint64_t h = 0;
    for (const auto& inst : insts) h ^= inst->Hash();
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_Hash)->Unit(benchmark::kMicrosecond);

void BM_HashInputsOutputs(benchmark::State& state) {
  const auto insts = Chain(10000);
  for (auto _ : state) {
    uint64_t h = 0;
    for (const auto& inst : insts) h ^= inst->HashInputsOutputs();
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HashInputsOutputs)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      times[run.benchmark_name()] = run.GetAdjustedRealTime();
      const auto it = run.counters.find("per_inst");
      if (it != run.counters.end()) per_inst[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> per_inst;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto small = reporter.per_inst.find("BM_CloneWithTensorMap/100");
  const auto large = reporter.per_inst.find("BM_CloneWithTensorMap/10000");
  if (small != reporter.per_inst.end() && large != reporter.per_inst.end() && small->second > 0) {
    const double ratio = large->second / small->second;
    std::printf("clone per instruction, 10000 against 100: %.3f (at most 1.5): %s\n", ratio,
                ratio <= 1.5 ? "met" : "NOT met");
  }
  const auto hash = reporter.times.find("BM_Hash");
  const auto lists = reporter.times.find("BM_HashInputsOutputs");
  if (hash != reporter.times.end() && lists != reporter.times.end() && lists->second > 0) {
    const double ratio = hash->second / lists->second;
    std::printf("Inst::Hash of 10000 against their tensor-list hashes: %.3f (at most 1.5): %s\n", ratio,
                ratio <= 1.5 ? "met" : "NOT met");
  }
  benchmark::Shutdown();
  return 0;
}
