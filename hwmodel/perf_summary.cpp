// Whole-model performance estimates; the per-layer analyzers they sum are not built yet.
#include "hwmodel/perf_summary.h"

#include "common/report.h"

namespace qxdk {

PerfSummary SummarizeModelPerf(const std::string&, const MarchConfig&, const std::vector<std::shared_ptr<Inst>>&,
                               uint32_t, uint32_t, const PerfSummaryList&, const PerfSummary*) {
  QXDK_NOT_IMPLEMENTED("SummarizeModelPerf");
}

}  // namespace qxdk
