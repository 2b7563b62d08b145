// V31PerfAnalyzer: the second-generation analyzer; its run over the hardware model is not built yet.
#include "hwmodel/v31_perf_analyzer.h"

#include "common/report.h"

namespace qxdk {

V31PerfAnalyzer::V31PerfAnalyzer(std::shared_ptr<const MarchConfig> march_config)
    : PerfAnalyzer(std::move(march_config)) {}

V31PerfAnalyzer::~V31PerfAnalyzer() = default;

void V31PerfAnalyzer::Run(const BInstList&, const std::string&, bool) { QXDK_NOT_IMPLEMENTED("V31PerfAnalyzer::Run"); }

}  // namespace qxdk
