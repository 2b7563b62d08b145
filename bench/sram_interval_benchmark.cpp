// Timing of SramInterval::OverlapsAny over 10,000 intervals against a plain front-to-back loop
// measured in the same run; the ratio is printed at the end (at most 1.1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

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
  for (auto _ : state) benchmark::DoNotOptimize(kProbe.OverlapsAny(list));
}
BENCHMARK(BM_OverlapsAny)->Unit(benchmark::kMicrosecond);

void BM_PlainLoop(benchmark::State& state) {
  const auto list = Intervals();
  for (auto _ : state) {
    bool found = false;
    for (const SramInterval& interval : list) {
      if (kProbe.Overlaps(interval)) {
        found = true;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMicrosecond);

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qxdk::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto any = reporter.times.find("BM_OverlapsAny");
  const auto plain = reporter.times.find("BM_PlainLoop");
  if (any != reporter.times.end() && plain != reporter.times.end() && plain->second > 0) {
    const double ratio = any->second / plain->second;
    std::printf("OverlapsAny of 10000 intervals against a plain loop: %.3f (at most 1.1): %s\n", ratio,
                ratio <= 1.1 ? "met" : "NOT met");
  }
  benchmark::Shutdown();
  return 0;
}
