// Instruction tensors back into layer tensors, cached in the reverse converter so that each
// instruction tensor becomes exactly one layer tensor.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "compiler/convert/convert_ir.h"
#include "frontend/dims_by_axis_list.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"

namespace qxdk {
namespace {

// The runtime's name of an element type; a code without one is the runtime-style fatal report.
const char* ElementTypeNameOrAbort(uint32_t element_type) {
  const char* name = nullptr;
  const int32_t status = qxrtGetElementTypeName(&name, element_type);
  // The name stays null unless the lookup succeeds, so the status is tested before the pointer is
  // handed out; callers put it straight into their messages.
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return name;
}

// Maps the runtime's element type code to the layer tensor's enum value. The map is built once, on
// the first call, and shared by reference afterwards. The unknown type has an entry of its own, so
// a lookup of it succeeds and the caller has to refuse it.
const std::map<uint32_t, int32_t>& QxirElementTypeTable() {
  static const std::map<uint32_t, int32_t> table = {
      {ELEMENT_TYPE_UNKNOWN, qxir::Tensor::UNKNOWN}, {ELEMENT_TYPE_INT8, qxir::Tensor::INT8},
      {ELEMENT_TYPE_INT16, qxir::Tensor::INT16},     {ELEMENT_TYPE_INT32, qxir::Tensor::INT32},
      {ELEMENT_TYPE_INT64, qxir::Tensor::INT64},     {ELEMENT_TYPE_FLOAT32, qxir::Tensor::F32},
      {ELEMENT_TYPE_FLOAT64, qxir::Tensor::F64},     {ELEMENT_TYPE_UINT8, qxir::Tensor::UINT8},
      {ELEMENT_TYPE_UINT16, qxir::Tensor::UINT16},   {ELEMENT_TYPE_UINT32, qxir::Tensor::UINT32},
      {ELEMENT_TYPE_UINT64, qxir::Tensor::UINT64},   {ELEMENT_TYPE_INT1, qxir::Tensor::INT1},
      {ELEMENT_TYPE_INT2, qxir::Tensor::INT2},       {ELEMENT_TYPE_INT4, qxir::Tensor::INT4},
      {ELEMENT_TYPE_UINT1, qxir::Tensor::UINT1},     {ELEMENT_TYPE_UINT2, qxir::Tensor::UINT2},
      {ELEMENT_TYPE_UINT4, qxir::Tensor::UINT4},
  };
  return table;
}

// The axes of the layer shape of each role; 4 stands for a dimension 1.
std::vector<int32_t> RoleAxes(TensorRole role) {
  // The order of the list is the order of the layer shape, and an axis left out is dropped from
  // it. With dimensions (1, 1, 1, 16), a channel table names 16 and then 1, while a channel vector
  // names 16 alone. A box leaves out axis 1.
  switch (role) {
    case FEATURE:
    case WEIGHT:
    case LITERAL:
      return {0, 1, 2, 3};
    case BIAS:
      return {0};
    case CHANNEL_TABLE:
      return {3, 4};
    case CHANNEL_VECTOR:
      return {3};
    case BOX:
      return {0, 2, 3};
  }
  // Reached only by a value that is none of the roles above, which then selects no axes.
  return {};
}

// The layer tensor keeps its values as raw bytes, so the buffer is sized in bytes and not in
// elements: three int32 values take 12 bytes. What the buffer held before is replaced.
template <typename T>
void CopyBack(qxir::Tensor& layer_tensor, const Tensor& source) {
  const std::vector<T>& values = source.GetData<T>();
  layer_tensor.data.resize(values.size() * sizeof(T));
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!values.empty()) std::memcpy(layer_tensor.data.data(), values.data(), layer_tensor.data.size());
}

// Looks at every typed storage and not only at the one the element type suggests, so that values
// left under another type are noticed instead of being dropped.
bool HoldsAnyData(const TensorAttributes& a) {
  return !a.int4_data.empty() || !a.uint4_data.empty() || !a.int8_data.empty() || !a.uint8_data.empty() ||
         !a.int16_data.empty() || !a.uint16_data.empty() || !a.int32_data.empty() || !a.uint32_data.empty() ||
         !a.int64_data.empty() || !a.float_data.empty();
}

// Picks the storage to read by the layer tensor's type, which must already have come from
// ToQxirElementType. The type name serves only the error message.
void ConvertDataBack(qxir::Tensor& layer_tensor, const Tensor& source, int32_t qtype, const char* type_name) {
  switch (qtype) {
    case qxir::Tensor::INT8:
      return CopyBack<int8_t>(layer_tensor, source);
    case qxir::Tensor::INT16:
      return CopyBack<int16_t>(layer_tensor, source);
    case qxir::Tensor::INT32:
      return CopyBack<int32_t>(layer_tensor, source);
    case qxir::Tensor::INT64:
      return CopyBack<int64_t>(layer_tensor, source);
    case qxir::Tensor::UINT8:
      return CopyBack<uint8_t>(layer_tensor, source);
    case qxir::Tensor::UINT16:
      return CopyBack<uint16_t>(layer_tensor, source);
    case qxir::Tensor::UINT32:
      return CopyBack<uint32_t>(layer_tensor, source);
    case qxir::Tensor::F32:
      return CopyBack<float>(layer_tensor, source);
    case qxir::Tensor::INT4:
      // The stored bytes as they are: no masking or sign extension this way.
      return CopyBack<int4>(layer_tensor, source);
    case qxir::Tensor::UINT4:
      return CopyBack<uint4>(layer_tensor, source);
    default:
      // uint64, float64 and the 1- and 2-bit types have no storage of their own; a tensor of
      // such a type converts while it holds no data, and data left in another type's storage
      // cannot be carried over.
      if (HoldsAnyData(*source.attributes)) {
        ReportErrorAndExit("cannot convert tensor ", source.name, " with element type ", type_name);
      }
      return;
  }
}

}  // namespace

