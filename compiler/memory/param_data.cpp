// The DDR images of constant tensors through the reference executor of DDR writes.
#include "compiler/memory/param_data.h"

#include <algorithm>
#include <vector>

#include "common/report.h"
#include "compiler/debug/ddr_write_executor.h"
#include "inst/tensor.h"
#include "runtime/base/element_type.h"

namespace qxdk {
namespace {

const Roi kWholeTensor;  // all zero: the executor writes the whole tensor

// Takes the vector by value, so the tensor's own data keeps its order. Reversal stays within each
// element: the 16-bit value 0x1234 becomes 0x3412, while the sequence of elements is unchanged.
template <typename T>
std::vector<T> Swapped(std::vector<T> values) {
  for (T& value : values) {
    auto* bytes = reinterpret_cast<uint8_t*>(&value);
    std::reverse(bytes, bytes + sizeof(T));
  }
  return values;
}

// Fixes the region to the whole tensor and lets T follow from the data, so the vector passed in
// decides which element type the executor works with.
template <typename T>
void Write(const Tensor& tensor, const std::vector<T>& data, uint8_t* begin, uint8_t* end,
           NativeRoiConversion convert) {
  ExecuteDdrWrite<T>(tensor, data, begin, end, kWholeTensor, convert);
}

// T cannot be deduced from the arguments, so callers name it, and it must match the type of the
// tensor's data. Swapping happens on the native values before the executor applies the layout
// conversion. Little-endian data is passed by reference without a copy.
template <typename T>
void WriteInOrder(const Tensor& tensor, bool big_endian, uint8_t* begin, uint8_t* end, NativeRoiConversion convert) {
  const std::vector<T>& data = tensor.GetData<T>();
  if (big_endian) {
    Write(tensor, Swapped(data), begin, end, convert);
  } else {
    Write(tensor, data, begin, end, convert);
  }
}

/// The 4-bit values one per byte, as the executor takes them.
std::vector<int8_t> Widened(const std::vector<int4>& values) {
  std::vector<int8_t> bytes;
  bytes.reserve(values.size());
  for (const int4 v : values) bytes.push_back(v.value);
  return bytes;
}

// Returning uint8_t rather than int8_t selects the unsigned executor for these values.
std::vector<uint8_t> Widened(const std::vector<uint4>& values) {
  std::vector<uint8_t> bytes;
  bytes.reserve(values.size());
  for (const uint4 v : values) bytes.push_back(v.value);
  return bytes;
}

/// The byte order of a signed parameter: 0 little endian, 1 big endian.
bool SignedBigEndian(const Tensor& tensor) {
  // Any value other than 0 or 1 stops here instead of being taken as little endian.
  const int32_t order = tensor.attributes->endianness;
  if (order != 0 && order != 1) QXDK_UNREACHABLE("byte order of a parameter is neither 0 nor 1");
  return order == 1;
}

}  // namespace

// The byte order attribute is not consulted, so even a big-endian tensor gets its values in the
// order they are held in memory. That is the difference from WriteParameterDdrImage.
void WriteStoredDdrImage(const Tensor& tensor, uint8_t* begin, uint8_t* end, NativeRoiConversion convert) {
  const uint32_t type = tensor.GetElementType();
  switch (type) {
    case ELEMENT_TYPE_INT8:
      return Write(tensor, tensor.GetData<int8_t>(), begin, end, convert);
    case ELEMENT_TYPE_INT16:
      return Write(tensor, tensor.GetData<int16_t>(), begin, end, convert);
    case ELEMENT_TYPE_INT32:
      return Write(tensor, tensor.GetData<int32_t>(), begin, end, convert);
    case ELEMENT_TYPE_INT64:
      return Write(tensor, tensor.GetData<int64_t>(), begin, end, convert);
    case ELEMENT_TYPE_FLOAT32:
      return Write(tensor, tensor.GetData<float>(), begin, end, convert);
    case ELEMENT_TYPE_UINT8:
      return Write(tensor, tensor.GetData<uint8_t>(), begin, end, convert);
    case ELEMENT_TYPE_UINT16:
      return Write(tensor, tensor.GetData<uint16_t>(), begin, end, convert);
    case ELEMENT_TYPE_UINT32:
      return Write(tensor, tensor.GetData<uint32_t>(), begin, end, convert);
    case ELEMENT_TYPE_INT4:
      // The widened vector is a temporary that lives until the call has finished, so the executor
      // can read it by reference.
      return Write(tensor, Widened(tensor.GetData<int4>()), begin, end, convert);
    case ELEMENT_TYPE_UINT4:
      return Write(tensor, Widened(tensor.GetData<uint4>()), begin, end, convert);
    case ELEMENT_TYPE_FLOAT64:
    case ELEMENT_TYPE_UINT64:
      // These two types are recognised but have no image here, so they are reported separately
      // from an unknown type number.
      QXDK_UNREACHABLE("should not come here, need specialization");
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
}

// Only elements wider than one byte go through WriteInOrder; for 4-bit and 8-bit values there is
// no byte order to apply, so it is not read.
void WriteParameterDdrImage(const Tensor& tensor, uint8_t* begin, uint8_t* end, NativeRoiConversion convert) {
  const uint32_t type = tensor.GetElementType();
  switch (type) {
    case ELEMENT_TYPE_INT4:
      return Write(tensor, Widened(tensor.GetData<int4>()), begin, end, convert);
    case ELEMENT_TYPE_INT8:
      return Write(tensor, tensor.GetData<int8_t>(), begin, end, convert);
    case ELEMENT_TYPE_INT16:
      // The byte order is checked while the arguments are evaluated, so a bad value stops before
      // anything is written to the buffer.
      return WriteInOrder<int16_t>(tensor, SignedBigEndian(tensor), begin, end, convert);
    case ELEMENT_TYPE_INT32:
      return WriteInOrder<int32_t>(tensor, SignedBigEndian(tensor), begin, end, convert);
    case ELEMENT_TYPE_INT64:
      return WriteInOrder<int64_t>(tensor, SignedBigEndian(tensor), begin, end, convert);
    case ELEMENT_TYPE_UINT4:
      return Write(tensor, Widened(tensor.GetData<uint4>()), begin, end, convert);
    case ELEMENT_TYPE_UINT16:
      // Unsigned types take their order from GetEndianness instead of the check used for signed
      // ones.
      return WriteInOrder<uint16_t>(tensor, tensor.GetEndianness(), begin, end, convert);
    case ELEMENT_TYPE_UINT32:
      return WriteInOrder<uint32_t>(tensor, tensor.GetEndianness(), begin, end, convert);
    // Float32 ends here too, although WriteStoredDdrImage accepts it, as do float64 and uint64.
    default:
      QXDK_INTERNAL_ERROR("Unexpected element_type ", type);
  }
}

}  // namespace qxdk
