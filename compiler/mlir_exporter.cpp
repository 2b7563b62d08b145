// Reshape lines of the textual model export.
#include "compiler/mlir_exporter.h"

#include "inst/mlir_tensor_type.h"

namespace qxdk {

void WriteMlirReshape(MlirExporter& exporter, const std::string& result, const std::string& operand,
                      const std::vector<uint32_t>& shape, const Tensor& tensor, bool operand_is_t4) {
  // The whole line is built first, so that a failing type check leaves no partial line behind.
  std::string line = "    %" + result + " = \"qxir.reshape\"(%" + operand + ") {shape=[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) line += ", ";
    line += std::to_string(shape[i]);
  }
  line += "]} : (" + FormatMlirTensorType(exporter.typed_tensors, tensor, !operand_is_t4) + ") -> " +
          FormatMlirTensorType(exporter.typed_tensors, tensor, operand_is_t4) + "\n";
  exporter.out << line;
}

}  // namespace qxdk
