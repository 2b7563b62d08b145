// Tensor data by element type, the tensor view and the tensor setters and constructors.
#include "python/tensor_data.h"

#include <cmath>
#include <iostream>

#include "python/argument_checks.h"
#include "python/model_context.h"
#include "python/module_report.h"
#include "python/shape_utils.h"

namespace qxir_helper {

namespace {

constexpr const char* kTypeNames[] = {"unknown", "int8",   "int16",  "int32",   "int64",   "uint8",
                                      "uint16",  "uint32", "uint64", "float32", "float64", "int1",
                                      "int2",    "int4",   "uint1",  "uint2",   "uint4"};
constexpr std::int32_t kLastCode = 16;

void WriteUnknownType() { std::cerr << "unknown qxir tensor element type"; }

template <class T, class Narrow>
void StoreAs(qxir::Tensor& tensor, const std::vector<std::int32_t>& values, Narrow narrow) {
  std::vector<T> converted;
  converted.reserve(values.size());
  for (std::int32_t v : values) converted.push_back(narrow(v));
  tensor.SetData<T>(converted.data(), converted.size());
}

template <class T>
void StoreBytes(qxir::Tensor& tensor, const std::vector<std::int32_t>& values) {
  using Byte = decltype(T::value);
  StoreAs<T>(tensor, values, [](std::int32_t v) { return T{static_cast<Byte>(v)}; });
}

template <class T>
void StoreNarrowed(qxir::Tensor& tensor, const std::vector<std::int32_t>& values) {
  StoreAs<T>(tensor, values, [](std::int32_t v) { return static_cast<T>(v); });
}

template <class T>
void ClearAs(qxir::Tensor& tensor) {
  tensor.SetData<T>(nullptr, 0);
}

void CheckDataSize(const qxir::Tensor& tensor, std::size_t count) {
  QXPY_CHECK(count == 0 || count == ShapeSize(tensor.shape), "given data size ", count,
             " disagree with literal tensor \" ", tensor.name, " \" shape size ", FormatUIntList(tensor.shape));
}

template <class T>
void ReadWidened(const qxir::Tensor& tensor, std::vector<std::int32_t>& out) {
  const std::size_t count = tensor.GetDataSize<T>();
  const T* values = tensor.GetData<T>();
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if constexpr (std::is_arithmetic_v<T>) {
      out.push_back(static_cast<std::int32_t>(values[i]));
    } else {
      out.push_back(static_cast<std::int32_t>(values[i].value));
    }
  }
}

std::shared_ptr<qxir::Tensor> LookupPresentTensor(const std::string& name) {
  auto tensor = LookupTensorByName(name);
  QXPY_CHECK(tensor != nullptr, "invalid tensor ", name);
  return tensor;
}

}  // namespace

std::int32_t ElementTypeFromName(const std::string& name) {
  for (std::int32_t code = 1; code <= kLastCode; ++code) {
    if (name == kTypeNames[code]) return code;
  }
  return 0;
}

std::string ElementTypeName(std::int32_t code) {
  if (code < 0 || code > kLastCode) return "";
  return kTypeNames[code];
}

std::uint32_t ShapeSize(const std::vector<std::uint32_t>& shape) {
  std::uint32_t size = 1;
  for (std::uint32_t d : shape) size *= d;
  return size;
}

