// PassTransformSoftmax: the softmax lowering of the march's generation.
#include "pass/passes.h"
#include "pass/softmax_lowering.h"

namespace qxdk::pass {

void PassTransformSoftmax::Run(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  if (march == kMarchQ7 || march == kMarchQ7A) LowerSoftmaxFirstGeneration(pm);
}

}  // namespace qxdk::pass
