// The second generation's lowering of matrix multiplies.
#include <memory>
#include <vector>

#include "common/report.h"
#include "march/v31_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> V31Config::TransformMatrixMultiply(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformMatrixMultiply");
}

}  // namespace qxdk
