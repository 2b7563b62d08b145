// Tensor types of the textual model export.
#include "inst/mlir_tensor_type.h"

#include <algorithm>

namespace qxdk {

std::string FormatMlirTensorType(const std::vector<const Tensor*>& typed_tensors, const Tensor& tensor,
                                 bool vector_form) {
  const bool listed = std::find(typed_tensors.begin(), typed_tensors.end(), &tensor) != typed_tensors.end();
  if (tensor.GetTensorType() == kTensorFeature && !listed) return "tensor<* xf32>";
  std::string text = "tensor<";
  if (vector_form) {
    for (uint32_t dim : tensor.GetRealDimVector()) text += std::to_string(dim) + "x";
    return text + "f32>";
  }
  return text + tensor.GetRealDim().ToShapeString() + " xf32>";
}

}  // namespace qxdk
