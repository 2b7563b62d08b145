// Whole-model performance estimates: one PerfSummary per estimate, kept in a list that starts with
// the estimate of the model as converted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qxdk {

class Inst;
class MarchConfig;

/// One estimate of the whole instruction list.
struct PerfSummary {
  std::string name;  ///< what the estimate is of ("original", or the pass that last changed the graph)
  uint64_t operation_count = 0;
  uint64_t total_cycles = 0;
  uint64_t total_ddr_bytes = 0;
  double runs_per_second = 0.0;
  double utilization = 0.0;  ///< relative to the reference estimate
};

/// The compiler's list of estimates; the first one is the reference of the later ones.
struct PerfSummaryList {
  std::vector<PerfSummary> summaries;
};

/// Estimates `insts` on `march`. `core_num` and `pe_num` divide the per-layer figures; `reference`
/// is the estimate that utilization is relative to (null for the first one).
PerfSummary SummarizeModelPerf(const std::string& name, const MarchConfig& march,
                               const std::vector<std::shared_ptr<Inst>>& insts, uint32_t core_num, uint32_t pe_num,
                               const PerfSummaryList& summaries, const PerfSummary* reference);

}  // namespace qxdk
