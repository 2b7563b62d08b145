// V31Config::GetValidOrderCombinations: the order variants of an Inst's set layouts.
#include "common/report.h"
#include "march/v31_config.h"

namespace qxdk {

std::set<std::vector<uint32_t>, LCCompare> V31Config::GetValidOrderCombinations(const Inst&) const {
  QXDK_NOT_IMPLEMENTED("V31Config::GetValidOrderCombinations");
}

}  // namespace qxdk
