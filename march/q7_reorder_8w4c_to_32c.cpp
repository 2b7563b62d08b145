// The first generation's reorder from NHCW_8W4C to NHWC_32C.
#include "common/report.h"
#include "march/q7q7a_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformReorderNHCW8W4CToNHWC32C(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformReorderNHCW8W4CToNHWC32C");
}

}  // namespace qxdk
