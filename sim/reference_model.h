// The reference model of a simulator run: the tensors stored in an ONNX model file, found by name
// and read into ReferenceTensor records.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "sim/reference_tensor.h"

namespace qxdk {

namespace onnx_min {
class ModelProto;
class TensorProto;
}  // namespace onnx_min

/// One parsed ONNX model, shared by every record that holds it. Only the graph's initializers are
/// read from it.
struct ReferenceModel {
  std::shared_ptr<const onnx_min::ModelProto> model;

  /// Parses a whole ONNX model file's bytes; an empty model when they do not parse.
  static ReferenceModel Parse(const void* bytes, size_t size, bool* parsed = nullptr);
  /// The number of initializers (reference tensors) the model holds.
  size_t InitializerCount() const;
  /// The initializer at `index` in file order.
  const onnx_min::TensorProto& Initializer(size_t index) const;
};

/// The first initializer named `name` (byte for byte) read with ReadReferenceTensor; the empty
/// tensor when there is no model or no such initializer.
ReferenceTensor FindReferenceTensor(const ReferenceModel* model, const std::string& name);

/// One initializer as a reference tensor: the last four dims (leading ones must be at most 1), the
/// element type of its ONNX data type, and its values from `raw_data` (copied unchecked) or from
/// the typed value list (narrowed to the element width and checked against the dims). A tensor
/// that cannot be read is warned about once and gives the empty tensor; an ONNX data type without
/// an element type ends the run with "ERROR: Unknown ONNX data type: <code>", status 2.
ReferenceTensor ReadReferenceTensor(const onnx_min::TensorProto& tensor);

}  // namespace qxdk
