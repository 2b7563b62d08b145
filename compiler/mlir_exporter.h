// The writer of the textual model export (raw.mlir): its tensor types (the four-dimensional
// form, the dimension-vector form, and the untyped form of plain features whose type the export
// leaves open) and its reshape lines, which join a tensor's two views.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "inst/tensor.h"

namespace qxdk {

/// The state of one textual model export: where it writes, and the tensors whose types it
/// writes in full even when they are plain features.
class MlirExporter {
 public:
  explicit MlirExporter(std::ostream& output) : out(output) {}

  std::ostream& out;
  std::vector<const Tensor*> typed_tensors;
};

/// The type text of `tensor`. A plain feature (kind 0) that is not in `typed_tensors` is
/// "tensor<* xf32>". Otherwise, with `vector_form`, "tensor<" + each entry of the dimension
/// vector followed by "x" + "f32>" (the tensor must be a root: internal error "only root tensor
/// has dim vector"); without it, "tensor<" + the real extent as NxHxWxC + " xf32>" (the
/// dimension mapper must be set: internal error "should SetRealDimVectorAndMapper first").
/// Every element type is written as f32.
std::string FormatMlirTensorType(const std::vector<const Tensor*>& typed_tensors, const Tensor& tensor,
                                 bool vector_form);

/// The four-dimensional type text of FormatMlirTensorType; the unranked "tensor<* xf32>" of an
/// unlisted feature only when `unranked_allowed`.
std::string WriteMlirTensorType(const std::vector<const Tensor*>& typed_tensors, const Tensor& tensor,
                                bool unranked_allowed);

/// Appends the line
///     %<result> = "qxir.reshape"(%<operand>) {shape=[<shape joined by ", ">]} : (<operand type>) -> <result type>
/// (four leading blanks). With `operand_is_t4` the operand has the four-dimensional type and the
/// result the dimension-vector type (FormatMlirTensorType); without it the reverse.
void WriteMlirReshape(MlirExporter& exporter, const std::string& result, const std::string& operand,
                      const std::vector<uint32_t>& shape, const Tensor& tensor, bool operand_is_t4);

}  // namespace qxdk
