// The first generation's large global average pooling as fully connected convolutions.
#include "common/report.h"
#include "march/q7q7a_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformGlobalAveragePoolingToFc(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformGlobalAveragePoolingToFc");
}

}  // namespace qxdk
