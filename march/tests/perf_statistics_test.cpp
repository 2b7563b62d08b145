// The analyzer factory, the alignment of the cores at segment changes and the statistics of a
// list of timing records, on the marches' own configurations.
#include "hwmodel/perf_statistics.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hwmodel/perf_analyzer.h"
#include "hwmodel/q7_perf_analyzer.h"
#include "hwmodel/tqf_records.h"
#include "hwmodel/v31_perf_analyzer.h"
#include "isa/q7/q7_instructions.h"
#include "march/interface/march_config.h"
#include "march/make_march_config.h"

namespace qxdk {
namespace {

using namespace isa;

// The largest uint64 value, expected as start and end of a segment id that no record carries.
constexpr uint64_t kNone = ~uint64_t{0};

// A configuration whose clock is `mhz`, so that the intervals have mhz cycles per microsecond.
std::unique_ptr<MarchConfig> ConfigAt(uint32_t march, uint32_t mhz) {
  std::unique_ptr<MarchConfig> config = MakeMarchConfig(march);
  config->frequency_mhz = mhz;
  return config;
}

// Builds records the way an analyzer leaves them.
class Records {
 public:
  // An issue record of `inst` over [start, start + cost), completing at the same time.
  TQFBase& Add(std::shared_ptr<const BInst> inst, uint64_t start, uint64_t cost, int64_t segment = -1) {
    auto record = std::make_unique<TQFForPerf>(std::move(inst));
    // Both offsets get the same value. A test that needs them to differ changes the second one on
    // the returned record.
    record->SetFirstOffset(start);
    record->SetSecondOffset(start);
    record->cost = cost;
    // The record id carries the segment; the default of -1 means that no segment is set.
    record->record_id = segment;
    list.push_back(std::move(record));
    // The list owns the record, and the reference points to the heap object, so it stays valid
    // when later calls make the vector grow.
    return *list.back();
  }
  std::vector<std::unique_ptr<TQFBase>> list;
};

template <class T>
std::shared_ptr<T> Make(const std::string& layer = "") {
  auto inst = std::make_shared<T>();
  // The annotation is the layer name under which the statistics group records. With an empty one
  // no layer entry appears, which RamAccessesCountOnlyThere relies on.
  inst->annotation = layer;
  return inst;
}

TEST(MakePerfAnalyzerTest, OneAnalyzerPerGeneration) {
  const std::shared_ptr<PerfAnalyzer> second = MakePerfAnalyzer(MakeMarchConfig(kMarchV3E));
  EXPECT_NE(dynamic_cast<V31PerfAnalyzer*>(second.get()), nullptr);
  EXPECT_EQ(second->march_config().march, kMarchV3E);
  EXPECT_EQ(second->core_count, 1u);
  const std::shared_ptr<PerfAnalyzer> first = MakePerfAnalyzer(MakeMarchConfig(kMarchQ7A));
  EXPECT_NE(dynamic_cast<Q7Q7APerfAnalyzer*>(first.get()), nullptr);
}

TEST(MakePerfAnalyzerDeathTest, UnknownMarchIsNotImplemented) {
  std::unique_ptr<MarchConfig> config = MakeMarchConfig(kMarchV31);
  // The configuration is built for a known march and its code replaced afterwards, so it is the
  // analyzer factory that meets the unknown code.
  config->march = MakeMarchCode("X9Z");
  EXPECT_DEATH(MakePerfAnalyzer(std::move(config)), "performance analyzer for unknown march is not implemented");
}

// Later expectations build on these values: the sync cost is the `k` of the SynchronizeCores test,
// and the unit count divides the cycles of a convolution in conv_cycles and in the layer entries.
TEST(MarchPerfFactsTest, SyncCostAndConvUnits) {
  EXPECT_EQ(GetMulticoreSyncCycles(*MakeMarchConfig(kMarchV31)), 60000u);
  EXPECT_EQ(GetMulticoreSyncCycles(*MakeMarchConfig(kMarchQ7)), 0u);
  EXPECT_EQ(GetConvUnitCount(*MakeMarchConfig(kMarchV31)), 2u);
  EXPECT_EQ(GetConvUnitCount(*MakeMarchConfig(kMarchV3S)), 2u);
  EXPECT_EQ(GetConvUnitCount(*MakeMarchConfig(kMarchV3E)), 1u);
  EXPECT_EQ(GetConvUnitCount(*MakeMarchConfig(kMarchQ7A)), 1u);
}

// Steps the cores through instructions of the segments `segments`, each on core 0 except the
// second, which runs on core 1; every instruction takes 10 issue cycles on its core.
struct SyncRun {
  // Both cursor arrays are indexed by core id and have two entries even when the analyzer is set
  // to one core.
  std::array<uint64_t, 2> issue{};
  std::array<uint64_t, 2> completion{};
  uint64_t total = 0;
  std::vector<std::array<uint64_t, 2>> issue_before;
};
SyncRun RunSegments(const PerfAnalyzer& analyzer, const std::vector<uint16_t>& segments) {
  SyncRun run;
  uint32_t current = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    auto inst = Make<Q7Conv>();
    inst->GetDebugInfo().segment_id = segments[i];
    inst->GetDebugInfo().core_id = i == 1 ? 1 : 0;
    // The call updates the current segment, the sync total and both cursor arrays through its
    // pointers, and returns the core the instruction runs on.
    const uint32_t core = analyzer.SynchronizeCores(*inst, &current, &run.total, &run.issue, &run.completion);
    EXPECT_EQ(core, inst->GetDebugInfo().core_id);
    EXPECT_EQ(current, segments[i]);
    // Taken after the synchronization and before the instruction's own cost, so each entry shows
    // just what the alignment did.
    run.issue_before.push_back(run.issue);
    // Core 1 advances twice as far as core 0, 20 and 30 cycles against 10 and 15. The cursors
    // therefore differ at a segment change, and the test can see that the larger one wins.
    run.issue[core] += 10 * (core + 1);
    run.completion[core] += 15 * (core + 1);
  }
  return run;
}

TEST(SynchronizeCoresTest, ASegmentChangeAlignsBothCursorsOfBothCores) {
  const std::shared_ptr<PerfAnalyzer> analyzer = MakePerfAnalyzer(MakeMarchConfig(kMarchV31));
  const uint64_t k = GetMulticoreSyncCycles(analyzer->march_config());
  analyzer->core_count = 2;
  const SyncRun run = RunSegments(*analyzer, {0, 0, 1});
  // Before the third instruction core 0 had issued 10 cycles, core 1 20; completions 15 and 30.
  EXPECT_EQ(run.issue_before[2], (std::array<uint64_t, 2>{20 + k, 20 + k}));
  // Both cores move to the larger completion, 30, plus k. The third instruction then adds its 15
  // cycles on core 0 alone.
  EXPECT_EQ(run.completion, (std::array<uint64_t, 2>{30 + k + 15, 30 + k}));
  // One segment change adds k for each of the two cores.
  EXPECT_EQ(run.total, 2 * k);

  // With one core the same segment change aligns nothing and costs nothing, so the cursors keep
  // their own values of 10 and 20.
  analyzer->core_count = 1;
  const SyncRun single = RunSegments(*analyzer, {0, 0, 1});
  EXPECT_EQ(single.issue_before[2], (std::array<uint64_t, 2>{10, 20}));
  EXPECT_EQ(single.total, 0u);
}

TEST(SynchronizeCoresDeathTest, ASegmentGoingBackOnTwoCores) {
  const std::shared_ptr<PerfAnalyzer> analyzer = MakePerfAnalyzer(MakeMarchConfig(kMarchV31));
  analyzer->core_count = 2;
  // The current segment starts at 0, so the first instruction moves it forward to 1, which is
  // accepted. The second one asks for 0 again and ends the process.
  EXPECT_DEATH(RunSegments(*analyzer, {1, 0}), "internal error: \nPlease contact");
}

// An empty list still gives usable numbers: the total is 4 and not 0, and there is one interval,
// so each histogram has one zero entry.
TEST(PerfStatisticsTest, NoRecords) {
  const PerfStatistics stats = AnalyzeSegmentPerformance(*MakeMarchConfig(kMarchQ7), {});
  EXPECT_EQ(stats.march, kMarchQ7);
  EXPECT_EQ(stats.total_cycles, 4u);
  EXPECT_EQ(stats.interval_us, 1u);
  EXPECT_EQ(stats.interval_cycles, 800u);
  EXPECT_EQ(stats.interval_count, 1u);
  EXPECT_EQ(stats.loaded_bytes + stats.stored_bytes + stats.conv_cycles + stats.multicore_sync_cycles, 0u);
  EXPECT_TRUE(stats.segment_starts.empty());
  EXPECT_TRUE(stats.layers.empty());
  for (const std::vector<uint64_t>& histogram : stats.histograms) EXPECT_EQ(histogram, std::vector<uint64_t>{0});
}

// Each limit is inclusive. Exactly 10 microseconds of cycles keep the 1 microsecond interval, and
// one cycle more selects 2.
TEST(PerfStatisticsTest, TheIntervalFollowsTheTotal) {
  const uint64_t f = 800;
  const std::pair<uint64_t, uint64_t> kCases[] = {
      {10 * f, 1}, {10 * f + 1, 2}, {500 * f, 50}, {500 * f + 1, 100}, {10000000 * f + 1, 500000}};
  for (const auto& [total, interval] : kCases) {
    Records records;
    records.Add(Make<Q7Nop>(), 0, total);
    const PerfStatistics stats = AnalyzeSegmentPerformance(*MakeMarchConfig(kMarchQ7), records.list);
    EXPECT_EQ(stats.total_cycles, total);
    EXPECT_EQ(stats.interval_us, interval) << total;
    // The count rounds up. For 8001 cycles and an interval of 2 microseconds, or 1600 cycles, five
    // intervals cover 8000, so a sixth is needed for the last cycle.
    EXPECT_EQ(stats.interval_count, (total + interval * f - 1) / (interval * f)) << total;
  }
}

// The pooling covers cycles 50 to 150, so each of the first two intervals gets 50. The store
// spreads 1000 bytes over 200 cycles, 5 per cycle, which puts 50, 100 and 50 cycles' worth into
// the last three intervals. Smoothing then averages each entry with the one before it, and the
// first entry stays as it is.
TEST(PerfStatisticsTest, RecordsSpreadOverTheIntervalsTheyTouchThenSmooth) {
  Records records;
  records.Add(Make<Q7Pooling>(), 50, 100);
  records.Add(Make<Q7Store>(), 150, 200).second_quantity = 1000;
  const PerfStatistics stats = AnalyzeSegmentPerformance(*ConfigAt(kMarchQ7, 100), records.list);
  EXPECT_EQ(stats.interval_cycles, 100u);
  EXPECT_EQ(stats.interval_count, 4u);
  EXPECT_EQ(stats.stored_bytes, 1000u);
  // Raw: pooling [50, 50, 0, 0], store [0, 250, 500, 250]; the computing histogram stays raw.
  EXPECT_EQ(stats.histograms[kHistogramPooling], (std::vector<uint64_t>{50, 50, 25, 0}));
  EXPECT_EQ(stats.histograms[kHistogramStore], (std::vector<uint64_t>{0, 125, 375, 375}));
  EXPECT_EQ(stats.histograms[kHistogramComputing], (std::vector<uint64_t>{50, 50, 0, 0}));
}

// The raw values are 4, 8 and 6. The last entry is (8 + 6) / 2 = 7; averaging with the already
// smoothed 6 would give 6, so smoothing in place from front to back would fail here.
TEST(PerfStatisticsTest, SmoothingUsesTheUnsmoothedNeighbour) {
  Records records;
  records.Add(Make<Q7Pooling>(), 0, 4);
  records.Add(Make<Q7Pooling>(), 100, 8);
  records.Add(Make<Q7Pooling>(), 200, 6);
  const PerfStatistics stats = AnalyzeSegmentPerformance(*ConfigAt(kMarchQ7, 100), records.list);
  EXPECT_EQ(stats.histograms[kHistogramPooling], (std::vector<uint64_t>{4, 6, 7}));
}

TEST(PerfStatisticsTest, BusyIntervalsMergePerCore) {
  Records records;
  records.Add(Make<Q7Pooling>(), 0, 100);
  records.Add(Make<Q7RoiResize>(), 50, 100);  // overlaps the pooling on core 0
  // The mark selects the core, so this record is merged separately from the poolings and the
  // resize.
  records.Add(Make<Q7Conv>(), 100, 100).SetMark(1);
  records.Add(Make<Q7Pooling>(), 150, 20);  // touches the merged [0, 150)
  const PerfStatistics stats = AnalyzeSegmentPerformance(*ConfigAt(kMarchQ7, 100), records.list);
  // Core 0 is busy over [0, 170), core 1 over [100, 200).
  EXPECT_EQ(stats.histograms[kHistogramComputing], (std::vector<uint64_t>{100, 170}));
  EXPECT_EQ(stats.conv_cycles, 100u);
}

TEST(PerfStatisticsTest, RamAccessesCountOnlyThere) {
  Records records;
  TQFBase& ram = records.Add(Make<Q7Load>("conv1"), 0, 100);
  ram.second_quantity = 64;
  // This key moves the record's bytes to ram_access_bytes. They then count neither as loaded bytes
  // nor in the load histogram, and the record makes no layer entry although it is annotated.
  ram.SetResourceMap({{"accessing_ram", "1"}});
  records.Add(Make<Q7LoadPyramid>(), 100, 100).second_quantity = 32;
  const PerfStatistics stats = AnalyzeSegmentPerformance(*ConfigAt(kMarchQ7, 100), records.list);
  EXPECT_EQ(stats.ram_access_bytes, 64u);
  EXPECT_EQ(stats.loaded_bytes, 32u);
  // Only the second load contributes: raw [0, 32], smoothed to [0, 16].
  EXPECT_EQ(stats.histograms[kHistogramLoad], (std::vector<uint64_t>{0, 16}));
  EXPECT_TRUE(stats.layers.empty());
}

TEST(PerfStatisticsTest, SegmentsAndTheLastRecordsSyncCycles) {
  Records records;
  records.Add(Make<Q7Conv>(), 0, 10, 0);
  records.Add(Make<Q7Conv>(), 10, 5, 0);
  // Skips segment 1. The result vectors are indexed by segment id, so the gap must still have an
  // entry, filled with kNone.
  records.Add(Make<Q7Conv>(), 40, 10, 2).SetResourceMap({{"total_multicore_sync_cycles", "1200"}});
  const PerfStatistics stats = AnalyzeSegmentPerformance(*MakeMarchConfig(kMarchV31), records.list);
  EXPECT_EQ(stats.segment_starts, (std::vector<uint64_t>{0, kNone, 40}));
  EXPECT_EQ(stats.segment_ends, (std::vector<uint64_t>{15, kNone, 50}));
  EXPECT_EQ(stats.multicore_sync_cycles, 1200u);
  EXPECT_EQ(stats.total_cycles, 50u);
  // Each record's cycles are divided by the two units with integer division, so the 5-cycle record
  // gives 2.
  EXPECT_EQ(stats.conv_cycles, 5u + 2u + 5u);  // two convolution units
}

TEST(PerfStatisticsTest, LayersInOrderOfFirstAppearance) {
  Records records;
  auto conv = Make<Q7Conv>("conv1");
  // These shapes must not show up in the result, because the load below is the first record of the
  // layer and its own shapes are zero.
  conv->GetDebugInfo().original_output_shape = {1, 8, 8, 3};
  conv->GetDebugInfo().aligned_output_shape = {1, 8, 8, 16};
  records.Add(Make<Q7Load>("conv1"), 0, 20).second_quantity = 100;
  records.Add(Make<Q7Pooling>("pool"), 20, 10);
  records.Add(conv, 30, 40).first_quantity = 1000;
  records.Add(Make<Q7Store>("conv1"), 70, 0);  // no length: only the active period
  records.Add(Make<Q7Nop>("conv1"), 90, 10);   // control instructions belong to no layer
  const PerfStatistics stats = AnalyzeSegmentPerformance(*MakeMarchConfig(kMarchV31), records.list);
  ASSERT_EQ(stats.layers.size(), 2u);
  const LayerPerfEntry& first = stats.layers[0];
  EXPECT_EQ(first.name, "conv1");
  EXPECT_EQ(first.original_output_shape, (std::array<uint32_t, 4>{0, 0, 0, 0}));  // from the load
  EXPECT_EQ(first.operation_count, 1000u);
  // The 40 cycles of the convolution divided by the two units of this march. The layer's
  // load_store_cycles are not divided: they are the load's 20 plus 0 for the store.
  EXPECT_EQ(first.computing_cycles, 20u);
  EXPECT_EQ(first.load_store_cycles, 20u);
  EXPECT_EQ(first.first_issue_start, 0u);
  // The convolution and the empty store both end at 70. The control instruction extends
  // total_cycles to 100 but leaves the layer's period alone.
  EXPECT_EQ(first.last_issue_end, 70u);
  EXPECT_EQ(first.extra, -1);
  EXPECT_EQ(stats.layers[1].name, "pool");
  EXPECT_EQ(stats.conv_operation_count, 1000u);
  EXPECT_EQ(stats.total_cycles, 100u);
}

// The reverse order of the test above: the convolution opens the layer, so its shapes are kept and
// the store that follows does not replace them.
TEST(PerfStatisticsTest, LayerShapesComeFromItsFirstRecord) {
  Records records;
  auto conv = Make<Q7Conv>("conv1");
  conv->GetDebugInfo().original_output_shape = {1, 8, 8, 3};
  conv->GetDebugInfo().aligned_output_shape = {1, 8, 8, 16};
  records.Add(conv, 0, 40);
  records.Add(Make<Q7Store>("conv1"), 40, 10);
  const PerfStatistics stats = AnalyzeSegmentPerformance(*MakeMarchConfig(kMarchQ7), records.list);
  ASSERT_EQ(stats.layers.size(), 1u);
  EXPECT_EQ(stats.layers[0].original_output_shape, (std::array<uint32_t, 4>{1, 8, 8, 3}));
  EXPECT_EQ(stats.layers[0].aligned_output_shape, (std::array<uint32_t, 4>{1, 8, 8, 16}));
}

TEST(PerfStatisticsDeathTest, InconsistentRecords) {
  const std::unique_ptr<MarchConfig> config = MakeMarchConfig(kMarchQ7);
  struct Case {
    const char* name;
    std::vector<int64_t> segments;
    const char* message;
  };
  // The messages are regular expressions, hence the escaped question mark. The rule holds between
  // neighbouring records: ids are all set or all unset, and they never decrease.
  const Case kCases[] = {
      {"set then unset", {0, -1}, "internal error: Segment Id should be all set or all not set\n"},
      {"unset then set", {-1, 0}, "internal error: Segment Id should be all set or all not set\n"},
      {"decreasing", {1, 0}, "internal error: Segment Id decreasing\\?\n"},
  };
  for (const Case& c : kCases) {
    Records records;
    for (int64_t segment : c.segments) records.Add(Make<Q7Conv>(), 0, 10, segment);
    EXPECT_DEATH(AnalyzeSegmentPerformance(*config, records.list), c.message) << c.name;
  }
  Records late;
  // The second offset, 5, lies before the first, 10, which is refused even for a single record.
  late.Add(Make<Q7Conv>(), 10, 10).SetSecondOffset(5);
  EXPECT_DEATH(AnalyzeSegmentPerformance(*config, late.list), "internal error: \nPlease contact");
  Records unknown;
  unknown.Add(Make<Q7Conv>(), 0, 10).SetMark(2);
  // Only marks 0 and 1 name a core. A mark of 2 raises an exception that a caller can catch,
  // unlike the cases above, which end the process.
  EXPECT_THROW(AnalyzeSegmentPerformance(*config, unknown.list), std::out_of_range);
}

}  // namespace
}  // namespace qxdk
