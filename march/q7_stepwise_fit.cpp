// The first generation's stepwise fit as reorders and convolutions.
#include "common/report.h"
#include "march/q7q7a_config.h"

namespace qxdk {

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformStepwiseFit(const std::shared_ptr<Inst>&) const {
  QXDK_NOT_IMPLEMENTED("Q7Q7AConfig::TransformStepwiseFit");
}

}  // namespace qxdk
