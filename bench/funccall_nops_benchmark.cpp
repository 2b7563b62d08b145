// The no-operations put around 100,000 function-call Insts against making as many NopInsts in a
// plain loop: the step should cost little beyond the Insts it creates.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "compiler/funccall_nops.h"
#include "inst/structure_insts.h"

namespace {

// Both sides create their NopInsts through shared pointers, and both destroy them with the clock
// stopped, so the ratio compares insertion with bare creation. The work list is built once and
// copied into a new segment for each iteration.
constexpr uint32_t kInsts = 100000;
constexpr uint32_t kNops = 4;

std::shared_ptr<qxdk::Inst> MakeNop(const std::string& name) {
  return std::make_shared<qxdk::NopInst>(name, std::vector<std::shared_ptr<qxdk::Tensor>>{},
                                         std::vector<std::shared_ptr<qxdk::Tensor>>{});
}

void BM_AddFunccallNops(benchmark::State& state) {
  std::vector<std::shared_ptr<qxdk::Inst>> work;
  for (uint32_t i = 0; i < kInsts; ++i) work.push_back(MakeNop("w"));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<qxdk::CodegenState> segments(1);
    // Copies the list of pointers, so work keeps its 100,000 entries however the segment's own
    // list grows.
    segments[0].funccalls.push_back({work, 0});
    std::set<int> completed;
    state.ResumeTiming();
    qxdk::AddFunccallNops(segments, kNops, completed);
    benchmark::DoNotOptimize(segments[0].funccalls[0].insts.data());
    state.PauseTiming();
    // Without this the added Insts would be destroyed at the end of the loop body, with the clock
    // running.
    segments.clear();
    state.ResumeTiming();
  }
}

void BM_MakeNopsInALoop(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::shared_ptr<qxdk::Inst>> made;
    // 100,000 Insts have 100,001 gaps counting both ends, and four in each makes 400,004.
    const uint32_t total = kNops * (kInsts + 1);
    uint32_t k = 0;
    for (uint32_t i = 0; i < total; ++i) made.push_back(MakeNop("added_nop_" + std::to_string(k++)));
    benchmark::DoNotOptimize(made.data());
    state.PauseTiming();
    made.clear();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_AddFunccallNops)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeNopsInALoop)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv, {{"AddFunccallNops / as many NopInsts in a loop", "BM_AddFunccallNops", "BM_MakeNopsInALoop", 3.0}});
}
