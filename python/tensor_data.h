// Tensor data by element type: element-type names, the conversions from Python's int and float
// lists, the Python-side tensor view, the tensor setters and the tensor constructors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxir/tensor.h"

namespace qxir_helper {

namespace qxir = qxdk::qxir;

/// The code of an element-type name ("int8" 1 ... "uint4" 16); any other text gives 0.
std::int32_t ElementTypeFromName(const std::string& name);
/// The module's name of a code: "unknown" for 0, "float32" for 9; the empty text above 16.
std::string ElementTypeName(std::int32_t code);

/// The element count of a shape: the product in unsigned 32 bits (wrapping); 1 when empty.
std::uint32_t ShapeSize(const std::vector<std::uint32_t>& shape);

void ClearTensorData(const std::shared_ptr<qxir::Tensor>& tensor);
/// Stores `values` converted to the tensor's element type (low bits kept, no range check).
void AssignIntData(const std::shared_ptr<qxir::Tensor>& tensor, const std::vector<std::int32_t>& values);
/// Stores `values` into a float32 tensor.
void AssignFloatData(const std::shared_ptr<qxir::Tensor>& tensor, const std::vector<float>& values);

/// A copy of a registered tensor as Python sees it; sync_to_qxir writes it back.
struct Tensor {
  Tensor() = default;
  explicit Tensor(const std::string& name);

  void sync_to_qxir();

  std::vector<std::int32_t> data;
  std::vector<float> float_data;
  std::vector<std::int32_t> shift;
  std::vector<std::int32_t> shape;
  std::vector<float> scale;
  std::string dtype;
  std::string name;
  bool is_literal = false;
};

void SetTensorShape(const std::string& name, const std::vector<std::int32_t>& shape);
void SetTensorDtype(const std::string& name, const std::string& dtype);
void SetTensorData(const std::string& name, const std::vector<std::int32_t>& values);
void SetTensorDataf(const std::string& name, const std::vector<float>& values);
/// Sets the shift once; afterwards only the same values are accepted.
void SetTensorShift(const std::string& name, const std::vector<std::int32_t>& shift);
/// Sets the scale once; afterwards only values within 1e-7 of the stored ones are accepted.
void SetTensorScale(const std::string& name, const std::vector<float>& scale);

/// The registered tensor of `name` as it is, or a new registered one with that shape and code.
std::shared_ptr<qxir::Tensor> GetOrCreateTensor(const std::string& name, const std::vector<std::uint32_t>& shape,
                                                std::int32_t code);
/// As GetOrCreateTensor; a new literal tensor takes `values` (zeros when empty) as its data.
std::shared_ptr<qxir::Tensor> GetOrCreateLiteralTensor(const std::string& name, const std::vector<std::uint32_t>& shape,
                                                       std::int32_t code, bool literal,
                                                       const std::vector<std::int32_t>& values);

/// A new tensor registered under `name` (renamed on a clash); returns its final name.
std::string CreateTensor(const std::string& name, const std::vector<std::int32_t>& shape, const std::string& dtype,
                         const std::vector<std::int32_t>& data, const std::vector<std::int32_t>& shift,
                         const std::vector<float>& scale);
std::string CreateTensorf(const std::string& name, const std::vector<std::int32_t>& shape, const std::string& dtype,
                          const std::vector<float>& data, const std::vector<std::int32_t>& shift,
                          const std::vector<float>& scale);

}  // namespace qxir_helper
