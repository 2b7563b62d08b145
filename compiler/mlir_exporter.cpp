// Tensor types and reshape lines of the textual model export.
#include "compiler/mlir_exporter.h"

#include <algorithm>

namespace qxdk {

namespace {

// The unranked case returns before a dimension is read, so an unlisted feature needs no dimension
// mapper. Listing goes by address: a different tensor object with equal dimensions does not count.
std::string MlirTensorTypeText(const std::vector<const Tensor*>& typed_tensors, const Tensor& tensor,
                               bool unranked_allowed, bool vector_form) {
  const bool listed = std::find(typed_tensors.begin(), typed_tensors.end(), &tensor) != typed_tensors.end();
  if (unranked_allowed && tensor.GetTensorType() == kTensorFeature && !listed) return "tensor<* xf32>";
  std::string text = "tensor<";
  if (vector_form) {
    // Each dimension brings its own "x", so {1, 8, 8, 16} gives "tensor<1x8x8x16xf32>". The
    // four-dimensional form below puts a blank before "xf32" instead.
    for (uint32_t dim : tensor.GetRealDimVector()) text += std::to_string(dim) + "x";
    return text + "f32>";
  }
  return text + tensor.GetRealDim().ToShapeString() + " xf32>";
}

}  // namespace

std::string FormatMlirTensorType(const std::vector<const Tensor*>& typed_tensors, const Tensor& tensor,
                                 bool vector_form) {
  // Unranked types are always allowed here, so an unlisted feature gets the same text whichever
  // form is asked for.
  return MlirTensorTypeText(typed_tensors, tensor, true, vector_form);
}

std::string WriteMlirTensorType(const std::vector<const Tensor*>& typed_tensors, const Tensor& tensor,
                                bool unranked_allowed) {
  return MlirTensorTypeText(typed_tensors, tensor, unranked_allowed, false);
}

void WriteMlirReshape(MlirExporter& exporter, const std::string& result, const std::string& operand,
                      const std::vector<uint32_t>& shape, const Tensor& tensor, bool operand_is_t4) {
  // The whole line is built first, so that a failing type check leaves no partial line behind.
  std::string line = "    %" + result + " = \"qxir.reshape\"(%" + operand + ") {shape=[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) line += ", ";
    line += std::to_string(shape[i]);
  }
  // Both types come from the same tensor, with only the form flipped between operand and result.
  // An unlisted feature therefore shows the unranked type on both sides.
  line += "]} : (" + FormatMlirTensorType(exporter.typed_tensors, tensor, !operand_is_t4) + ") -> " +
          FormatMlirTensorType(exporter.typed_tensors, tensor, operand_is_t4) + "\n";
  exporter.out << line;
}

}  // namespace qxdk
