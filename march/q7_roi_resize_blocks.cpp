// The first generation's ROI resize in calibration blocks.
#include "common/report.h"
#include "march/q7q7a_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformRoiResize(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformRoiResize");
}

}  // namespace qxdk
