// The first generation's int8/uint8 conversion as pairs of convolutions.
#include "common/report.h"
#include "march/q7q7a_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformConvertBetweenInt8AndUint8(
    const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformConvertBetweenInt8AndUint8");
}

}  // namespace qxdk
