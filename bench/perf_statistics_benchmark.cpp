// The statistics of 100,000 timing records (convolution, pooling, load and store on two cores,
// 100 layers) against one pass over the same records summing the same fields.
//
// The target is 5.5 times. The statistics walk the records twice: the first pass reads each
// record's start and completion times and its resources into an entry and keeps the segments'
// bounds, the second spreads each entry over the histogram's intervals, joins the busy intervals
// and finds the entry's layer. In a profile (instructions counted) of AnalyzeSegmentPerformance
// the spreading (Spread) is 14% and the rest is inlined into the two passes (82%). A sampled
// profile finds the time at the loads of the records' fields, each record a heap object of its
// own, so the ratio moves with the machine's memory traffic: measured 1.96 to 5.44, processor time
// 3.45 to 4.92.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/ratio_main.h"
#include "hwmodel/perf_statistics.h"
#include "hwmodel/tqf_records.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

constexpr size_t kRecords = 100000;

struct RecordsFixture {
  RecordsFixture() : config(MakeMarchConfig(kMarchQ7A)) {
    std::vector<std::shared_ptr<BInst>> insts;
    for (size_t layer = 0; layer < 100; ++layer) {
      const std::shared_ptr<BInst> kinds[] = {std::make_shared<isa::Q7ALoad>(), std::make_shared<isa::Q7AConv>(),
                                              std::make_shared<isa::Q7APooling>(), std::make_shared<isa::Q7AStore>()};
      for (const std::shared_ptr<BInst>& inst : kinds) {
        inst->annotation = "layer" + std::to_string(layer);
        insts.push_back(inst);
      }
    }
    uint64_t cursor = 0;
    for (size_t i = 0; i < kRecords; ++i) {
      auto record = std::make_unique<TQFForPerf>(insts[(i / 250) * 4 % insts.size() + i % 4]);
      record->SetFirstOffset(cursor);
      record->SetSecondOffset(cursor);
      record->SetMark(static_cast<int32_t>(i % 2));
      record->cost = 20 + i % 7;
      record->first_quantity = 1000;
      record->second_quantity = 512;
      cursor += 4 + i % 5;
      records.push_back(std::move(record));
    }
  }
  std::unique_ptr<MarchConfig> config;
  std::vector<std::unique_ptr<TQFBase>> records;
};

void BM_AnalyzeSegmentPerformance(benchmark::State& state) {
  RecordsFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(AnalyzeSegmentPerformance(*f.config, f.records).total_cycles);
}
BENCHMARK(BM_AnalyzeSegmentPerformance)->Unit(benchmark::kMicrosecond);

void BM_OnePassSum(benchmark::State& state) {
  RecordsFixture f;
  for (auto _ : state) {
    uint64_t total = 0;
    uint64_t cycles = 0;
    uint64_t bytes = 0;
    uint64_t operations = 0;
    for (const std::unique_ptr<TQFBase>& record : f.records) {
      total = std::max(total, record->GetFirstAddress());
      cycles += record->cost;
      bytes += record->second_quantity;
      operations += record->first_quantity;
      benchmark::DoNotOptimize(record->GetInstInfo()->annotation.size());
    }
    benchmark::DoNotOptimize(total + cycles + bytes + operations);
  }
}
BENCHMARK(BM_OnePassSum)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qxdk

int main(int argc, char** argv) {
  return qxdk::bench::RunAndPrintRatios(
      argc, argv,
      {{"statistics of 100,000 timing records against one pass summing the same fields", "BM_AnalyzeSegmentPerformance",
        "BM_OnePassSum", 5.5}});
}