void ClearTensorData(const std::shared_ptr<qxir::Tensor>& tensor) {
  QXPY_CHECK(tensor != nullptr, "invalid tensor");
  switch (tensor->element_type) {
    case qxir::Tensor::INT8:
      return ClearAs<std::int8_t>(*tensor);
    case qxir::Tensor::INT16:
      return ClearAs<std::int16_t>(*tensor);
    case qxir::Tensor::INT32:
      return ClearAs<std::int32_t>(*tensor);
    case qxir::Tensor::INT64:
      return ClearAs<std::int64_t>(*tensor);
    case qxir::Tensor::UINT8:
      return ClearAs<std::uint8_t>(*tensor);
    case qxir::Tensor::UINT16:
      return ClearAs<std::uint16_t>(*tensor);
    case qxir::Tensor::UINT32:
      return ClearAs<std::uint32_t>(*tensor);
    case qxir::Tensor::UINT64:
      return ClearAs<std::uint64_t>(*tensor);
    case qxir::Tensor::F32:
      return ClearAs<float>(*tensor);
    case qxir::Tensor::F64:
      return ClearAs<double>(*tensor);
    case qxir::Tensor::INT1:
      return ClearAs<qxir::int1>(*tensor);
    case qxir::Tensor::INT2:
      return ClearAs<qxir::int2>(*tensor);
    case qxir::Tensor::INT4:
      return ClearAs<qxir::int4>(*tensor);
    case qxir::Tensor::UINT1:
      return ClearAs<qxir::uint1>(*tensor);
    case qxir::Tensor::UINT2:
      return ClearAs<qxir::uint2>(*tensor);
    case qxir::Tensor::UINT4:
      return ClearAs<qxir::uint4>(*tensor);
    default:
      WriteUnknownType();
  }
}

void AssignIntData(const std::shared_ptr<qxir::Tensor>& tensor, const std::vector<std::int32_t>& values) {
  QXPY_CHECK(tensor != nullptr, "invalid tensor");
  CheckDataSize(*tensor, values.size());
  qxir::Tensor& t = *tensor;
  switch (t.element_type) {
    case qxir::Tensor::INT8:
      return StoreNarrowed<std::int8_t>(t, values);
    case qxir::Tensor::UINT8:
      return StoreNarrowed<std::uint8_t>(t, values);
    case qxir::Tensor::INT16:
      return StoreNarrowed<std::int16_t>(t, values);
    case qxir::Tensor::UINT16:
      return StoreNarrowed<std::uint16_t>(t, values);
    case qxir::Tensor::INT32:
      return t.SetData<std::int32_t>(values.data(), values.size());
    case qxir::Tensor::F32:
      return StoreNarrowed<float>(t, values);
    case qxir::Tensor::INT1:
      return StoreBytes<qxir::int1>(t, values);
    case qxir::Tensor::INT2:
      return StoreBytes<qxir::int2>(t, values);
    case qxir::Tensor::INT4:
      return StoreBytes<qxir::int4>(t, values);
    case qxir::Tensor::UINT1:
      return StoreBytes<qxir::uint1>(t, values);
    case qxir::Tensor::UINT2:
      return StoreBytes<qxir::uint2>(t, values);
    case qxir::Tensor::UINT4:
      return StoreBytes<qxir::uint4>(t, values);
    case qxir::Tensor::INT64:
    case qxir::Tensor::UINT32:
    case qxir::Tensor::UINT64:
    case qxir::Tensor::F64:
      QXPY_ERROR("cannot set data for tensor \"", t.name, "\": unsupported element type ",
                 qxir_helper::ElementTypeName(t.element_type));
    default:
      // Values that cannot be stored are refused rather than dropped; no values only warn.
      QXPY_CHECK(values.empty(), "cannot set data for tensor \"", t.name, "\": unknown element type ",
                 static_cast<std::int32_t>(t.element_type));
      WriteUnknownType();
  }
}

void AssignFloatData(const std::shared_ptr<qxir::Tensor>& tensor, const std::vector<float>& values) {
  QXPY_CHECK(tensor != nullptr, "invalid tensor");
  CheckDataSize(*tensor, values.size());
  QXPY_CHECK(tensor->element_type == qxir::Tensor::F32, "cannot set float data for tensor \"", tensor->name,
             "\": unsupported element type ", qxir_helper::ElementTypeName(tensor->element_type));
  tensor->SetData<float>(values.data(), values.size());
}

