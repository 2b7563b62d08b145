// The first generation's reorders by image-resize picking.
#include "common/report.h"
#include "march/q7q7a_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformReorderNHWC32CToNHCW8W4C(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformReorderNHWC32CToNHCW8W4C");
}

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformReorderNCHW8CToNCHW8W(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformReorderNCHW8CToNCHW8W");
}

}  // namespace qxdk
