// The performance analyzers: not built yet, each entry reports so.
#include "hwmodel/perf_analyzer.h"

#include "common/report.h"

namespace qxdk {

PerfAnalyzer::~PerfAnalyzer() = default;

std::shared_ptr<PerfAnalyzer> MakePerfAnalyzer(uint32_t) { QXDK_NOT_IMPLEMENTED("MakePerfAnalyzer"); }

SegmentPerformance AnalyzeSegmentPerformance(const PerfAnalyzer&) { QXDK_NOT_IMPLEMENTED("AnalyzeSegmentPerformance"); }

}  // namespace qxdk
