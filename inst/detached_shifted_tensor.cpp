// The detached, re-shifted copy of a tensor.
#include "inst/detached_shifted_tensor.h"

#include "common/report.h"

namespace qxdk {

std::shared_ptr<Tensor> MakeDetachedShiftedTensor(const std::string& name, const std::shared_ptr<Tensor>& source,
                                                  int8_t shift, uint32_t element_type) {
  // The clone shares the source's attributes until it is detached; nothing is written before.
  std::shared_ptr<Tensor> t = source->Clone();
  t->DetachFromParent();
  t->name = name;
  t->SetShift(shift);
  if (!t->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  t->attributes->element_type = element_type;
  t->ResetFeatureType();
  return t;
}

}  // namespace qxdk
