// The performance analyzers of the hardware model: the base they share (cycle cursors per core,
// the alignment of the cores at segment changes), the factory, and the figures code generation
// and the first-generation assembler read of an analysed list.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/tqf_base.h"
#include "isa/binst.h"

namespace qxdk {

class MarchConfig;

/// The figures of one analysed instruction list that code generation reads: the total cycles of
/// the issue timeline and of the completion timeline.
struct SegmentPerformance {
  uint64_t estimated_cycles = 0;
  uint64_t worst_estimated_cycles = 0;
};

/// Simulates instruction lists of one march and collects their timing events.
class PerfAnalyzer {
 public:
  explicit PerfAnalyzer(std::shared_ptr<const MarchConfig> march_config);
  virtual ~PerfAnalyzer();
  virtual void Run(const BInstList& binsts, const std::string& dump_name, bool flag) = 0;

  const MarchConfig& march_config() const { return *march_config_; }
  const std::shared_ptr<const MarchConfig>& shared_march_config() const { return march_config_; }

  /// The core of `inst`. At a change of segment with more than one core, both issue cursors move
  /// to the larger of the two plus the march's synchronisation cost, then both completion cursors
  /// likewise; each move adds the cost to `total_sync_cycles`. Segments must only increase then.
  uint32_t SynchronizeCores(const BInst& inst, uint32_t* current_segment, uint64_t* total_sync_cycles,
                            std::array<uint64_t, 2>* issue_cursors, std::array<uint64_t, 2>* completion_cursors) const;

  /// The timing records of the last Run, one or more per analysed instruction, in issue order.
  std::vector<std::unique_ptr<TQFBase>> records;
  /// The accelerator cores the function call runs on.
  uint32_t core_count = 1;

 private:
  std::shared_ptr<const MarchConfig> march_config_;
};

/// A new analyzer for the march of `march_config`: the first-generation one for "Q7 " and "Q7A",
/// the second-generation one for "V31", "V3E" and "V3S".
std::shared_ptr<PerfAnalyzer> MakePerfAnalyzer(std::shared_ptr<const MarchConfig> march_config);

/// The cycles the march spends aligning the cores at a segment change: 100 microseconds of its
/// clock on the second generation, none on the first.
uint64_t GetMulticoreSyncCycles(const MarchConfig& config);
/// The convolution units of the march: 1 on "V3E" and on the first generation, 2 otherwise.
uint32_t GetConvUnitCount(const MarchConfig& config);

/// The totals of what `analyzer` has run: its statistics' total and completion cycles.
SegmentPerformance AnalyzeSegmentPerformance(const PerfAnalyzer& analyzer);

}  // namespace qxdk
