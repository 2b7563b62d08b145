// The analyzer base: the alignment of the cores at segment changes, the factory and the march
// facts the analyzers read.
#include "hwmodel/perf_analyzer.h"

#include <algorithm>

#include "common/report.h"
#include "hwmodel/perf_statistics.h"
#include "hwmodel/q7_perf_analyzer.h"
#include "hwmodel/v31_perf_analyzer.h"
#include "march/interface/march_code.h"
#include "march/interface/march_config.h"

namespace qxdk {

PerfAnalyzer::PerfAnalyzer(std::shared_ptr<const MarchConfig> march_config) : march_config_(std::move(march_config)) {
  // The check reads the member because the parameter has already been moved from and is null here.
  QXDK_CHECK(march_config_ != nullptr, "");
}

PerfAnalyzer::~PerfAnalyzer() = default;

uint32_t PerfAnalyzer::SynchronizeCores(const BInst& inst, uint32_t* current_segment, uint64_t* total_sync_cycles,
                                        std::array<uint64_t, 2>* issue_cursors,
                                        std::array<uint64_t, 2>* completion_cursors) const {
  const BInstDebugInfo& info = inst.GetDebugInfo();
  const uint32_t segment = info.segment_id;
  const uint32_t core = info.core_id;
  if (segment == *current_segment) return core;
  // With a single core nothing waits: the segment is only recorded, so it may also go down here
  // without an error.
  if (core_count <= 1) {
    *current_segment = segment;
    return core;
  }
  if (segment < *current_segment) QXDK_INTERNAL_ERROR();
  const uint64_t sync = GetMulticoreSyncCycles(*march_config_);
  // The later core sets the pace. With cursors at 500 and 800 and a cost of 100000, both cores
  // resume at 100800. Where the cost is 0, the cursors are still levelled to the larger one.
  const uint64_t issue = std::max((*issue_cursors)[0], (*issue_cursors)[1]) + sync;
  issue_cursors->fill(issue);
  *total_sync_cycles += sync;
  // The completion timeline is levelled from its own cursors, so the two timelines keep separate
  // positions. The total therefore grows by twice the cost at each change of segment.
  const uint64_t completion = std::max((*completion_cursors)[0], (*completion_cursors)[1]) + sync;
  completion_cursors->fill(completion);
  *total_sync_cycles += sync;
  *current_segment = segment;
  return core;
}

std::shared_ptr<PerfAnalyzer> MakePerfAnalyzer(std::shared_ptr<const MarchConfig> march_config) {
  // Must precede the switch, which dereferences the pointer.
  QXDK_CHECK(march_config != nullptr, "");
  switch (march_config->march) {
    case kMarchQ7:
    case kMarchQ7A:
      return std::make_shared<Q7Q7APerfAnalyzer>(std::move(march_config));
    case kMarchV31:
    case kMarchV3E:
    case kMarchV3S:
      return std::make_shared<V31PerfAnalyzer>(std::move(march_config));
    default: {
      const std::string message =
          std::string("performance analyzer for ") + MarchDisplayName(march_config->march) + " is not implemented";
      QXDK_NOT_IMPLEMENTED(message.c_str());
    }
  }
}

uint64_t GetMulticoreSyncCycles(const MarchConfig& config) {
  // A clock in MHz is also its cycles per microsecond, so 1000 MHz gives 100000 cycles. Widening
  // first keeps the product in 64 bits.
  return config.is_second_generation ? uint64_t{config.frequency_mhz} * 100 : 0;
}

uint32_t GetConvUnitCount(const MarchConfig& config) {
  // The statistics divide convolution cycles by this count, so it must stay above zero.
  if (!config.is_second_generation || config.march == kMarchV3E) return 1;
  return 2;
}

SegmentPerformance AnalyzeSegmentPerformance(const PerfAnalyzer& analyzer) {
  // This calls the overload that takes the records, which replaces a zero total by 4, so
  // `estimated_cycles` is never 0, even for an empty list.
  const PerfStatistics statistics = AnalyzeSegmentPerformance(analyzer.march_config(), analyzer.records);
  return SegmentPerformance{statistics.total_cycles, statistics.completion_cycles};
}

}  // namespace qxdk
