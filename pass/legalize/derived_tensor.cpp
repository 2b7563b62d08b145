// A tensor derived from another for a rewrite.
#include "pass/legalize/derived_tensor.h"

#include "march/derived_tensor_copy.h"

namespace qxdk::pass {

std::shared_ptr<Tensor> MakeDerivedTensor(const std::string& name, Tensor& source, int8_t shift,
                                          uint32_t element_type) {
  std::shared_ptr<Tensor> copy = source.Clone();
  copy->DetachFromParent();
  copy->name = name;
  copy->SetShift(shift);
  SetRootElementType(*copy, element_type);
  copy->ResetFeatureType();
  return copy;
}

}  // namespace qxdk::pass