// Stops with a report for a code that is not in the table. A code the runtime cannot name either
// ends earlier, in the name lookup made for the message. The unknown type is returned like any
// other result.
int32_t ToQxirElementType(uint32_t element_type) {
  const auto& table = QxirElementTypeTable();
  const auto it = table.find(element_type);
  if (it == table.end()) {
    ReportErrorAndExit("unknown qxir tensor element type ", ElementTypeNameOrAbort(element_type));
  }
  return it->second;
}

// A null source gives a null result. The cache is looked up by the source alone, so the role
// shapes the tensor only on its first conversion; a later call with another role gets the same
// layer tensor, with the shape of the first.
std::shared_ptr<qxir::Tensor> ConvertTensorBack(ConvertIR& converter, const std::shared_ptr<Tensor>& source,
                                                TensorRole role) {
  if (source == nullptr) return nullptr;
  auto& cache = converter.tensor_map();
  if (const auto hit = cache.find(source); hit != cache.end()) return hit->second;

  const uint32_t element_type = source->GetElementType();
  const char* type_name = ElementTypeNameOrAbort(element_type);
  const int32_t qtype = ToQxirElementType(element_type);
  // The table lookup lets the unknown type through, so it is refused here, before a layer tensor
  // is built.
  if (qtype == qxir::Tensor::UNKNOWN) {
    ReportErrorAndExit("cannot convert tensor ", source->name, " with element type ", type_name);
  }
  std::vector<uint32_t> shape = GetDimsByAxisList(source, RoleAxes(role));
  auto layer_tensor =
      std::make_shared<qxir::Tensor>(source->name, std::move(shape), static_cast<qxir::Tensor::element_type_t>(qtype));
  for (int8_t s : source->GetShifts()) layer_tensor->shift.push_back(s);
  layer_tensor->is_model_output = source->IsModelOutput();
  layer_tensor->scale = source->GetScales();
  ConvertDataBack(*layer_tensor, *source, qtype, type_name);
  // Entered only once shape, scales, shifts and data are filled in, so a cache hit returns a
  // complete tensor.
  cache.emplace(source, layer_tensor);
  return layer_tensor;
}

// Converts a list in order, pairing tensors and roles by position. When there are fewer roles than
// tensors the last role repeats: four tensors with {FEATURE, WEIGHT} convert as FEATURE, WEIGHT,
// WEIGHT, WEIGHT.
std::vector<std::shared_ptr<qxir::Tensor>> ConvertTensorsBack(ConvertIR& converter,
                                                              const std::vector<std::shared_ptr<Tensor>>& tensors,
                                                              const std::vector<TensorRole>& roles,
                                                              const std::string& name) {
  // The last role is read below, so there has to be one, and each role needs a tensor. An empty
  // tensor list therefore fails here whatever the roles are.
  if (roles.empty() || roles.size() > tensors.size()) QXDK_INTERNAL_ERROR();
  std::vector<std::shared_ptr<qxir::Tensor>> result;
  result.reserve(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    // ConvertTensorBack would pass a null through as a null result; in a list it is an error,
    // reported with the caller's name when there is one.
    if (tensors[i] == nullptr) {
      ReportErrorAndExit("converting a nullptr of Tensor, that should not be nullptr",
                         name.empty() ? std::string() : " in " + name);
    }
    result.push_back(ConvertTensorBack(converter, tensors[i], i < roles.size() ? roles[i] : roles.back()));
  }
  return result;
}

}  // namespace qxdk