Tensor::Tensor(const std::string& tensor_name) {
  const auto tensor = LookupPresentTensor(tensor_name);
  name = tensor->name;
  dtype = qxir_helper::ElementTypeName(tensor->element_type);
  shape.assign(tensor->shape.begin(), tensor->shape.end());
  shift = tensor->shift;
  scale = tensor->scale;
  is_literal = !tensor->data.empty();
  if (!is_literal) return;
  switch (tensor->element_type) {
    case qxir::Tensor::F32: {
      const std::size_t count = tensor->GetDataSize<float>();
      const float* values = tensor->GetData<float>();
      float_data.assign(values, values + count);
      return;
    }
    case qxir::Tensor::INT8:
      ReadWidened<std::int8_t>(*tensor, data);
      return;
    case qxir::Tensor::INT16:
      ReadWidened<std::int16_t>(*tensor, data);
      return;
    case qxir::Tensor::INT32:
      ReadWidened<std::int32_t>(*tensor, data);
      return;
    case qxir::Tensor::UINT8:
      ReadWidened<std::uint8_t>(*tensor, data);
      return;
    case qxir::Tensor::UINT16:
      ReadWidened<std::uint16_t>(*tensor, data);
      return;
    case qxir::Tensor::INT1:
      ReadWidened<qxir::int1>(*tensor, data);
      return;
    case qxir::Tensor::INT2:
      ReadWidened<qxir::int2>(*tensor, data);
      return;
    case qxir::Tensor::INT4:
      ReadWidened<qxir::int4>(*tensor, data);
      return;
    case qxir::Tensor::UINT1:
      ReadWidened<qxir::uint1>(*tensor, data);
      return;
    case qxir::Tensor::UINT2:
      ReadWidened<qxir::uint2>(*tensor, data);
      return;
    case qxir::Tensor::UINT4:
      ReadWidened<qxir::uint4>(*tensor, data);
      return;
    case qxir::Tensor::INT64:
    case qxir::Tensor::UINT32:
    case qxir::Tensor::UINT64:
    case qxir::Tensor::F64:
      QXPY_ERROR("cannot get data for tensor \"", name, "\": unsupported element type ", dtype);
    default:
      WriteUnknownType();
  }
}

void Tensor::sync_to_qxir() {
  const auto tensor = LookupPresentTensor(name);
  const std::string current = qxir_helper::ElementTypeName(tensor->element_type);
  QXPY_CHECK(current == dtype, "change element type from ", current, " to ", dtype, " is not allowed!");
  // The batch size may change; the other dimensions are fixed by the layers already built.
  QXPY_CHECK(shape.size() == tensor->shape.size() && !shape.empty(),
             "qxir infer shape is not supported. cannot change h w c dims");
  for (std::size_t i = 1; i < shape.size(); ++i) {
    QXPY_CHECK(static_cast<std::uint32_t>(shape[i]) == tensor->shape[i],
               "qxir infer shape is not supported. cannot change h w c dims");
  }
  tensor->shape[0] = static_cast<std::uint32_t>(shape[0]);
  QXPY_CHECK(is_literal == !tensor->data.empty(), "changing tensor ", name, " \"is_literial\" is not allowed");
  if (is_literal) {
    const bool is_float = tensor->element_type == qxir::Tensor::F32;
    QXPY_CHECK(is_float ? !float_data.empty() : !data.empty(), "literal tensor \"", name, "\" cannot set empty data");
    if (is_float) {
      AssignFloatData(tensor, float_data);
    } else {
      AssignIntData(tensor, data);
    }
  } else {
    QXPY_CHECK(data.empty(), "non-literial tensor ", name, " cannot set data");
  }
  tensor->shift = shift;
  tensor->scale = scale;
}

void SetTensorShape(const std::string& name, const std::vector<std::int32_t>& shape) {
  CheckNonNegativeSizes(__func__, "shape", shape);
  LookupPresentTensor(name)->shape.assign(shape.begin(), shape.end());
}

void SetTensorDtype(const std::string& name, const std::string& dtype) {
  const std::int32_t code = ElementTypeArgument(__func__, "dtype", dtype);
  LookupPresentTensor(name)->element_type = static_cast<qxir::Tensor::element_type_t>(code);
}

void SetTensorData(const std::string& name, const std::vector<std::int32_t>& values) {
  const auto tensor = LookupTensorByName(name);
  if (values.empty()) {
    ClearTensorData(tensor);
  } else {
    AssignIntData(tensor, values);
  }
}

void SetTensorDataf(const std::string& name, const std::vector<float>& values) {
  const auto tensor = LookupTensorByName(name);
  if (values.empty()) {
    ClearTensorData(tensor);
  } else {
    AssignFloatData(tensor, values);
  }
}

