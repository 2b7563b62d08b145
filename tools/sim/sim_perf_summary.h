// The performance summary of a qxdk-sim run, perf_summary.json in the output directory.
#pragma once

#include "tools/sim/sim_run_record.h"

namespace qxdk {

/// Writes perf_summary.json for the run of `record` into its output directory.
void WritePerfSummary(const SimRunRecord* record);

}  // namespace qxdk
