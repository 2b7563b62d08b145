// The second generation's lowering of space-to-batch and batch-to-space.
#include <memory>
#include <vector>

#include "common/report.h"
#include "march/v31_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> V31Config::TransformSpaceToBatch(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformSpaceToBatch");
}

std::vector<std::shared_ptr<Inst>> V31Config::TransformBatchToSpace(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformBatchToSpace");
}

}  // namespace qxdk
