// The performance summary writer: not built yet.
#include "tools/sim/sim_perf_summary.h"

#include "common/report.h"

namespace qxdk {

void WritePerfSummary(const SimRunRecord* record) {
  (void)record;
  QXDK_NOT_IMPLEMENTED("WritePerfSummary");
}

}  // namespace qxdk
