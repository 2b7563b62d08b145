// Whole-model performance estimates: the layer summary report without its texts.
#include "hwmodel/perf_summary.h"

namespace qxdk {

PerfSummary SummarizeModelPerf(const std::string& name, const MarchConfig& march,
                               const std::vector<std::shared_ptr<Inst>>& insts, uint32_t core_num, uint32_t pe_num,
                               const PerfSummaryList& summaries, const PerfSummary* reference) {
  return BuildLayerSummary(march, name, insts, core_num, pe_num, summaries, reference, nullptr, nullptr);
}

}  // namespace qxdk
