// Element access for the reference evaluators: sizes of shapes and element types, elements of any
// integer type read as 64-bit values and written back narrowed, and saturation to a type's range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qxir/tensor.h"

namespace qxdk::reference {

/// The product of the shape's dimensions (1 for an empty shape).
std::size_t ElementCount(const std::vector<std::uint32_t>& shape);

/// Bytes per element of a layer-IR element type: 1, 2, 4 or 8; 1 for the sub-byte types, which
/// keep one element per byte; 0 for UNKNOWN and codes outside the table.
std::size_t ElementBytes(qxir::Tensor::element_type_t type);

/// The bits of one element of a type narrower than a byte (1, 2 or 4); 0 for the other types.
int NarrowBits(qxir::Tensor::element_type_t type);

/// Whether the type is one of the integer types (sub-byte ones included).
bool IsIntegerType(qxir::Tensor::element_type_t type);

/// The smallest and largest value of an integer type (int4: -8 and 7, uint1: 0 and 1, int64 and
/// uint64: the int64 range, as values are held in 64 bits).
std::int64_t MinValue(qxir::Tensor::element_type_t type);
std::int64_t MaxValue(qxir::Tensor::element_type_t type);

/// `value` clamped to the range of `type`.
std::int64_t Saturate(std::int64_t value, qxir::Tensor::element_type_t type);

/// Element `index` of an integer tensor, sign- or zero-extended by its type (a sub-byte element
/// from its byte's low bits).
std::int64_t GetInt(const qxir::Tensor& tensor, std::size_t index);

/// Stores `value` as element `index`, keeping the low bits the type holds (no saturation: callers
/// saturate where the layer says so).
void SetInt(qxir::Tensor& tensor, std::size_t index, std::int64_t value);

/// Element `index` of a float32 or float64 tensor, or of an integer one converted.
double GetFloat(const qxir::Tensor& tensor, std::size_t index);
/// Stores `value` into a float32 or float64 tensor.
void SetFloat(qxir::Tensor& tensor, std::size_t index, double value);

/// Where the boxes of a box list are: element `first` begins the first box, `width` elements a box,
/// `count` boxes.
struct BoxListView {
  std::size_t first = 0;
  std::size_t width = 0;
  std::size_t count = 0;
};

/// A box list of its own ((boxes, width) or (1, boxes, width): every record a box), or the list a
/// detection post-process writes ((images, 1, boxes + 1, width)): a header record whose first
/// element counts the bytes of its boxes, 16 a box, then the boxes; the readers take that count,
/// at most the records that follow. The tensor's shape must have 2 or more dimensions.
BoxListView BoxListOf(const qxir::Tensor& boxes);

/// The row-major index of (n, h, w, c) in a 4-D shape.
inline std::size_t Index4(const std::vector<std::uint32_t>& shape, std::size_t n, std::size_t h, std::size_t w,
                          std::size_t c) {
  return ((n * shape[1] + h) * shape[2] + w) * shape[3] + c;
}

}  // namespace qxdk::reference
