// The second generation's lowering of int16 max poolings.
#include <memory>
#include <vector>

#include "common/report.h"
#include "march/v31_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> V31Config::TransformInt16MaxPooling(const V31Config&, const std::shared_ptr<Inst>&) {
  QXDK_NOT_IMPLEMENTED("V31Config::TransformInt16MaxPooling");
}

}  // namespace qxdk
