// Tensor types of the textual model export: the four-dimensional form, the dimension-vector
// form, and the untyped form of plain features whose type the export leaves open.
#pragma once

#include <string>
#include <vector>

#include "inst/tensor.h"

namespace qxdk {

/// The type text of `tensor`. A plain feature (kind 0) that is not in `typed_tensors` is
/// "tensor<* xf32>". Otherwise, with `vector_form`, "tensor<" + each entry of the dimension
/// vector followed by "x" + "f32>" (the tensor must be a root: internal error "only root tensor
/// has dim vector"); without it, "tensor<" + the real extent as NxHxWxC + " xf32>" (the
/// dimension mapper must be set: internal error "should SetRealDimVectorAndMapper first").
/// Every element type is written as f32.
std::string FormatMlirTensorType(const std::vector<const Tensor*>& typed_tensors, const Tensor& tensor,
                                 bool vector_form);

}  // namespace qxdk
