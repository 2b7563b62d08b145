// Whole-model performance estimates: one PerfSummary per estimate, kept in a list that starts with
// the estimate of the model as converted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hwmodel/layer_summary.h"

namespace qxdk {

/// One estimate of the whole instruction list.
using PerfSummary = LayerSummary;

/// The list of estimates; the first one is the reference of the later ones.
using PerfSummaryList = LayerSummaryBaseline;

/// Estimates `insts` on `march`. `core_num` and `pe_num` divide the per-layer figures; `reference`
/// is the estimate that utilization is relative to (null for the first one).
PerfSummary SummarizeModelPerf(const std::string& name, const MarchConfig& march,
                               const std::vector<std::shared_ptr<Inst>>& insts, uint32_t core_num, uint32_t pe_num,
                               const PerfSummaryList& summaries, const PerfSummary* reference);

}  // namespace qxdk
