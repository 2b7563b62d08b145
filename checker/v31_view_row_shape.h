// The shape a view's input occupies in memory: its innermost dimension rounded up to whole
// 256-byte rows, in a form whose element count is exact for every 32-bit dimension.
#pragma once

#include <cstdint>
#include <vector>

#include "qxir/tensor.h"

namespace qxdk::checker {

/// Bits of one element of `element_type` as the view lays it out: 1, 2 and 4 for the sub-byte
/// types, 16, 32 and 64 for the wide ones, 8 for the byte types, UNKNOWN and any other code.
constexpr uint32_t ViewElementBits(int32_t element_type) {
  switch (element_type) {
    case qxir::Tensor::INT1:
    case qxir::Tensor::UINT1:
      return 1;
    case qxir::Tensor::INT2:
    case qxir::Tensor::UINT2:
      return 2;
    case qxir::Tensor::INT4:
    case qxir::Tensor::UINT4:
      return 4;
    case qxir::Tensor::INT16:
    case qxir::Tensor::UINT16:
      return 16;
    case qxir::Tensor::INT32:
    case qxir::Tensor::UINT32:
    case qxir::Tensor::F32:
      return 32;
    case qxir::Tensor::INT64:
    case qxir::Tensor::UINT64:
    case qxir::Tensor::F64:
      return 64;
    default:
      return 8;
  }
}

/// `shape` (not empty) with its innermost dimension d replaced by two: the number of 256-byte
/// rows that d elements fill, and the elements of one row. The element count is that of the shape
/// whose innermost dimension is d rounded up to a whole row, which can exceed 32 bits for d near
/// 2^32; split in two, each dimension still fits.
inline std::vector<uint32_t> ViewRowShape(const std::vector<uint32_t>& shape, int32_t element_type) {
  const uint32_t row_elements = 2048 / ViewElementBits(element_type);
  const uint64_t innermost = shape.back();
  std::vector<uint32_t> rows(shape.begin(), shape.end() - 1);
  rows.push_back(static_cast<uint32_t>((innermost + row_elements - 1) / row_elements));
  rows.push_back(row_elements);
  return rows;
}

}  // namespace qxdk::checker
