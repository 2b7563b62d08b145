// The small shared look-ups of the computing units' SRAM data access: the block shape of a layout
// series at an element type and the alignment of a feature's start slice to its blocks.
#pragma once

#include <cstdint>

#include "common/t4.h"

namespace qxdk {

class MarchConfig;

/// The bit width of a runtime element-type code (0 unknown ... 17 bool8); codes above 17 are 0.
uint32_t ElementTypeBits(uint32_t element_type);

/// The block shape of the layout of `series` at the width of `element_type`.
T4<uint32_t> GetLayoutBlockShapeForType(const MarchConfig& config, uint32_t series, uint32_t element_type);

/// True when `start_slice` is a multiple of the slices one block of `layout` occupies at the width
/// of `element_type` (block elements x bits / 64, which must divide exactly).
bool IsSliceAlignedStart(uint32_t layout, uint32_t element_type, uint32_t start_slice);

}  // namespace qxdk
