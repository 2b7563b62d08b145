// The performance analyzers of the hardware model: the cycles a list of hardware instructions
// takes on the march, estimated and in the worst case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/tqf_base.h"
#include "isa/binst.h"

namespace qxdk {

/// The figures of one analysed instruction list that code generation reads.
struct SegmentPerformance {
  uint64_t estimated_cycles = 0;
  uint64_t worst_estimated_cycles = 0;
};

/// Simulates instruction lists of one march and collects their timing events.
class PerfAnalyzer {
 public:
  virtual ~PerfAnalyzer();
  virtual void Run(const BInstList& binsts, const std::string& dump_name, bool flag) = 0;

  /// The timing records of the last Run, one per analysed instruction, in issue order.
  std::vector<std::unique_ptr<TQFBase>> records;
};

/// A new analyzer for `march`.
std::shared_ptr<PerfAnalyzer> MakePerfAnalyzer(uint32_t march);

/// The figures of what `analyzer` has run.
SegmentPerformance AnalyzeSegmentPerformance(const PerfAnalyzer& analyzer);

}  // namespace qxdk
