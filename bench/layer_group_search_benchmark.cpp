// Timing of the boundary search of one segment on worker threads, over stub trials of 200 us of
// CPU work each: a 256-instruction segment on 16 threads against 1 (the target: at least 8 times
// faster, or half the hardware threads when there are fewer than 16), and 512 instructions against
// 256 on 16 threads (within 2.3 times).
//
// On a machine shared with other work the workers get fewer than 16 processors and the time ratio
// says how many they got; the processor time of all threads says whether they did more work than
// one thread: 1.07 on a machine of 15 processors at a load of 16 to 35, while the time ratio was
// 0.48 to 0.71.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/layer_group/layer_group.h"
#include "backend/layer_group/layer_group_run_info.h"
#include "backend/search/boundary_search.h"
#include "backend/sram_allocator.h"
#include "bench/ratio_main.h"
#include "testsupport/pass/pass_test_support.h"

namespace qxdk {
namespace {

uint64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A group whose trial is 200 us of CPU work and always succeeds unsplit.
class StubGroup : public LayerGroup {
 public:
  StubGroup(const MarchConfig* march, std::shared_ptr<SramAllocator> allocator,
            std::shared_ptr<LayerGroupRunInfo> run_info, const std::vector<std::shared_ptr<Inst>>& insts,
            uint32_t first, uint32_t last)
      : LayerGroup(march, nullptr, std::move(allocator), std::move(run_info), nullptr, insts, first, last, "", true, 1,
                   {}) {}
  void MarkTensorFields() override {}
  T4<uint32_t> GetMaxTileDim(const layer_group_choices_t&) const override { return {1, 1, 1, 1}; }
  TryAllocationResult TryCompile(const layer_group_choices_t& choices, bool) override {
    const uint64_t end = ThreadCpuNs() + 200000;
    volatile uint64_t sink = 0;
    while (ThreadCpuNs() < end) sink = sink + 1;
    TryAllocationResult result;
    result.choices = choices;
    result.allocator = begin_allocation_;
    result.allocator_snapshot = begin_allocation_;
    result.cycles = 1000 + 10 * (last_index_ - first_index_);
    result.load_feature_ddr_bytes = 100;
    result.load_other_ddr_bytes = 0;
    result.store_ddr_bytes = 0;
    return result;
  }
  void ScheduleInstructions(TryAllocationResult&, bool, int32_t, bool, bool) override {}
  std::shared_ptr<Tensor> PrepareSlidingWindow(const TryAllocationResult&, const Tensor*, const Roi&,
                                               const std::string&, TileTensorMap&, bool, const Tensor*) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> NextSlidingWindowTile(const TryAllocationResult&, const Tensor*, const Roi&,
                                                const std::string&, TileTensorMap&, bool) override {
    return nullptr;
  }
  std::shared_ptr<Tensor> CloneForTile(const TryAllocationResult&, const Tensor*, const Roi&, const T4<uint32_t>&,
                                       const std::string&, const Tensor*, bool, bool, uint32_t, uint32_t) override {
    return nullptr;
  }
};

void BM_Search(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const std::unique_ptr<MarchConfig> march = testing::MakeTestMarch(kMarchQ7);
  std::vector<std::shared_ptr<Inst>> insts;
  std::shared_ptr<Tensor> previous = testing::MakeFeature("f");
  for (uint32_t i = 0; i < n; ++i) {
    auto next = testing::MakeFeature("f" + std::to_string(i));
    insts.push_back(testing::MakeTestInst(ELEMENTWISE, "i" + std::to_string(i), {previous}, {next}));
    previous = next;
  }
  CompilerOptions options;
  options.opt_level = 3;
  options.jobs = static_cast<uint32_t>(state.range(1));
  options.detailed_optimizations[kOptimalLayerGroup].enabled = 1;
  SearchSettings settings = MakeSearchSettings(options, march.get(), nullptr, kGoalCycle);
  settings.factory = [](const MarchConfig* m, Assembler*, std::shared_ptr<SramAllocator> allocator,
                        std::shared_ptr<LayerGroupRunInfo> run_info, const Tensor*,
                        const std::vector<std::shared_ptr<Inst>>& list, uint32_t first, uint32_t last, std::string,
                        bool, int32_t, LgTensorSet) -> std::shared_ptr<LayerGroup> {
    return std::make_shared<StubGroup>(m, std::move(allocator), std::move(run_info), list, first, last);
  };
  const double start = bench::ProcessCpuNs();
  for (auto _ : state) {
    CacheInfo cache;
    const LayerGroupChain chain = _DetermineLayerGroups(settings, insts, 0, 0, n, {}, cache);
    benchmark::DoNotOptimize(chain.size());
  }
  bench::SetProcessCpuCounter(state, start);
}
BENCHMARK(BM_Search)
    ->Args({256, 1})
    ->Args({256, 16})
    ->Args({512, 16})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  // 16 threads should give at least 8 times the speed; on fewer hardware threads half of them.
  const double speedup = 0.5 * std::min(16u, hardware);
  const double target = 1.0 / std::max(1.0, speedup);
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"256 instructions on 16 threads / on 1 thread", "BM_Search/256/16/iterations:1/repeats:3/real_time",
        "BM_Search/256/1/iterations:1/repeats:3/real_time", target},
       {"512 / 256 instructions on 16 threads", "BM_Search/512/16/iterations:1/repeats:3/real_time",
        "BM_Search/256/16/iterations:1/repeats:3/real_time", 2.3}});
}
