// The first generation's reorder to NHCW_16W32C.
#include "common/report.h"
#include "march/q7q7a_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformReorderToNHCW16W32C(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformReorderToNHCW16W32C");
}

}  // namespace qxdk
