// Element access for the reference evaluators.
#include "reference/values.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qxdk::reference {

using Type = qxir::Tensor::element_type_t;

// The product runs in size_t, wider on a 64-bit host than the 32-bit dimensions. A shape of {2, 3,
// 4} gives 24, and one zero dimension makes the whole count 0.
std::size_t ElementCount(const std::vector<std::uint32_t>& shape) {
  std::size_t count = 1;
  for (std::uint32_t d : shape) count *= d;
  return count;
}

std::size_t ElementBytes(Type type) { return qxir::ElementBytes(type); }

// A size of 0 rules out UNKNOWN and codes outside the table. Any other type that has a size and is
// not one of the two floats counts as an integer.
bool IsIntegerType(Type type) {
  return ElementBytes(type) != 0 && type != qxir::Tensor::F32 && type != qxir::Tensor::F64;
}

namespace {

// Types not listed here count as unsigned, the floats and UNKNOWN included, so MinValue gives 0
// for them. A new signed type has to be added to this list, or its lower bound becomes 0.
bool IsSigned(Type type) {
  switch (type) {
    case qxir::Tensor::INT8:
    case qxir::Tensor::INT16:
    case qxir::Tensor::INT32:
    case qxir::Tensor::INT64:
    case qxir::Tensor::INT1:
    case qxir::Tensor::INT2:
    case qxir::Tensor::INT4:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The 0 for other types doubles as a flag: callers test for it before they use the result as a
// shift or mask width.
int NarrowBits(Type type) {
  switch (type) {
    case qxir::Tensor::INT1:
    case qxir::Tensor::UINT1:
      return 1;
    case qxir::Tensor::INT2:
    case qxir::Tensor::UINT2:
      return 2;
    case qxir::Tensor::INT4:
    case qxir::Tensor::UINT4:
      return 4;
    default:
      return 0;
  }
}

std::int64_t MinValue(Type type) {
  if (!IsSigned(type)) return 0;
  const int narrow = NarrowBits(type);
  // Two's complement range: int4 gives -(1 << 3) = -8, and int1 gives -(1 << 0) = -1, so a signed
  // one-bit element holds -1 or 0.
  if (narrow != 0) return -(std::int64_t{1} << (narrow - 1));
  // INT64 needs its own case because its limit has no positive counterpart in 64 bits, so the
  // shift and negation below cannot form it.
  if (type == qxir::Tensor::INT64) return std::numeric_limits<std::int64_t>::min();
  return -(std::int64_t{1} << (8 * ElementBytes(type) - 1));
}

std::int64_t MaxValue(Type type) {
  const int narrow = NarrowBits(type);
  // A signed type gives one bit to the sign: int4 reaches 7, uint4 reaches 15 and int1 reaches 0.
  if (narrow != 0) return (std::int64_t{1} << (IsSigned(type) ? narrow - 1 : narrow)) - 1;
  if (type == qxir::Tensor::INT64 || type == qxir::Tensor::UINT64) return std::numeric_limits<std::int64_t>::max();
  const int bits = 8 * static_cast<int>(ElementBytes(type));
  // At most 32 bits get here from the integer types, so the shift stays inside int64: uint32 gives
  // 4294967295.
  return (std::int64_t{1} << (IsSigned(type) ? bits - 1 : bits)) - 1;
}

// For example, 200 saturated to INT8 becomes 127, and -5 saturated to UINT8 becomes 0.
std::int64_t Saturate(std::int64_t value, Type type) {
  const std::int64_t low = MinValue(type);
  const std::int64_t high = MaxValue(type);
  return value < low ? low : value > high ? high : value;
}

// The index is not checked against the data, so callers must keep it below the element count.
std::int64_t GetInt(const qxir::Tensor& tensor, std::size_t index) {
  const Type type = tensor.element_type;
  const std::size_t bytes = ElementBytes(type);
  const std::int8_t* at = tensor.data.data() + index * bytes;
  const int narrow = NarrowBits(type);
  if (narrow != 0) {
    const std::uint8_t raw = static_cast<std::uint8_t>(*at) & ((1u << narrow) - 1);
    // Sign extension by hand: an int4 byte whose low bits are 0xF gives raw 15, its top bit is
    // set, and 15 - 16 = -1. The byte's upper bits were masked off and play no part.
    if (IsSigned(type) && (raw >> (narrow - 1)) != 0) return static_cast<std::int64_t>(raw) - (1 << narrow);
    return raw;
  }
  switch (type) {
    case qxir::Tensor::INT8:
      return *at;
    case qxir::Tensor::UINT8:
      return static_cast<std::uint8_t>(*at);
    case qxir::Tensor::INT16: {
      std::int16_t v;
      // memcpy is used because the byte buffer need not be aligned for the wider type.
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case qxir::Tensor::UINT16: {
      std::uint16_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case qxir::Tensor::INT32: {
      std::int32_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case qxir::Tensor::UINT32: {
      std::uint32_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    // Both types share the signed read, so a uint64 element of 2^63 or more comes out negative.
    case qxir::Tensor::INT64:
    case qxir::Tensor::UINT64: {
      std::int64_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case qxir::Tensor::F32:
    case qxir::Tensor::F64:
      // The cast drops the fraction, toward zero. GetFloat handles both float types itself and
      // does not call back here for them.
      return static_cast<std::int64_t>(GetFloat(tensor, index));
    default:
      return 0;
  }
}

void SetInt(qxir::Tensor& tensor, std::size_t index, std::int64_t value) {
  const Type type = tensor.element_type;
  if (type == qxir::Tensor::F32 || type == qxir::Tensor::F64) {
    SetFloat(tensor, index, static_cast<double>(value));
    return;
  }
  const std::size_t bytes = ElementBytes(type);
  std::int8_t* at = tensor.data.data() + index * bytes;
  const int narrow = NarrowBits(type);
  // Sub-byte elements own a whole byte, whose unused upper bits are cleared: int4 -3 is stored as
  // 0x0D, and GetInt reads it back as 13 - 16 = -3.
  if (narrow != 0) {
    *at = static_cast<std::int8_t>(static_cast<std::uint64_t>(value) & ((1u << narrow) - 1));
    return;
  }
  // Little-endian host: the low bytes of the 64-bit value are the narrowed element.
  const std::uint64_t raw = static_cast<std::uint64_t>(value);
  // Only the low bytes survive: 300 (0x12C) stored into INT8 leaves 0x2C, which is 44.
  std::memcpy(at, &raw, bytes);
}

BoxListView BoxListOf(const qxir::Tensor& boxes) {
  const std::vector<std::uint32_t>& shape = boxes.shape;
  BoxListView view;
  view.width = shape.back();
  view.count = shape[shape.size() - 2];
  // Only this shape has a header record; in other shapes `first` stays 0 and each record is a box.
  if (shape.size() == 4 && shape[1] == 1) {
    const std::int64_t bytes = GetInt(boxes, 0);
    view.first = view.width;
    // With shape {1, 1, 201, 7} and a header value of 480, the list has min(200, 480 / 16) = 30
    // boxes starting at element 7. The sign is tested before the cast, since a negative count
    // would turn into a huge unsigned one.
    view.count = std::min<std::size_t>(view.count - 1, bytes <= 0 ? 0 : static_cast<std::size_t>(bytes) / 16);
  }
  return view;
}

double GetFloat(const qxir::Tensor& tensor, std::size_t index) {
  if (tensor.element_type == qxir::Tensor::F32) {
    float v;
    std::memcpy(&v, tensor.data.data() + index * 4, sizeof v);
    return v;
  }
  if (tensor.element_type == qxir::Tensor::F64) {
    double v;
    std::memcpy(&v, tensor.data.data() + index * 8, sizeof v);
    return v;
  }
  // A double holds integers exactly up to 2^53; larger 64-bit elements are rounded.
  return static_cast<double>(GetInt(tensor, index));
}

// A tensor of another element type is left unchanged; integers are written through SetInt.
void SetFloat(qxir::Tensor& tensor, std::size_t index, double value) {
  if (tensor.element_type == qxir::Tensor::F32) {
    const float v = static_cast<float>(value);
    std::memcpy(tensor.data.data() + index * 4, &v, sizeof v);
  } else if (tensor.element_type == qxir::Tensor::F64) {
    std::memcpy(tensor.data.data() + index * 8, &value, sizeof value);
  }
}

}  // namespace qxdk::reference
