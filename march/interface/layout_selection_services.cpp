// The base bodies of the layout-selection services: each march builds its own.
#include "common/report.h"
#include "march/interface/march_config.h"

namespace qxdk {

std::set<std::vector<uint32_t>, LCCompare> MarchConfig::GetValidLayoutCombinations(
    const Inst&, const std::vector<std::shared_ptr<Inst>>&) const {
  QXDK_NOT_IMPLEMENTED("MarchConfig::GetValidLayoutCombinations");
}

void MarchConfig::InsertLayoutConversion(std::vector<std::shared_ptr<Inst>>*, uint32_t, bool,
                                         const std::shared_ptr<Tensor>&, const std::set<uint32_t>&,
                                         const std::set<uint32_t>&, TensorLayoutMap*) const {
  QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig");
}

}  // namespace qxdk
