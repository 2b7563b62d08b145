// Group code generation on many threads, as the layer-group search runs trials of different
// groups in parallel: 16 groups (each its own model, tiled 1x8x2x1) generated one after another
// and on 16 threads at once. Generation takes no lock, so on 16 processors the threads should be
// at least 8 times faster. Prints the ratio of the times, 16 threads / one after another (target:
// at most r / 8, where r is the rounds in which the machine's processors can run the 16 groups: 1
// on 16 processors or more, 2 on 8 to 15, so that a machine of fewer processors is held to the
// same speed-up per round).
//
// On a machine shared with other work the threads get fewer than 16 processors and the time ratio
// says how many they got; the processor time of all threads against one after another says
// whether the threads did more work: 1.25 on a machine of 15 processors at a load of 16 to 35,
// while the time ratio was 0.41 to 0.73.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/sram_allocator.h"
#include "bench/ratio_main.h"
#include "common/layout_helpers.h"
#include "inst/elementwise_insts.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

constexpr int kGroups = 16;

std::shared_ptr<Tensor> MakeTensor(const std::string& name, int32_t kind, const T4<uint32_t>& dims) {
  auto t = Tensor::Create(name, kind, ELEMENT_TYPE_INT8);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  t->attributes->layout = LAYOUT_NHWC_32C;
  const T4<uint32_t> block = GetLayoutBlockShape(t->attributes->layout);
  t->attributes->min_loadstore_alignment = block;
  t->attributes->min_sram_layout_alignment = block;
  t->attributes->stage_dim_a = block;
  return t;
}

// Eight element-wise operations with per-channel constants in a chain over 1x32x16x32 features.
struct Group {
  explicit Group(const MarchConfig& march) : allocator(MakeSramAllocator(&march)) {
    const T4<uint32_t> dims{1, 32, 16, 32};
    const std::shared_ptr<Tensor> row = MakeTensor("row", kTensorLiteral, {1, 1, 1, 32});
    const std::shared_ptr<Tensor> kernel = MakeTensor("kernel", kTensorLiteral, {1, 18, 8, 4});
    const std::shared_ptr<Tensor> column = MakeTensor("column", kTensorLiteral, {32, 1, 1, 1});
    std::shared_ptr<Tensor> x = MakeTensor("x0", kTensorFeature, dims);
    for (int i = 0; i < 9; ++i) {
      std::shared_ptr<Tensor> y = MakeTensor("x" + std::to_string(i + 1), kTensorFeature, dims);
      insts.push_back(MakeElementwiseInst("e" + std::to_string(i), 8, {x, row, kernel, column}, y));
      insts.back()->pe_number = 1;
      x = y;
    }
    group = MakeLayerGroup(&march, nullptr, allocator, std::make_shared<LayerGroupRunInfo>(), nullptr, insts, 0, 7,
                           "lg", true, 1, {});
    layer_group_choices_t choices;
    choices.sn = {1, 8, 2, 1};
    result = group->TryCompile(choices, false);
  }
  void Generate() {
    for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(group->GenerateCode(result, 1, false).size());
  }

  std::shared_ptr<SramAllocator> allocator;
  std::vector<std::shared_ptr<Inst>> insts;
  std::shared_ptr<LayerGroup> group;
  LayerGroup::TryAllocationResult result;
};

struct Groups {
  Groups() : march(true) {
    for (int i = 0; i < kGroups; ++i) groups.push_back(std::make_unique<Group>(march));
  }
  bool ok() const {
    for (const auto& g : groups) {
      if (g->result.status_code != LayerGroup::SUCCESS) return false;
    }
    return true;
  }
  Q7Q7AConfig march;
  std::vector<std::unique_ptr<Group>> groups;
};

Groups& TheGroups() {
  static Groups groups;
  return groups;
}

void BM_OneAfterAnother(benchmark::State& state) {
  Groups& g = TheGroups();
  if (!g.ok()) state.SkipWithError("a trial failed");
  const double start = qxdk::bench::ProcessCpuNs();
  for (auto _ : state) {
    for (auto& group : g.groups) group->Generate();
  }
  qxdk::bench::SetProcessCpuCounter(state, start);
}
BENCHMARK(BM_OneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SixteenThreads(benchmark::State& state) {
  Groups& g = TheGroups();
  if (!g.ok()) state.SkipWithError("a trial failed");
  const double start = qxdk::bench::ProcessCpuNs();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    threads.reserve(g.groups.size());
    for (auto& group : g.groups) threads.emplace_back([&group] { group->Generate(); });
    for (auto& thread : threads) thread.join();
  }
  qxdk::bench::SetProcessCpuCounter(state, start);
}
BENCHMARK(BM_SixteenThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  constexpr unsigned kGroups = 16;
  const unsigned processors = std::clamp(std::thread::hardware_concurrency(), 1u, kGroups);
  const unsigned rounds = (kGroups + processors - 1) / processors;
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"16 groups' LayerGroup::GenerateCode on 16 threads vs one after another",
        "BM_SixteenThreads/repeats:5/real_time", "BM_OneAfterAnother/repeats:5/real_time", rounds / 8.0}});
}
