// The base body of the conversion between candidate sets: each march builds its own.
#include "common/report.h"
#include "march/interface/march_config.h"

namespace qxdk {

void MarchConfig::InsertLayoutConversion(std::vector<std::shared_ptr<Inst>>*, uint32_t, bool,
                                         const std::shared_ptr<Tensor>&, const std::set<uint32_t>&,
                                         const std::set<uint32_t>&, TensorLayoutMap*) const {
  QXDK_NOT_IMPLEMENTED("need implement this in derived MarchConfig");
}

}  // namespace qxdk
