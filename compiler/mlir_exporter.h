// The writer of the textual model export (raw.mlir) and its reshape lines, which join a
// tensor's four-dimensional view and its dimension-vector view.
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

/// Appends the line
///     %<result> = "qxir.reshape"(%<operand>) {shape=[<shape joined by ", ">]} : (<operand type>) -> <result type>
/// (four leading blanks). With `operand_is_t4` the operand has the four-dimensional type and the
/// result the dimension-vector type (FormatMlirTensorType); without it the reverse.
void WriteMlirReshape(MlirExporter& exporter, const std::string& result, const std::string& operand,
                      const std::vector<uint32_t>& shape, const Tensor& tensor, bool operand_is_t4);

}  // namespace qxdk
