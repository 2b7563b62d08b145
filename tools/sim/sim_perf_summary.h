// The performance summary of a qxdk-sim run: the run statistics copied into the run record and,
// with --perf, perf_summary.json in the output directory.
#pragma once

#include "tools/sim/sim_run_record.h"

namespace qxdk {

/// Copies the emulated driver's summed statistics into `record` and, when its performance flag is
/// set, writes the summary of the run. Zero-length compressed traffic of a non-empty transfer is an
/// internal error.
void WritePerfSummary(SimRunRecord* record);

}  // namespace qxdk