void SetTensorShift(const std::string& name, const std::vector<std::int32_t>& shift) {
  const auto tensor = LookupPresentTensor(name);
  if (tensor->shift.empty()) {
    tensor->shift = shift;
    return;
  }
  QXPY_CHECK(shift.size() == tensor->shift.size(), "cannot set shift to tensor ", name);
  for (std::size_t i = 0; i < shift.size(); ++i) {
    QXPY_CHECK(shift[i] == tensor->shift[i], "tensor ", name, " shift already set. but mismatch");
  }
}

void SetTensorScale(const std::string& name, const std::vector<float>& scale) {
  const auto tensor = LookupPresentTensor(name);
  if (tensor->scale.empty()) {
    tensor->scale = scale;
    return;
  }
  QXPY_CHECK(scale.size() == tensor->scale.size(), "cannot set scale to tensor ", name);
  for (std::size_t i = 0; i < scale.size(); ++i) {
    const double difference = std::fabs(static_cast<double>(scale[i]) - static_cast<double>(tensor->scale[i]));
    QXPY_CHECK(difference < 1e-7, "tensor ", name, " scale already set. but mismatch");
  }
}

std::shared_ptr<qxir::Tensor> GetOrCreateTensor(const std::string& name, const std::vector<std::uint32_t>& shape,
                                                std::int32_t code) {
  auto& tensors = Context().tensors;
  auto found = tensors.find(name);
  if (found != tensors.end()) return found->second;
  auto tensor = std::make_shared<qxir::Tensor>(name, shape, static_cast<qxir::Tensor::element_type_t>(code));
  RegisterTensorInContext(tensor);
  return tensor;
}

std::shared_ptr<qxir::Tensor> GetOrCreateLiteralTensor(const std::string& name, const std::vector<std::uint32_t>& shape,
                                                       std::int32_t code, bool literal,
                                                       const std::vector<std::int32_t>& values) {
  auto& tensors = Context().tensors;
  auto found = tensors.find(name);
  if (found != tensors.end()) return found->second;
  auto tensor = std::make_shared<qxir::Tensor>(name, shape, static_cast<qxir::Tensor::element_type_t>(code));
  if (literal) {
    AssignIntData(tensor, values.empty() ? std::vector<std::int32_t>(ShapeSize(shape), 0) : values);
  }
  RegisterTensorInContext(tensor);
  return tensor;
}

namespace {

// `function` names the constructor in the refusals of its shape and element type.
std::shared_ptr<qxir::Tensor> NewTensor(const char* function, const std::string& name,
                                        const std::vector<std::int32_t>& shape, const std::string& dtype) {
  CheckNonNegativeSizes(function, "shape", shape);
  const std::int32_t code = ElementTypeArgument(function, "dtype", dtype);
  return std::make_shared<qxir::Tensor>(name, std::vector<std::uint32_t>(shape.begin(), shape.end()),
                                        static_cast<qxir::Tensor::element_type_t>(code));
}

std::string Finish(const std::shared_ptr<qxir::Tensor>& tensor, const std::vector<std::int32_t>& shift,
                   const std::vector<float>& scale) {
  tensor->shift = shift;
  tensor->scale = scale;
  RegisterTensorInContext(tensor);
  return tensor->name;
}

}  // namespace

std::string CreateTensor(const std::string& name, const std::vector<std::int32_t>& shape, const std::string& dtype,
                         const std::vector<std::int32_t>& data, const std::vector<std::int32_t>& shift,
                         const std::vector<float>& scale) {
  auto tensor = NewTensor(__func__, name, shape, dtype);
  AssignIntData(tensor, data);
  return Finish(tensor, shift, scale);
}

std::string CreateTensorf(const std::string& name, const std::vector<std::int32_t>& shape, const std::string& dtype,
                          const std::vector<float>& data, const std::vector<std::int32_t>& shift,
                          const std::vector<float>& scale) {
  auto tensor = NewTensor(__func__, name, shape, dtype);
  AssignFloatData(tensor, data);
  return Finish(tensor, shift, scale);
}

}  // namespace qxir_helper
