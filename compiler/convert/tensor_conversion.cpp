// The conversion of one layer-IR tensor into an instruction-level tensor, cached in the
// converter so that producer and consumers share one Tensor.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "compiler/convert/convert_qxir.h"
#include "runtime/base/element_type.h"

namespace qxdk {
namespace {

// Layer-IR element type code to instruction-IR code; built once, never changed.
const std::map<int32_t, uint32_t>& ElementTypeTable() {
  // UNKNOWN has an entry of its own so that ToInstElementType can tell a known but unusable type
  // from a code that is not in the table, and report each in its own words.
  static const std::map<int32_t, uint32_t> table = {
      {qxir::Tensor::UNKNOWN, ELEMENT_TYPE_UNKNOWN}, {qxir::Tensor::INT8, ELEMENT_TYPE_INT8},
      {qxir::Tensor::INT16, ELEMENT_TYPE_INT16},     {qxir::Tensor::INT32, ELEMENT_TYPE_INT32},
      {qxir::Tensor::INT64, ELEMENT_TYPE_INT64},     {qxir::Tensor::UINT8, ELEMENT_TYPE_UINT8},
      {qxir::Tensor::UINT16, ELEMENT_TYPE_UINT16},   {qxir::Tensor::UINT32, ELEMENT_TYPE_UINT32},
      {qxir::Tensor::UINT64, ELEMENT_TYPE_UINT64},   {qxir::Tensor::F32, ELEMENT_TYPE_FLOAT32},
      {qxir::Tensor::F64, ELEMENT_TYPE_FLOAT64},     {qxir::Tensor::INT1, ELEMENT_TYPE_INT1},
      {qxir::Tensor::INT2, ELEMENT_TYPE_INT2},       {qxir::Tensor::INT4, ELEMENT_TYPE_INT4},
      {qxir::Tensor::UINT1, ELEMENT_TYPE_UINT1},     {qxir::Tensor::UINT2, ELEMENT_TYPE_UINT2},
      {qxir::Tensor::UINT4, ELEMENT_TYPE_UINT4},
  };
  return table;
}

// Assigns each dim one of the four axes n, h, w, c = 0 to 3, aligned to the right: rank 2 gives
// {2, 3}, rank 4 gives {0, 1, 2, 3}. From rank 5 on the surplus leading dims share axis 0, as in
// {0, 0, 1, 2, 3}.
std::vector<int32_t> DefaultMapper(size_t rank) {
  std::vector<int32_t> mapper(rank, 0);
  for (size_t i = 0; i < rank && i < 3; ++i) mapper[rank - 1 - i] = static_cast<int32_t>(3 - i);
  return mapper;
}

// The entries are axis numbers for the mapper, not sizes; they are only changed to the signed type
// that the mapper uses.
std::vector<int32_t> CallerMapper(const std::vector<uint32_t>& dims) {
  return std::vector<int32_t>(dims.begin(), dims.end());
}

// The shift of a layer tensor must fit the int8 shift of an instruction tensor; the value comes
// from a model file, so a wrong one is the user's error.
int8_t NarrowShift(int32_t value, const std::string& tensor_name) {
  // Accepts -128 to 127. A plain cast would turn 200 into -56 without notice.
  if (value < std::numeric_limits<int8_t>::min() || value > std::numeric_limits<int8_t>::max()) {
    ReportErrorAndExit("shift ", value, " of tensor ", tensor_name, " does not fit int8");
  }
  return static_cast<int8_t>(value);
}

// Called before a direct write through `attributes`; a tensor that is not a root there is an
// internal error, not a fault of the model.
void RequireRoot(const Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
}

// Shifts and scales are handled independently, and an empty list leaves its part of the tensor as
// it was created.
void SetQuantisation(Tensor& tensor, const qxir::Tensor& source) {
  const std::vector<int32_t>& shifts = source.shift;
  if (!shifts.empty()) {
    std::vector<int8_t> narrow;
    narrow.reserve(shifts.size());
    // Every shift is range-checked before the first one is stored, and the error names the layer
    // tensor.
    for (int32_t s : shifts) narrow.push_back(NarrowShift(s, source.name));
    // Has to be settled before the move below, which takes the contents of `narrow`.
    bool uniform = true;
    for (int8_t s : narrow) uniform = uniform && s == narrow.front();
    // The length of the list decides how shifts are stored, their equality only the per-channel
    // flag: {3, 3, 3} keeps three shifts with the flag false, {3, 4, 3} sets it to true. Equal
    // scales, by contrast, are reduced to one value further down.
    if (narrow.size() == 1) {
      tensor.SetShift(narrow.front());
    } else {
      tensor.SetShifts(std::move(narrow));
    }
    RequireRoot(tensor);
    tensor.attributes->per_channel_quanti = !uniform;
  }
  const std::vector<float>& scales = source.scale;
  if (!scales.empty()) {
    RequireRoot(tensor);
    // Set for a single common scale as well as for a list.
    tensor.attributes->use_scale = true;
    // Neighbouring float32 values near 1 are 2^-23 apart: scales closer than that are one scale.
    constexpr float kSameScale = 1.1920929e-07f;
    bool same = true;
    // Each scale is compared with the first one, not with its neighbour, so small differences
    // cannot add up along the list. The limit is absolute: 0.5 and 0.50000006 become one scale,
    // 0.5 and 0.6 stay a list. A NaN fails the comparison and keeps the list.
    for (float s : scales) same = same && std::fabs(s - scales.front()) < kSameScale;
    if (same) {
      tensor.SetScale(scales.front());
    } else {
      tensor.SetScales(scales);
    }
  }
}

// Reinterprets the raw bytes in the byte order of the host and copies them into a new vector, so
// the result does not point into the layer tensor.
template <typename T>
void CopyData(Tensor& tensor, const qxir::Tensor& source) {
  const T* values = reinterpret_cast<const T*>(source.data.data());
  // The division rounds down, so only complete elements are read: 10 bytes of int32 data yield 2
  // values.
  const size_t count = source.data.size() / sizeof(T);
  tensor.SetData(std::vector<T>(values, values + count));
}

// Runs for tensors without data too; the listed types then receive an empty vector of their
// element type.
void ConvertData(Tensor& tensor, const qxir::Tensor& source) {
  switch (source.element_type) {
    case qxir::Tensor::INT8:
      return CopyData<int8_t>(tensor, source);
    case qxir::Tensor::INT16:
      return CopyData<int16_t>(tensor, source);
    case qxir::Tensor::INT32:
      return CopyData<int32_t>(tensor, source);
    case qxir::Tensor::INT64:
      return CopyData<int64_t>(tensor, source);
    case qxir::Tensor::UINT8:
      return CopyData<uint8_t>(tensor, source);
    case qxir::Tensor::UINT16:
      return CopyData<uint16_t>(tensor, source);
    case qxir::Tensor::UINT32:
      return CopyData<uint32_t>(tensor, source);
    case qxir::Tensor::F32:
      return CopyData<float>(tensor, source);
    case qxir::Tensor::INT4: {
      // One value per byte, in the low four bits; the sign is bit 3.
      std::vector<int4> values(source.data.size());
      for (size_t i = 0; i < values.size(); ++i) {
        // The left shift moves bit 3 into the sign bit and the right shift copies it down again:
        // 0x0F becomes 0xF0 and then -1, 0x07 becomes 0x70 and then 7. The inner cast is
        // essential, because the shift is computed in int, where 0xF0 is 240 and would come back
        // as 15.
        values[i].value = static_cast<int8_t>(static_cast<int8_t>(source.data[i] << 4) >> 4);
      }
      return tensor.SetData(std::move(values));
    }
    case qxir::Tensor::UINT4: {
      std::vector<uint4> values(source.data.size());
      // No sign to extend here; the mask drops the upper half of the byte, so 0xA7 gives 7.
      for (size_t i = 0; i < values.size(); ++i) values[i].value = static_cast<uint8_t>(source.data[i]) & 0x0F;
      return tensor.SetData(std::move(values));
    }
    default:
      // uint64, float64 and the 1- and 2-bit types have no instruction-tensor data.
      QXDK_UNREACHABLE("should not come here, need specialization");
  }
}

}  // namespace

uint32_t ToInstElementType(int32_t qxir_type, const std::string& tensor_name) {
  const auto& table = ElementTypeTable();
  const auto it = table.find(qxir_type);
  // Must come before `it` is dereferenced below.
  if (it == table.end()) ReportErrorAndExit("unknown qxir tensor element type ", qxir_type);
  if (it->second == ELEMENT_TYPE_UNKNOWN) {
    ReportErrorAndExit("cannot convert tensor ", tensor_name, " with element type ", qxir_type);
  }
  return it->second;
}

void ShiftRecordDefinedOutput(Tensor& output) {
  // Existing shifts and float32 outputs are left alone, and they return before the root check, so
  // only a tensor that is about to be changed has to be a root.
  if (!output.attributes->shifts.empty() || output.GetElementType() == ELEMENT_TYPE_FLOAT32) return;
  RequireRoot(output);
  output.SetShift(0);
}

std::shared_ptr<Tensor> ConvertTensor(ConvertQXIR& converter, const std::shared_ptr<qxir::Tensor>& source,
                                      TensorRole role, const std::vector<uint32_t>& dims) {
  // Optional layer inputs may be null and stay null; ConvertTensorList refuses null entries before
  // it gets here.
  if (source == nullptr) return nullptr;
  auto& cache = converter.tensor_map();
  // The key is the pointer, so two layer tensors of the same name stay separate. On a hit the role
  // is not looked at: the role of the first conversion decides the tensor type for all later
  // users.
  if (const auto hit = cache.find(source); hit != cache.end()) {
    // Only a caller with its own mapping changes a cached tensor, and it does so in place, so
    // everyone who already holds the tensor sees the new mapping. The old dims are reset first,
    // then the mapper is set before the real dims, the same order as for a new tensor below.
    if (!dims.empty()) {
      Tensor& cached = *hit->second;
      cached.ResetRealDimAndVectorAndMapper();
      cached.SetDimVectorMapper(CallerMapper(dims));
      cached.SetRealDimVector(source->shape);
    }
    return hit->second;
  }

  // Resolved before the tensor is created, so an unusable type stops the conversion with nothing
  // added to the cache.
  const uint32_t element_type = ToInstElementType(source->element_type, source->name);
  const std::vector<uint32_t>& shape = source->shape;
  std::shared_ptr<Tensor> tensor;
  switch (role) {
    case FEATURE:
    case WEIGHT:
      tensor = role == FEATURE ? Tensor::CreateFeature(source->name, element_type)
                               : Tensor::Create(source->name, kTensorWeight, element_type);
      if (tensor == nullptr) QXDK_INTERNAL_ERROR();
      // FEATURE and WEIGHT are the only roles that use the caller's mapping for a new tensor; the
      // others fix their own.
      tensor->SetDimVectorMapper(dims.empty() ? DefaultMapper(shape.size()) : CallerMapper(dims));
      tensor->SetRealDimVector(shape);
      // A feature that brings its own data is a constant, so its type changes from plain feature
      // to literal feature.
      if (role == FEATURE && !source->data.empty()) {
        if (!tensor->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
        tensor->SetTensorType(kTensorLiteralFeature);
      }
      break;
    case BIAS:
      tensor = Tensor::Create(source->name, kTensorBias, element_type);
      if (tensor == nullptr) QXDK_INTERNAL_ERROR();
      if (shape.size() != 1) QXDK_INTERNAL_ERROR("only 1D bias is supported");
      // The single dim goes to axis 0, where DefaultMapper would put it on axis 3.
      tensor->SetDimVectorMapper({0});
      tensor->SetRealDimVector(shape);
      break;
    case LITERAL:
      if (source->data.empty()) QXDK_INTERNAL_ERROR("LITERAL no data, do you want FEATURE?");
      tensor = Tensor::Create(source->name, kTensorLiteral, element_type);
      if (tensor == nullptr) QXDK_INTERNAL_ERROR();
      tensor->SetDimVectorMapper(DefaultMapper(shape.size()));
      tensor->SetRealDimVector(shape);
      break;
    case CHANNEL_TABLE:
    case CHANNEL_VECTOR:
      tensor = Tensor::Create(source->name, kTensorLiteral, element_type);
      if (tensor == nullptr) QXDK_INTERNAL_ERROR();
      // Every dim is mapped to axis 3, the channel axis, whatever the rank: a shape of {1, 16}
      // gets the mapper {3, 3}.
      tensor->SetDimVectorMapper(std::vector<int32_t>(shape.size(), 3));
      tensor->SetRealDimVector(shape);
      break;
    case BOX:
      tensor = Tensor::CreateFeature(source->name, element_type);
      if (tensor == nullptr) QXDK_INTERNAL_ERROR();
      // Two dims take axes 2 and 3; a third one in front goes to axis 0 and leaves axis 1 unused,
      // whereas DefaultMapper would give {1, 2, 3}.
      if (shape.size() == 2) {
        tensor->SetDimVectorMapper({2, 3});
      } else if (shape.size() == 3) {
        tensor->SetDimVectorMapper({0, 2, 3});
      } else {
        QXDK_INTERNAL_ERROR("only 2D or 3D bbox is supported");
      }
      tensor->SetRealDimVector(shape);
      break;
    default:
      QXDK_INTERNAL_ERROR();
  }

  SetQuantisation(*tensor, *source);
  ConvertData(*tensor, *source);
  tensor->attributes->annotation = source->annotation;
  if (source->is_model_output) tensor->SetFeatureType(kFeatureModelOutput);
  // Added last, so the cache holds only tensors with shape, quantisation and data in place. The
  // lookup above found no entry for this key, so the insertion takes effect.
  cache.emplace(source, tensor);
  return tensor;
}

}  // namespace qxdk
