// ReferenceTensor: one named tensor of reference values that a simulated output is compared with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/t4.h"

namespace qxdk {

/// A tensor of reference data: its name, its (n, h, w, c) shape, its runtime element-type code
/// and its elements in native byte order, n outermost and c innermost. Elements narrower than a
/// byte occupy one byte each, as the comparison's buffers hold them.
struct ReferenceTensor {
  std::string name = "anonymous";
  T4<uint32_t> shape;
  uint32_t element_type = 0;
  std::vector<uint8_t> data;

  /// The empty tensor: named "anonymous", shape 0x0x0x0, element type 0, no data; never usable.
  ReferenceTensor() = default;
  /// Copies `byte_count` bytes from `source`. An element type above 17 ends the process through the
  /// runtime-status check; a byte count other than the element size times the shape's element
  /// count is an internal error.
  ReferenceTensor(std::string name_value, const T4<uint32_t>& shape_value, uint32_t element_type_value,
                  const void* source, size_t byte_count);

  /// True when the element type is 1 to 17, the shape holds elements and `data` holds exactly
  /// that many. An element type above 17 ends the process as in construction.
  bool HasData() const;
};

/// The bytes one element of a runtime element type occupies in a reference tensor: its bit width
/// rounded up to whole bytes (0 for the unknown type). A type above 17 ends the process through the
/// runtime-status check.
size_t ReferenceElementSize(uint32_t element_type);

}  // namespace qxdk
