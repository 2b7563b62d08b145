// The first generation's reshape lowering: space-to-depth, depth-to-space fetches, row and column doubling and
// reinterpret cast.
#include "common/report.h"
#include "march/q7q7a_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformReshape(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformReshape");
}

}  // namespace qxdk
