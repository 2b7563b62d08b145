// Reading reference tensors from the initializers of an ONNX reference model.
#include "sim/reference_model.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/report.h"
#include "common/runtime_status.h"
#include "runtime/base/element_type.h"
#include "sim/onnx_min.pb.h"

namespace qxdk {

ReferenceModel ReferenceModel::Parse(const void* bytes, size_t size, bool* parsed) {
  auto proto = std::make_shared<onnx_min::ModelProto>();
  const bool ok = size <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
                  proto->ParseFromArray(bytes, static_cast<int>(size));
  if (parsed != nullptr) *parsed = ok;
  if (!ok) proto->Clear();
  ReferenceModel result;
  result.model = std::move(proto);
  return result;
}

size_t ReferenceModel::InitializerCount() const {
  return model == nullptr ? 0 : static_cast<size_t>(model->graph().initializer_size());
}

const onnx_min::TensorProto& ReferenceModel::Initializer(size_t index) const {
  return model->graph().initializer(static_cast<int>(index));
}

ReferenceTensor FindReferenceTensor(const ReferenceModel* model, const std::string& name) {
  if (model == nullptr || model->model == nullptr) return ReferenceTensor();
  for (const onnx_min::TensorProto& tensor : model->model->graph().initializer()) {
    if (tensor.name() == name) return ReadReferenceTensor(tensor);
  }
  return ReferenceTensor();
}

namespace {

/// The element type of an ONNX data type, 0 for one without.
uint32_t ElementTypeOfOnnx(int32_t data_type) {
  switch (data_type) {
    case 1:
      return ELEMENT_TYPE_FLOAT32;
    case 2:
      return ELEMENT_TYPE_UINT8;
    case 3:
      return ELEMENT_TYPE_INT8;
    case 4:
      return ELEMENT_TYPE_UINT16;
    case 5:
      return ELEMENT_TYPE_INT16;
    case 6:
      return ELEMENT_TYPE_INT32;
    case 7:
      return ELEMENT_TYPE_INT64;
    case 11:
      return ELEMENT_TYPE_FLOAT64;
    case 12:
      return ELEMENT_TYPE_UINT32;
    case 13:
      return ELEMENT_TYPE_UINT64;
    default:
      return 0;
  }
}

/// Appends the lowest `width` bytes of each value, in native byte order.
template <typename List>
void AppendNarrowed(const List& values, size_t width, std::vector<uint8_t>& data) {
  for (const auto value : values) {
    uint8_t bytes[sizeof(value)];
    std::memcpy(bytes, &value, sizeof(value));
    // The values are little-endian in memory, so their lowest bytes come first.
    data.insert(data.end(), bytes, bytes + width);
  }
}

/// n x h x w x c x size, or a value above every byte count when the product passes 64 bits.
uint64_t ByteCount(const T4<uint32_t>& dims, uint64_t size) {
  unsigned __int128 product = size;
  for (const uint32_t extent : {dims.n, dims.h, dims.w, dims.c}) {
    product *= extent;
    if (product > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(product);
}

}  // namespace

ReferenceTensor ReadReferenceTensor(const onnx_min::TensorProto& tensor) {
  const std::string& name = tensor.name();
  const int k = tensor.dims_size();
  for (int i = 0; i + 4 < k; ++i) {
    if (tensor.dims(i) > 1) {
      QXDK_WARN("Cannot parse ONNX formatted file for the tensor ", name,
                ": The tensor has more than 4 dim and high dim is not 1");
      return ReferenceTensor();
    }
  }
  uint32_t dims[4] = {1, 1, 1, 1};
  for (int i = 0; i < std::min(k, 4); ++i) dims[3 - i] = static_cast<uint32_t>(tensor.dims(k - 1 - i));
  const uint32_t element_type = ElementTypeOfOnnx(tensor.data_type());
  if (element_type == 0) ReportErrorAndExit("Unknown ONNX data type: ", tensor.data_type());

  ReferenceTensor result;
  result.name = name;
  result.shape = T4<uint32_t>(dims[0], dims[1], dims[2], dims[3]);
  result.element_type = element_type;
  if (!tensor.raw_data().empty()) {
    // Taken as it is; a size that does not fit the dims fails the usability test where it is used.
    result.data.assign(tensor.raw_data().begin(), tensor.raw_data().end());
    return result;
  }
  uint32_t element_size = 0;
  QXDK_CHECK_RUNTIME_STATUS(qxrtGetElementSize(&element_size, element_type));
  switch (element_type) {
    case ELEMENT_TYPE_FLOAT32:
      AppendNarrowed(tensor.float_data(), 4, result.data);
      break;
    case ELEMENT_TYPE_UINT8:
    case ELEMENT_TYPE_INT8:
    case ELEMENT_TYPE_UINT16:
    case ELEMENT_TYPE_INT16:
    case ELEMENT_TYPE_INT32:
      AppendNarrowed(tensor.int32_data(), element_size, result.data);
      break;
    case ELEMENT_TYPE_INT64:
      AppendNarrowed(tensor.int64_data(), 8, result.data);
      break;
    case ELEMENT_TYPE_FLOAT64:
      AppendNarrowed(tensor.double_data(), 8, result.data);
      break;
    default:  // UINT32 and UINT64
      AppendNarrowed(tensor.uint64_data(), element_size, result.data);
      break;
  }
  if (ByteCount(result.shape, element_size) != result.data.size()) {
    QXDK_WARN("Cannot parse ONNX formatted file for the tensor ", name,
              ": tensor dimension and data byte size does not match");
    return ReferenceTensor();
  }
  if (!result.HasData()) {
    QXDK_WARN("Cannot parse ONNX formatted file for the tensor ", name, ": invalid data");
    return ReferenceTensor();
  }
  return result;
}

}  // namespace qxdk
