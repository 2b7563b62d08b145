// Timing of SramInterval::OverlapsAny over 10,000 intervals against a plain front-to-back loop
// measured in the same run (the target: within 1.1 times).
//
// Both sides test the probe as a value the compiler cannot see: a loop over a probe known at
// compile time folds its fields into the comparisons, which OverlapsAny, compiled apart, cannot
// do (against that reference 1.36 to 1.57). Against the fair reference the walk four intervals at
// a time measured 1.02 to 1.13, the plain walk it now is 0.91 to 1.06.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/ratio_main.h"
#include "common/sram_interval.h"

namespace qxdk {
namespace {

// 10,000 intervals of PE 1 and a probe in PE 0: no interval overlaps, so every one is tested.
std::vector<SramInterval> Intervals() {
  std::vector<SramInterval> list;
  for (int32_t i = 0; i < 10000; ++i) {
    SramInterval interval{SramPosition(i % 64, i), SramPosition(i % 64, i + 8)};
    interval.first.pe_id = 1;
    interval.last.pe_id = 1;
    list.push_back(interval);
  }
  return list;
}

const SramInterval kProbe{SramPosition(3, 0), SramPosition(3, 100)};

void BM_OverlapsAny(benchmark::State& state) {
  const auto list = Intervals();
  SramInterval probe = kProbe;
  for (auto _ : state) {
    benchmark::DoNotOptimize(probe);
    benchmark::DoNotOptimize(probe.OverlapsAny(list));
  }
}
BENCHMARK(BM_OverlapsAny)->Unit(benchmark::kMicrosecond);

void BM_PlainLoop(benchmark::State& state) {
  const auto list = Intervals();
  SramInterval probe = kProbe;
  for (auto _ : state) {
    benchmark::DoNotOptimize(probe);
    bool found = false;
    for (const SramInterval& interval : list) {
      if (probe.Overlaps(interval)) {
        found = true;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv, {{"OverlapsAny of 10,000 intervals against a plain loop", "BM_OverlapsAny", "BM_PlainLoop", 1.1}});
}
